import React from "react";
import { Kelvo } from "@kelvo/react";

export function KelvoPlot() {
  return (
    <Kelvo
      schemaVersion="0.1.23"
      width={100}
      height={100}
      format="Raster"
      aspectRatioMode="Contain"
      aspectRatioAlignmentMode="Center"
      viewMode="2d"
      plotType="LayeredPlot"
      plotParams={{
        layers: []
      }}
      plotId="default_plot"
    />
  );
}
