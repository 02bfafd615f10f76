#!/usr/bin/env bash
set -euo pipefail

# Install with: cargo install kelvo_cli@0.1.23
# Then, run with: bash render.sh

kelvo_cli \
  --output plot.svg \
  --schema-version 0.1.23 \
  --graphics-format Vector \
  --width 100 \
  --height 100 \
  --device-pixel-ratio 1.0 \
  --aspect-ratio-mode contain \
  --view-mode 2d \
  --plot-id "my plot" \
  --margin-left 2.0 \
  --margin-right 3.0 \
  --margin-top 4.0 \
  --margin-bottom 5.0 \
  <<'JSON'
{
  "plot_type": "LayeredPlot",
  "plot_params": {
    "layers": [
      {
        "layer_type": "TextLayer",
        "layer_params": {
          "layer_id": "t",
          "text": [
            "a",
            "b"
          ],
          "font_size": 12.0
        }
      }
    ]
  },
  "stores": {}
}
JSON
