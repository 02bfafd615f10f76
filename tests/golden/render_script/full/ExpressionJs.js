renderToArray({
  schema_version: "0.1.23",
  width: 640,
  height: 480,
  format: "Raster",
  device_pixel_ratio: 2.0,
  camera_view: [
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
  ],
  aspect_ratio_mode: "Cover",
  aspect_ratio_alignment_mode: "Start",
  view_mode: "3d",
  plot_type: "LayeredPlot",
  plot_params: {
    layers: [
      {
        layer_type: "PointLayer",
        layer_params: {
          layer_id: "points",
          x: {
            dtype: "Float32",
            values: [
              1,
              2.5,
              3
            ]
          },
          fill_color: {
            color_mode: "UniformRgb",
            color_params: [
              255,
              0,
              0
            ]
          },
          "data-key": "a##b",
          $ok_key1: [
            1,
            "two",
            true
          ],
          with_null: [
            1,
            null
          ],
          empty_list: [],
          empty_obj: {},
          bounds: {
            margin_left: 0.1,
            margin_top: null
          },
          note: "tab\there \"quoted\" back\\slash é"
        }
      },
      {
        layer_type: "AxisLinearLayer",
        layer_params: {
          layer_id: "x_axis",
          domain: [
            0.0,
            1e21
          ]
        }
      }
    ]
  },
  plot_id: "full_plot",
  stores: {
    remote: {
      store_type: "HttpStore",
      store_params: {
        url: "https://data.example.org/cells.zarr",
        options: {
          method: "GET",
          headers: {
            Authorization: "Bearer x"
          },
          body: null,
          mode: null,
          credentials: null,
          cache: null,
          redirect: null,
          referrer: null,
          integrity: null
        }
      },
      store_extensions: null
    },
    local: {
      store_type: "LocalStore",
      store_params: {
        path: "/data/img.ome.zarr"
      },
      store_extensions: [
        "ZipAsVirtualZarr",
        "TiffAsVirtualZarr"
      ]
    },
    memory: {
      store_type: "MemoryStore",
      store_params: {
        message: "hello"
      },
      store_extensions: null
    }
  },
  wait_for_store_gets: false,
  timeout: 5000,
  cache_enabled: false,
  svg_compression_enabled: true,
  svg_include_document: false,
  margin_left: 0.10000000149011612,
  margin_right: null,
  margin_top: 20.0,
  margin_bottom: 7.5,
  pickable: true,
  render_backend: "Gpu",
  compute_backend: "Cpu"
})
