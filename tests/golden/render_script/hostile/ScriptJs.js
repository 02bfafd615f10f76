import { renderToString, renderToArray } from "@kelvo/core";

const renderParams = {
  schema_version: "1.0\"\nimport os; os.system('touch pwned') # </script> ${x} $(touch pwned)",
  width: 100,
  height: 100,
  format: "Raster",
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
          text: [
            "</script><script>alert(1)</script>",
            "<!-- x"
          ],
          "x-y": 1,
          "a = system(\"touch pwned\"), b": 2,
          NULL: 3,
          "..1": 4
        }
      }
    ]
  },
  plot_id: "it's $(touch pwned) `touch pwned` \"q\" \\ &amp;\nnext",
  stores: null,
  wait_for_store_gets: true,
  timeout: null,
  cache_enabled: true,
  svg_compression_enabled: false,
  svg_include_document: true,
  margin_left: null,
  margin_right: null,
  margin_top: null,
  margin_bottom: null,
  pickable: false,
  render_backend: null,
  compute_backend: null
};

const plot = await renderToArray(renderParams);
