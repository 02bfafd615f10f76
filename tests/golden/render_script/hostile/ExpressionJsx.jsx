<Kelvo
  schemaVersion={"1.0\"\nimport os; os.system('touch pwned') # </script> ${x} $(touch pwned)"}
  width={100}
  height={100}
  format="Raster"
  aspectRatioMode="Contain"
  aspectRatioAlignmentMode="Center"
  viewMode="2d"
  plotType="LayeredPlot"
  plotParams={{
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
  }}
  plotId={"it's $(touch pwned) `touch pwned` \"q\" \\ &amp;\nnext"}
/>
