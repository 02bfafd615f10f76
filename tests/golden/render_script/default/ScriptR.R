library(kelvor)

# Install with: devtools::install_github("kelvo-project/kelvo", subdir="bindings-r", ref="v0.1.23")
# The, run with: Rscript render.R
plot <- render_to_raster(
  layers = list(),
  schema_version = "0.1.23",
  width = 100,
  height = 100,
  device_pixel_ratio = 1.0,
  camera_view = NULL,
  aspect_ratio_mode = "Contain",
  aspect_ratio_alignment_mode = "Center",
  view_mode = "2d",
  plot_id = "default_plot",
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
