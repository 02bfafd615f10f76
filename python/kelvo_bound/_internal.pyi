"""Types of the native module `kelvo_bound._internal`, for editors and type checkers.

The TypedDicts exist only for type checking: import them under `typing.TYPE_CHECKING`.
`help(kelvo_bound._internal.render_py)` describes every key.
"""
import asyncio
from collections.abc import Mapping, Sequence
from typing import Any, Literal, NotRequired, TypedDict, Unpack

LayerType = Literal[
    "PointLayer", "Point3dLayer", "RectLayer", "LineLayer", "BitmapLayer", "BitmaskLayer", "TextLayer",
    "CurveLayer", "PolygonLayer", "AxisLinearLayer", "AxisBandLayer", "BarPlotLayer", "HistogramLayer",
    "PrecomputedHistogramLayer", "LegendColormapQuantitativeLayer", "LegendPointSizeQuantitativeLayer",
    "OmeZarrBitmapLayer", "OmeZarrBitmaskLayer", "OmeZarrBitmapMultiscaleLayer", "OmeZarrBitmaskMultiscaleLayer",
    "ZarrPointLayer", "ZarrPoint3dLayer", "ZarrBarPlotLayer", "ZarrHistogramLayer", "AdataZarrDotPlotLayer",
]
GraphicsFormat = Literal["Raster", "Vector"]
AspectRatioMode = Literal["Ignore", "Contain", "Cover"]
AspectRatioAlignmentMode = Literal["Center", "Start", "End"]
ViewMode = Literal["2d", "3d"]
RenderBackend = Literal["Gpu", "Cpu"]
UnitsMode = Literal["Pixels", "Data", "Normalized"]
BrushMode = Literal["Rect", "RangeX", "RangeY", "Polygon"]
CodeFormat = Literal[
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR",
    "ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact", "Json", "ScriptBash",
]

class LayerEntry(TypedDict):
    """One layer of the plot: a registered type name and that type's own parameters."""
    layer_type: LayerType
    layer_params: Mapping[str, Any]

class LayeredPlotParams(TypedDict):
    layers: Sequence[LayerEntry]

class StoreEntry(TypedDict):
    """A store description; kelvo reads only the names, from the stores registered with
    `kelvo_bound.zarr.register_store`."""
    store_type: Literal["HttpStore", "LocalStore", "MemoryStore"]
    store_params: Mapping[str, Any]
    store_extensions: NotRequired[Sequence[str] | None]

class RenderDocument(TypedDict, total=False):
    """The top-level keys of a request; defaults in `help(render_py)`."""
    schema_version: str | None
    width: int
    height: int
    format: GraphicsFormat
    device_pixel_ratio: float
    camera_view: Sequence[float] | None
    aspect_ratio_mode: AspectRatioMode
    aspect_ratio_alignment_mode: AspectRatioAlignmentMode
    view_mode: ViewMode
    plot_type: Literal["LayeredPlot"]
    plot_params: LayeredPlotParams
    plot_id: str
    stores: Mapping[str, StoreEntry] | None
    wait_for_store_gets: bool
    timeout: int | None
    cache_enabled: bool
    svg_compression_enabled: bool
    svg_include_document: bool
    margin_left: float | None
    margin_right: float | None
    margin_top: float | None
    margin_bottom: float | None
    pickable: bool
    render_backend: RenderBackend | None
    compute_backend: RenderBackend | None

class ScreenVertex(TypedDict):
    x: float
    y: float

class BrushParams(TypedDict):
    screen_vertices: Sequence[ScreenVertex]
    brush_units_mode_x: UnitsMode
    brush_units_mode_y: UnitsMode
    brush_mode: BrushMode

class Point2d(TypedDict):
    x: float
    y: float

class Point3d(TypedDict):
    x: float
    y: float
    z: float

class DataCoord(TypedDict, total=False):
    """Exactly one of the two keys."""
    TwoD: Point2d
    ThreeD: Point3d

class LayerPickResult(TypedDict):
    layer_id: str
    info: dict[str, str]

class PickResult(TypedDict):
    data_coord: DataCoord | None
    screen_coord: Point2d
    layer_results: list[LayerPickResult]

class LayerBrushResult(TypedDict):
    layer_id: str
    info: dict[str, str]
    element_info: dict[str, list[str]]

class BrushResult(TypedDict):
    layer_results: list[LayerBrushResult]

class LayerExtentResult(TypedDict):
    layer_id: str
    x: tuple[float, float]
    y: tuple[float, float]
    z: tuple[float, float] | None

class ExtentResult(TypedDict):
    layer_results: list[LayerExtentResult]

class PanicException(BaseException):
    """A document or brush description that cannot be read, raised by the call itself."""

class TaskPanicError(Exception):
    """A failure inside a request, raised by its awaitable."""

def log_info(s: str) -> None: ...
def render_py(**kwds: Unpack[RenderDocument]) -> asyncio.Future[bytes]: ...
def pick_py(screen_x: float, screen_y: float, **kwds: Unpack[RenderDocument]) -> asyncio.Future[PickResult]: ...
def brush_py(brush_params: BrushParams, **kwds: Unpack[RenderDocument]) -> asyncio.Future[BrushResult]: ...
def extent_py(**kwds: Unpack[RenderDocument]) -> asyncio.Future[ExtentResult]: ...
def render_to_script_py(*, code_format: CodeFormat, **kwds: Unpack[RenderDocument]) -> str: ...
