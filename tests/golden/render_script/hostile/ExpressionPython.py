render_to_image(
    schema_version="1.0\"\nimport os; os.system('touch pwned') # </script> ${x} $(touch pwned)",
    width=100,
    height=100,
    device_pixel_ratio=1.0,
    camera_view=None,
    aspect_ratio_mode="Contain",
    aspect_ratio_alignment_mode="Center",
    view_mode="2d",
    plot_type="LayeredPlot",
    plot_params={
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
    },
    plot_id="it's $(touch pwned) `touch pwned` \"q\" \\ &amp;\nnext",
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
