render_to_raster(
  layers = list(
    list(
      layer_type = "TextLayer",
      layer_params = list(
        text = c(
          "</script><script>alert(1)</script>",
          "<!-- x"
        ),
        "x-y" = 1,
        "a = system(\"touch pwned\"), b" = 2,
        "NULL" = 3,
        "..1" = 4
      )
    )
  ),
  schema_version = "1.0\"\nimport os; os.system('touch pwned') # </script> ${x} $(touch pwned)",
  width = 100,
  height = 100,
  device_pixel_ratio = 1.0,
  camera_view = NULL,
  aspect_ratio_mode = "Contain",
  aspect_ratio_alignment_mode = "Center",
  view_mode = "2d",
  plot_id = "it's $(touch pwned) `touch pwned` \"q\" \\ &amp;\nnext",
  stores = NULL,
  wait_for_store_gets = TRUE,
  timeout = NULL,
  cache_enabled = TRUE,
  svg_compression_enabled = FALSE,
  svg_include_document = TRUE,
  margin_left = NULL,
  margin_right = NULL,
  margin_top = NULL,
  margin_bottom = NULL,
  pickable = FALSE,
  render_backend = NULL,
  compute_backend = NULL
)
