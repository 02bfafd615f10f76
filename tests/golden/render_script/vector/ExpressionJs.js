renderToString({
  schema_version: "0.1.23",
  width: 100,
  height: 100,
  format: "Vector",
  device_pixel_ratio: 1.0,
  camera_view: null,
  aspect_ratio_mode: "Contain",
  aspect_ratio_alignment_mode: "Center",
  view_mode: "2d",
  plot_type: "LayeredPlot",
  plot_params: {
    layers: [
      {
        layer_type: "TextLayer",
        layer_params: {
          layer_id: "t",
          text: [
            "a",
            "b"
          ],
          font_size: 12.0
        }
      }
    ]
  },
  plot_id: "my plot",
  stores: {},
  wait_for_store_gets: true,
  timeout: null,
  cache_enabled: true,
  svg_compression_enabled: false,
  svg_include_document: true,
  margin_left: 2.0,
  margin_right: 3.0,
  margin_top: 4.0,
  margin_bottom: 5.0,
  pickable: false,
  render_backend: null,
  compute_backend: null
})
