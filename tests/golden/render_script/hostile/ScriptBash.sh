#!/usr/bin/env bash
set -euo pipefail

# Install with: cargo install $'kelvo_cli@1.0"\x0aimport os; os.system(\'touch pwned\') # </script> ${x} $(touch pwned)'
# Then, run with: bash render.sh

kelvo_cli \
  --output plot.png \
  --schema-version $'1.0"\x0aimport os; os.system(\'touch pwned\') # </script> ${x} $(touch pwned)' \
  --graphics-format Raster \
  --width 100 \
  --height 100 \
  --device-pixel-ratio 1.0 \
  --aspect-ratio-mode contain \
  --view-mode 2d \
  --plot-id $'it\'s $(touch pwned) `touch pwned` "q" \\ &amp;\x0anext' \
  <<'JSON'
{
  "plot_type": "LayeredPlot",
  "plot_params": {
    "layers": [
      {
        "layer_type": "TextLayer",
        "layer_params": {
          "text": [
            "</script><script>alert(1)</script>",
            "<!-- x"
          ],
          "x-y": 1,
          "a = system(\"touch pwned\"), b": 2,
          "NULL": 3,
          "..1": 4
        }
      }
    ]
  }
}
JSON
