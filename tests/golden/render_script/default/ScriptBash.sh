#!/usr/bin/env bash
set -euo pipefail

# Install with: cargo install kelvo_cli@0.1.23
# Then, run with: bash render.sh

kelvo_cli \
  --output plot.png \
  --schema-version 0.1.23 \
  --graphics-format Raster \
  --width 100 \
  --height 100 \
  --device-pixel-ratio 1.0 \
  --aspect-ratio-mode contain \
  --view-mode 2d \
  --plot-id "default_plot" \
  <<'JSON'
{
  "plot_type": "LayeredPlot",
  "plot_params": {
    "layers": []
  }
}
JSON
