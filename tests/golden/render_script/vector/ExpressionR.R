render_to_svg(
  layers = list(
    list(
      layer_type = "TextLayer",
      layer_params = list(
        layer_id = "t",
        text = c(
          "a",
          "b"
        ),
        font_size = 12.0
      )
    )
  ),
  schema_version = "0.1.23",
  width = 100,
  height = 100,
  device_pixel_ratio = 1.0,
  camera_view = NULL,
  aspect_ratio_mode = "Contain",
  aspect_ratio_alignment_mode = "Center",
  view_mode = "2d",
  plot_id = "my plot",
  stores = list(),
  wait_for_store_gets = TRUE,
  timeout = NULL,
  cache_enabled = TRUE,
  svg_compression_enabled = FALSE,
  svg_include_document = TRUE,
  margin_left = 2.0,
  margin_right = 3.0,
  margin_top = 4.0,
  margin_bottom = 5.0,
  pickable = FALSE,
  render_backend = NULL,
  compute_backend = NULL
)
