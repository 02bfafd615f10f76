# /// script
# requires-python = ">=3.12"
# dependencies = [
#   "kelvo[bindings]==0.1.23",
# ]
# ///
from kelvo import render_to_image
import asyncio

async def main():
    plot = await render_to_image(
        schema_version="0.1.23",
        width=100,
        height=100,
        device_pixel_ratio=1.0,
        camera_view=None,
        aspect_ratio_mode="Contain",
        aspect_ratio_alignment_mode="Center",
        view_mode="2d",
        plot_type="LayeredPlot",
        plot_params={
            "layers": []
        },
        plot_id="default_plot",
        stores=None,
        wait_for_store_gets=True,
        timeout=None,
        cache_enabled=True,
        svg_compression_enabled=False,
        svg_include_document=True,
        margin_left=None,
        margin_right=None,
        margin_top=None,
        margin_bottom=None,
        pickable=False,
        render_backend=None,
        compute_backend=None,
    )
    #plot.save("my_plot.png")
    return plot
if __name__ == "__main__":
    asyncio.run(main())
