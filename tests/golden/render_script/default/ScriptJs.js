import { renderToString, renderToArray } from "@kelvo/core";

const renderParams = {
  schema_version: "0.1.23",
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
    layers: []
  },
  plot_id: "default_plot",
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
