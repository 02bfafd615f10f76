render_to_image(
    schema_version="0.1.23",
    width=640,
    height=480,
    device_pixel_ratio=2.0,
    camera_view=[
        1.5,
        0.0,
        0.0,
        0.0,
        0.0,
        1.5,
        0.0,
        0.0,
        0.0,
        0.0,
        1.0,
        0.0,
        0.10000000149011612,
        -0.25,
        0.0,
        1.0
    ],
    aspect_ratio_mode="Cover",
    aspect_ratio_alignment_mode="Start",
    view_mode="3d",
    plot_type="LayeredPlot",
    plot_params={
        "layers": [
            {
                "layer_type": "PointLayer",
                "layer_params": {
                    "layer_id": "points",
                    "x": {
                        "dtype": "Float32",
                        "values": [
                            1,
                            2.5,
                            3
                        ]
                    },
                    "fill_color": {
                        "color_mode": "UniformRgb",
                        "color_params": [
                            255,
                            0,
                            0
                        ]
                    },
                    "data-key": "a##b",
                    "$ok_key1": [
                        1,
                        "two",
                        True
                    ],
                    "with_null": [
                        1,
                        None
                    ],
                    "empty_list": [],
                    "empty_obj": {},
                    "bounds": {
                        "margin_left": 0.1,
                        "margin_top": None
                    },
                    "note": "tab\there \"quoted\" back\\slash é"
                }
            },
            {
                "layer_type": "AxisLinearLayer",
                "layer_params": {
                    "layer_id": "x_axis",
                    "domain": [
                        0.0,
                        1e21
                    ]
                }
            }
        ]
    },
    plot_id="full_plot",
    stores={
        "remote": {
            "store_type": "HttpStore",
            "store_params": {
                "url": "https://data.example.org/cells.zarr",
                "options": {
                    "method": "GET",
                    "headers": {
                        "Authorization": "Bearer x"
                    },
                    "body": None,
                    "mode": None,
                    "credentials": None,
                    "cache": None,
                    "redirect": None,
                    "referrer": None,
                    "integrity": None
                }
            },
            "store_extensions": None
        },
        "local": {
            "store_type": "LocalStore",
            "store_params": {
                "path": "/data/img.ome.zarr"
            },
            "store_extensions": [
                "ZipAsVirtualZarr",
                "TiffAsVirtualZarr"
            ]
        },
        "memory": {
            "store_type": "MemoryStore",
            "store_params": {
                "message": "hello"
            },
            "store_extensions": None
        }
    },
    wait_for_store_gets=False,
    timeout=5000,
    cache_enabled=False,
    svg_compression_enabled=True,
    svg_include_document=False,
    margin_left=0.10000000149011612,
    margin_right=None,
    margin_top=20.0,
    margin_bottom=7.5,
    pickable=True,
    render_backend="Gpu",
    compute_backend="Cpu",
)
