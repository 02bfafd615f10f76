import React from "react";
import { Kelvo } from "@kelvo/react";

export function KelvoPlot() {
  return (
    <Kelvo
      schemaVersion="0.1.23"
      width={100}
      height={100}
      format="Vector"
      aspectRatioMode="Contain"
      aspectRatioAlignmentMode="Center"
      viewMode="2d"
      plotType="LayeredPlot"
      plotParams={{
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
      }}
      plotId="my plot"
      stores={{}}
      marginLeft={2.0}
      marginRight={3.0}
      marginTop={4.0}
      marginBottom={5.0}
    />
  );
}
