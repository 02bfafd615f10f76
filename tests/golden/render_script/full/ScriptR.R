library(kelvor)

# Install with: devtools::install_github("kelvo-project/kelvo", subdir="bindings-r", ref="v0.1.23")
# The, run with: Rscript render.R
plot <- render_to_raster(
  layers = list(
    list(
      layer_type = "PointLayer",
      layer_params = list(
        layer_id = "points",
        x = list(
          dtype = "Float32",
          values = c(
            1,
            2.5,
            3
          )
        ),
        fill_color = list(
          color_mode = "UniformRgb",
          color_params = c(
            255,
            0,
            0
          )
        ),
        "data-key" = "a##b",
        "$ok_key1" = c(
          1,
          "two",
          TRUE
        ),
        with_null = list(
          1,
          NULL
        ),
        empty_list = list(),
        empty_obj = list(),
        bounds = list(
          margin_left = 0.1,
          margin_top = NULL
        ),
        note = "tab\there \"quoted\" back\\slash é"
      )
    ),
    list(
      layer_type = "AxisLinearLayer",
      layer_params = list(
        layer_id = "x_axis",
        domain = c(
          0.0,
          1e21
        )
      )
    )
  ),
  schema_version = "0.1.23",
  width = 640,
  height = 480,
  device_pixel_ratio = 2.0,
  camera_view = c(
    1.5,
    0.0,
    0.0,
    0.0,
    0.0,
    1.5,
    0.0,
    0.0,
    0.0,
    0.0,
    1.0,
    0.0,
    0.10000000149011612,
    -0.25,
    0.0,
    1.0
  ),
  aspect_ratio_mode = "Cover",
  aspect_ratio_alignment_mode = "Start",
  view_mode = "3d",
  plot_id = "full_plot",
  stores = list(
    remote = list(
      store_type = "HttpStore",
      store_params = list(
        url = "https://data.example.org/cells.zarr",
        options = list(
          method = "GET",
          headers = list(
            Authorization = "Bearer x"
          ),
          body = NULL,
          mode = NULL,
          credentials = NULL,
          cache = NULL,
          redirect = NULL,
          referrer = NULL,
          integrity = NULL
        )
      ),
      store_extensions = NULL
    ),
    local = list(
      store_type = "LocalStore",
      store_params = list(
        path = "/data/img.ome.zarr"
      ),
      store_extensions = c(
        "ZipAsVirtualZarr",
        "TiffAsVirtualZarr"
      )
    ),
    memory = list(
      store_type = "MemoryStore",
      store_params = list(
        message = "hello"
      ),
      store_extensions = NULL
    )
  ),
  wait_for_store_gets = FALSE,
  timeout = 5000,
  cache_enabled = FALSE,
  svg_compression_enabled = TRUE,
  svg_include_document = FALSE,
  margin_left = 0.10000000149011612,
  margin_right = NULL,
  margin_top = 20.0,
  margin_bottom = 7.5,
  pickable = TRUE,
  render_backend = "Gpu",
  compute_backend = "Cpu"
)
