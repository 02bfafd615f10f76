use kelvo::{render, RenderParams};

// The plot's render parameters, as JSON.
let params_json = r#"{
  "schema_version": "0.1.23",
  "width": 100,
  "height": 100,
  "format": "Vector",
  "device_pixel_ratio": 1.0,
  "camera_view": null,
  "aspect_ratio_mode": "Contain",
  "aspect_ratio_alignment_mode": "Center",
  "view_mode": "2d",
  "compute_backend": null,
  "render_backend": null,
  "plot_id": "my plot",
  "stores": {},
  "wait_for_store_gets": true,
  "timeout": null,
  "cache_enabled": true,
  "svg_compression_enabled": false,
  "svg_include_document": true,
  "margin_left": 2.0,
  "margin_right": 3.0,
  "margin_top": 4.0,
  "margin_bottom": 5.0,
  "pickable": false,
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
}"#;
let params: RenderParams =
    serde_json::from_str(params_json).expect("valid RenderParams JSON");

// `render` is async: await it inside an async runtime.
// It returns the RGBA pixel bytes followed by one trailing status byte.
let pixels = render(params).await;
