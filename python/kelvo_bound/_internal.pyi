"""Types of the native module `kelvo_bound._internal`, for editors and type checkers.

The TypedDicts exist only for type checking: import them under `typing.TYPE_CHECKING`.
`help(kelvo_bound._internal.render_py)` describes the top-level keys.

Each of the 25 layer types has its parameters here as `<layer type>Params` (for example
`PointLayerParams`), tied to its name by `<layer type>Entry`: a type checker then holds
every `{"layer_type": ..., "layer_params": {...}}` entry to the keys, value types and
named values of its own type. kelvo itself ignores keys a record does not define, so a
misspelt key (`fill_colour`) draws the default without a word: this stub is what catches
it. For a precise message, annotate a layer's parameters built apart from the entry
(`points: PointLayerParams = {...}`); a mistake inside an entry written in place is
reported as an entry that matches no layer type.

The records are described in their object form; the readers also take each record as a
list of its fields in declaration order, which is left out here except where that form
is the usual spelling (colours, path commands). A named value is also read from a
one-entry dict {name: None}; here it is its name. A key typed `X | None` takes None as
"absent"; the other keys refuse None.
"""
import array
import asyncio
from collections.abc import Mapping, Sequence
from typing import Any, Literal, NotRequired, Required, TypeAlias, TypedDict, Unpack

LayerType: TypeAlias = Literal[
    "PointLayer", "Point3dLayer", "RectLayer", "LineLayer", "BitmapLayer", "BitmaskLayer", "TextLayer",
    "CurveLayer", "PolygonLayer", "AxisLinearLayer", "AxisBandLayer", "BarPlotLayer", "HistogramLayer",
    "PrecomputedHistogramLayer", "LegendColormapQuantitativeLayer", "LegendPointSizeQuantitativeLayer",
    "OmeZarrBitmapLayer", "OmeZarrBitmaskLayer", "OmeZarrBitmapMultiscaleLayer", "OmeZarrBitmaskMultiscaleLayer",
    "ZarrPointLayer", "ZarrPoint3dLayer", "ZarrBarPlotLayer", "ZarrHistogramLayer", "AdataZarrDotPlotLayer",
]
GraphicsFormat: TypeAlias = Literal["Raster", "Vector"]
AspectRatioMode: TypeAlias = Literal["Ignore", "Contain", "Cover"]
AspectRatioAlignmentMode: TypeAlias = Literal["Center", "Start", "End"]
ViewMode: TypeAlias = Literal["2d", "3d"]
RenderBackend: TypeAlias = Literal["Gpu", "Cpu"]
UnitsMode: TypeAlias = Literal["Pixels", "Data", "Normalized"]
BrushMode: TypeAlias = Literal["Rect", "RangeX", "RangeY", "Polygon"]
CodeFormat: TypeAlias = Literal[
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR",
    "ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact", "Json", "ScriptBash",
]

# ---- Values that layer parameters share --------------------------------------------

ElementType: TypeAlias = Literal["Uint8", "Uint16", "Uint32", "Uint64", "Int8", "Int16", "Int32", "Int64", "Float32", "Float64"]
# A list or tuple of numbers, or a memoryview or array.array of a one-dimensional array of
# a plain number type. A NumPy array itself is not read: pass its memoryview, `a.data`,
# which type checkers take on every Python version (numpy declares the buffer that
# `memoryview(a)` needs only from 3.12 on).
Numbers: TypeAlias = Sequence[float] | memoryview | array.array[Any]
# Red, green, blue: three integers 0 to 255.
Rgb: TypeAlias = Sequence[int]
# Sixteen numbers, a 4 x 4 matrix column by column.
Matrix4: TypeAlias = Sequence[float]
PointShapeMode: TypeAlias = Literal["Square", "Circle"]
BarOrientation: TypeAlias = Literal["Vertical", "Horizontal"]
AxisPosition: TypeAlias = Literal["Top", "Right", "Bottom", "Left"]
DimensionOrder: TypeAlias = Literal["CXY", "CYX", "XCY", "XYC", "YCX", "YXC"]
TextAlignMode: TypeAlias = Literal["Start", "Middle", "End"]
TextBaselineMode: TypeAlias = Literal["Top", "Middle", "Bottom", "Alphabetic"]
FontWeight: TypeAlias = Literal["Normal", "Bold"]
FontStyle: TypeAlias = Literal["Normal", "Italic", "Oblique"]
CategoricalColormap: TypeAlias = Literal[
    "Accent", "Category10", "Category20", "Category20b", "Category20c", "Observable10", "Dark2", "Paired",
    "Pastel1", "Pastel2", "Set1", "Set2", "Set3", "Tableau10", "Tableau20",
]
QuantitativeColormap: TypeAlias = Literal[
    "Plasma", "Viridis", "Greys", "Magma", "Jet", "Bone", "Copper", "Density", "Inferno", "Cool",
    "Hot", "Spring", "Summer", "Autumn", "Winter", "Blues", "Greens", "Oranges", "Purples", "Reds",
]

class Column(TypedDict):
    """A typed numeric column: {"dtype": "Float32", "values": a.data} for a numpy array a
    (its memoryview); the values are converted to `dtype`."""
    dtype: ElementType
    values: Numbers

class MarginParams(TypedDict, total=False):
    """A layer's own `bounds`: pixels from the canvas edges (absent or None: 0)."""
    margin_left: float | None
    margin_right: float | None
    margin_top: float | None
    margin_bottom: float | None

class ScaleLinear(TypedDict):
    """A linear map from `domain` [d0, d1] onto `range` [r0, r1]; all three keys required."""
    domain: Sequence[float]
    range: Sequence[float]
    clamp: bool

# Colour modes: "color_mode" names the variant, "color_params" holds its content.

class InstancedRgbParams(TypedDict):
    r_values: Column
    g_values: Column
    b_values: Column

class InstancedRgbInterleavedParams(TypedDict):
    rgb_values: Column  # r, g, b of element i at 3i, 3i + 1, 3i + 2

class CategoricalParams(TypedDict):
    codes: Column
    colormap: CategoricalColormap

class CategoricalCustomParams(TypedDict):
    values: Column  # the codes
    colormap: Sequence[Rgb]

class QuantitativeParams(TypedDict):
    values: Column
    colormap: QuantitativeColormap
    reverse: NotRequired[bool]  # default False
    domain: NotRequired[Sequence[float] | None]  # [lo, hi]; default [0, 1]

class UniformRgbColor(TypedDict):
    color_mode: Literal["UniformRgb"]
    color_params: Rgb

class InstancedRgbColor(TypedDict):
    color_mode: Literal["InstancedRgb"]
    color_params: InstancedRgbParams

class InstancedRgbInterleavedColor(TypedDict):
    color_mode: Literal["InstancedRgbInterleaved"]
    color_params: InstancedRgbInterleavedParams

class CategoricalColor(TypedDict):
    color_mode: Literal["Categorical"]
    color_params: CategoricalParams

class CategoricalCustomColor(TypedDict):
    color_mode: Literal["CategoricalCustom"]
    color_params: CategoricalCustomParams

class QuantitativeColor(TypedDict):
    color_mode: Literal["Quantitative"]
    color_params: QuantitativeParams

ColorMode: TypeAlias = (UniformRgbColor | InstancedRgbColor | InstancedRgbInterleavedColor | CategoricalColor
                        | CategoricalCustomColor | QuantitativeColor)

# Size and opacity modes: one value for every element, or one per element.

class InstancedSizeParams(TypedDict):
    values: Column

class UniformSize(TypedDict):
    size_mode: Literal["UniformSize"]
    size_params: float

class InstancedSize(TypedDict):
    size_mode: Literal["InstancedSize"]
    size_params: InstancedSizeParams

SizeMode: TypeAlias = UniformSize | InstancedSize

class InstancedOpacityParams(TypedDict):
    values: Column

class UniformOpacity(TypedDict):
    opacity_mode: Literal["UniformOpacity"]
    opacity_params: float

class InstancedOpacity(TypedDict):
    opacity_mode: Literal["InstancedOpacity"]
    opacity_params: InstancedOpacityParams

OpacityMode: TypeAlias = UniformOpacity | InstancedOpacity

# Emphasis criteria: an element passes when its code is among `included_codes`, or its
# value lies within the bounds. A list of criteria passes what passes all of them.

class CategoricalCriteriaParams(TypedDict):
    codes: Column
    included_codes: Sequence[int]

class _CriteriaBounds(TypedDict, total=False):
    min: float | None
    max: float | None
    min_exclusive: bool | None  # default False: the bound itself passes
    max_exclusive: bool | None

class QuantitativeCriteriaParams(_CriteriaBounds):
    values: Column

class CategoricalCriteria(TypedDict):
    criteria_mode: Literal["Categorical"]
    criteria_params: CategoricalCriteriaParams

class QuantitativeCriteria(TypedDict):
    criteria_mode: Literal["Quantitative"]
    criteria_params: QuantitativeCriteriaParams

EmphasisCriteria: TypeAlias = CategoricalCriteria | QuantitativeCriteria

# The Zarr-backed layers' criteria name their arrays by key in the layer's store.

class ZarrCategoricalCriteriaParams(TypedDict):
    codes_key: str
    included_codes: Sequence[int]

class ZarrQuantitativeCriteriaParams(_CriteriaBounds):
    values_key: str

class ZarrCategoricalCriteria(TypedDict):
    criteria_mode: Literal["Categorical"]
    criteria_params: ZarrCategoricalCriteriaParams

class ZarrQuantitativeCriteria(TypedDict):
    criteria_mode: Literal["Quantitative"]
    criteria_params: ZarrQuantitativeCriteriaParams

ZarrEmphasisCriteria: TypeAlias = ZarrCategoricalCriteria | ZarrQuantitativeCriteria

# Path commands of a CurveLayer: {"type": "line_to", "x": 1, "y": 2}, or the same as a
# list, the tag first and the fields in order: ["line_to", 1, 2].

class MoveTo(TypedDict):
    type: Literal["move_to"]
    x: float
    y: float

class LineTo(TypedDict):
    type: Literal["line_to"]
    x: float
    y: float

class CubicTo(TypedDict):
    type: Literal["cubic_to"]
    x1: float
    y1: float
    x2: float
    y2: float
    x: float
    y: float

class QuadraticTo(TypedDict):
    type: Literal["quadratic_to"]
    x1: float
    y1: float
    x: float
    y: float

class ArcTo(TypedDict):
    type: Literal["arc_to"]
    rx: float
    ry: float
    x_axis_rotation: float  # degrees
    large_arc: bool
    sweep: bool
    x: float
    y: float

class Close(TypedDict):
    type: Literal["close"]

PathCommand: TypeAlias = MoveTo | LineTo | CubicTo | QuadraticTo | ArcTo | Close | Sequence[str | float]

# Image channels.

class ChannelSettings(TypedDict):
    """One channel of a BitmapLayer: its contrast window and its colour at full intensity."""
    window: Sequence[float]  # [min, max]
    color: Sequence[float]  # [r, g, b], each 0.0 to 1.0

class BitmaskChannelSettings(TypedDict, total=False):
    """One channel of a BitmaskLayer; the per-object modes are indexed by label - 1."""
    stroked: bool  # default False
    filled: bool  # default True
    stroke_color: ColorMode | None  # default black
    stroke_width: SizeMode | None  # default 1.0, in the layer's stroke_width_unit_mode
    stroke_opacity: OpacityMode | None  # default 1.0
    fill_color: ColorMode | None  # default black
    fill_opacity: OpacityMode | None  # default 1.0
    selection_criteria: Sequence[EmphasisCriteria]
    filtering_criteria: Sequence[EmphasisCriteria]
    background_fill_color: Rgb | None
    background_stroke_color: Rgb | None
    background_fill_opacity: float | None
    background_stroke_opacity: float | None
    background_stroke_width: float | None
    enable_background_fill_color: bool  # default True
    enable_background_stroke_color: bool  # default True
    enable_background_fill_opacity: bool
    enable_background_stroke_opacity: bool
    enable_background_stroke_width: bool

class OmeZarrChannelSetting(TypedDict):
    """One channel of an OME-Zarr image layer: the C index it reads, and its window and colour."""
    c_index: int
    window: Sequence[float]
    color: Sequence[float]

class OmeZarrBitmaskChannelSetting(BitmaskChannelSettings, total=False):
    """One channel of an OME-Zarr label-mask layer: the C index it reads (required) and the
    keys of a BitmaskLayer channel."""
    c_index: Required[int]

# ---- The parameters of each layer type -----------------------------------------------
# Every key is optional unless marked Required (the bar plot's and the histogram's
# identifying keys). Positions in "Data" units run 0 to 1 across the plot area.

class _Emphasized(TypedDict, total=False):
    """The criteria of a layer whose elements can be selected and filtered (a background
    key applies to the elements a selection leaves out, when its enable_ switch is on)."""
    selection_criteria: Sequence[EmphasisCriteria]
    filtering_criteria: Sequence[EmphasisCriteria]

class _StrokeBackground(_Emphasized, total=False):
    background_stroke_color: Rgb | None
    background_stroke_opacity: float | None
    background_stroke_width: float | None
    enable_background_stroke_color: bool
    enable_background_stroke_opacity: bool
    enable_background_stroke_width: bool

class _FillStrokeBackground(_StrokeBackground, total=False):
    background_fill_color: Rgb | None
    background_fill_opacity: float | None
    enable_background_fill_color: bool
    enable_background_fill_opacity: bool

class _Stroked(TypedDict, total=False):
    """The placement keys of the layers that draw strokes (lines, curves and polygons)."""
    layer_id: str
    bounds: MarginParams | None
    data_unit_mode_x: UnitsMode
    data_unit_mode_y: UnitsMode
    stroke_width_unit_mode: UnitsMode
    model_matrix: Matrix4 | None

class _Outlined(_FillStrokeBackground, _Stroked, total=False):
    pass

class PointLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None  # the layer's own margins instead of the request's
    data_unit_mode_x: UnitsMode  # default "Data"
    data_unit_mode_y: UnitsMode
    point_radius_unit_mode_x: UnitsMode  # default "Pixels"; the same on both axes
    point_radius_unit_mode_y: UnitsMode
    point_shape_mode: PointShapeMode  # default "Circle"
    model_matrix: Matrix4 | None
    point_radius: SizeMode | None  # default 1.0
    fill_color: ColorMode | None  # default black
    fill_opacity: OpacityMode | None  # default 1.0
    stroke_width_unit_mode: UnitsMode  # default "Pixels"
    stroke_color: ColorMode | None
    stroke_opacity: OpacityMode | None
    stroke_width: SizeMode | None  # default: no stroke
    position_x: Column
    position_y: Column
    selection_criteria: Sequence[EmphasisCriteria]
    filtering_criteria: Sequence[EmphasisCriteria]
    background_fill_color: Rgb | None  # default (200, 200, 200)
    background_stroke_color: Rgb | None
    background_fill_opacity: float | None
    background_stroke_opacity: float | None
    background_point_radius: float | None
    background_stroke_width: float | None
    enable_background_fill_color: bool  # default True
    enable_background_stroke_color: bool  # default True
    enable_background_fill_opacity: bool
    enable_background_stroke_opacity: bool
    enable_background_point_radius: bool
    enable_background_stroke_width: bool

class Point3dLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    point_radius: float  # pixels; default 1.0
    point_shape_mode: PointShapeMode
    fill_color: ColorMode | None
    position_x: Column
    position_y: Column
    position_z: Column

class RectLayerParams(_FillStrokeBackground, total=False):
    layer_id: str
    bounds: MarginParams | None
    data_unit_mode_x: UnitsMode
    data_unit_mode_y: UnitsMode
    stroke_width: SizeMode | None  # default: no border
    stroke_width_unit_mode: UnitsMode
    model_matrix: Matrix4 | None
    fill_color: ColorMode | None
    fill_opacity: OpacityMode | None
    stroke_color: ColorMode | None
    stroke_opacity: OpacityMode | None
    position_x0: Column
    position_y0: Column
    position_x1: Column
    position_y1: Column

class LineLayerParams(_StrokeBackground, _Stroked, total=False):
    stroke_color: ColorMode | None
    stroke_width: SizeMode | None  # default 1.0
    stroke_opacity: OpacityMode | None  # default 1.0
    source_position_x: Column
    source_position_y: Column
    target_position_x: Column
    target_position_y: Column

class BitmapLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    data_unit_mode_x: UnitsMode
    data_unit_mode_y: UnitsMode
    pixel_offset: Sequence[int] | None  # [x, y] in image pixels
    model_matrix: Matrix4 | None  # image pixels to the layer's units
    dimension_order: DimensionOrder  # default "CYX"
    shape: Sequence[int]  # three sizes, in dimension_order
    channel_settings: Sequence[ChannelSettings]  # one per channel
    opacity: float
    data: Column  # flat, in dimension_order

class BitmaskLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    data_unit_mode_x: UnitsMode
    data_unit_mode_y: UnitsMode
    stroke_width_unit_mode: UnitsMode
    pixel_offset: Sequence[int] | None
    model_matrix: Matrix4 | None
    dimension_order: DimensionOrder
    shape: Sequence[int]
    channel_settings: Sequence[BitmaskChannelSettings]
    opacity: float
    data: Column  # the labels; 0 is no object

class TextLayerParams(_Emphasized, total=False):
    layer_id: str
    bounds: MarginParams | None
    data_unit_mode_x: UnitsMode
    data_unit_mode_y: UnitsMode
    text_size: float  # pixels; default 12
    text_size_unit_mode: UnitsMode
    text_align_mode: TextAlignMode  # default "Start"
    text_baseline_mode: TextBaselineMode  # default "Alphabetic"
    text_rotation: float | None  # degrees, clockwise
    model_matrix: Matrix4 | None
    font_family: str | None  # default: the built-in sans-serif face
    font_weight: FontWeight
    font_style: FontStyle
    fill_color: ColorMode | None
    position_x: Column
    position_y: Column
    text_vec: Sequence[str]  # one text per element
    background_fill_color: Rgb | None
    enable_background_fill_color: bool

class CurveLayerParams(_Outlined, total=False):
    commands: Sequence[PathCommand]
    subdivisions: int  # samples per curved segment; default 32
    stroked: bool  # default True: draw the outline
    filled: bool  # default False: fill the area
    stroke_color: ColorMode | None
    stroke_width: SizeMode | None  # default 1.0
    fill_color: ColorMode | None
    stroke_opacity: OpacityMode | None  # default 1.0
    fill_opacity: OpacityMode | None  # default 1.0

class PolygonLayerParams(_Outlined, total=False):
    polygons: Column  # x, y of every vertex, all polygons one after another
    polygon_offsets: Column  # polygon i is vertices [offsets[i], offsets[i + 1])
    stroked: bool  # default True: draw the outlines
    filled: bool  # default False: fill the polygons
    stroke_color: ColorMode | None
    stroke_width: SizeMode | None
    stroke_opacity: OpacityMode | None
    fill_color: ColorMode | None
    fill_opacity: OpacityMode | None

class AxisLinearLayerParams(TypedDict, total=False):
    layer_id: str
    position: AxisPosition  # default "Bottom"
    tick_values: Sequence[float] | None  # default: chosen from the domain
    tick_labels: Sequence[str] | None
    fit_outer_ticks: bool
    domain: Sequence[float] | None  # [start, end]; default: the visible range

class AxisBandLayerParams(TypedDict, total=False):
    layer_id: str
    position: AxisPosition
    domain: Sequence[str]  # the category names, in axis order

class BarPlotLayerParams(TypedDict):
    layer_id: str
    bounds: NotRequired[MarginParams | None]
    data_unit_mode_for_identifier_dim: UnitsMode
    data_unit_mode_for_quantity_dim: UnitsMode
    orientation: BarOrientation
    identifier: Sequence[str]  # the category names, one bar each
    quantity: Numbers  # the bar heights, at least one per identifier
    fill_color: NotRequired[ColorMode | None]
    render_categorical_axis: NotRequired[bool | None]  # default True
    render_quantitative_axis: NotRequired[bool | None]  # default True

class HistogramLayerParams(TypedDict):
    layer_id: str
    bounds: NotRequired[MarginParams | None]
    orientation: BarOrientation
    data: Numbers  # the values to count
    num_bins: int  # 1 to 256
    data_min: NotRequired[float | None]  # both given: the binned range; else the data's
    data_max: NotRequired[float | None]
    fill_color: NotRequired[Rgb | None]

class PrecomputedHistogramLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    orientation: BarOrientation
    bin_min: float  # default 0.0
    bin_max: float  # default 1.0
    num_bins: int  # default 50
    quantity_min: float  # default 0.0
    quantity_max: float  # default 1.0
    quantity: Numbers  # one count per bin
    background_quantity: Numbers | None
    bar_margin: float | None  # pixels between bars; default 1
    fill_color: Rgb | None
    background_fill_color: Rgb | None

class LegendColormapQuantitativeLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None  # the legend's box
    title: str
    colormap: QuantitativeColormap  # default "Viridis"
    reverse: bool
    scale: ScaleLinear | None  # its domain labels the ends of the ramp
    orientation: BarOrientation  # default "Horizontal"

class LegendPointSizeQuantitativeLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None  # its left and top margins place the legend
    title: str
    scale: ScaleLinear  # value to radius in pixels
    num_steps: int  # markers; default 4, at least 2
    point_color: Rgb  # default (120, 120, 120)
    point_shape_mode: PointShapeMode
    orientation: BarOrientation  # default "Horizontal"

class OmeZarrBitmapLayerParams(TypedDict, total=False):
    store_name: str | None
    array_path: str
    array_metadata: Mapping[str, Any] | None  # Zarr array metadata: the array is not opened
    array_shape: Sequence[int]
    array_chunk_shape: Sequence[int]
    array_dimension_order: str  # the axes as letters of "tczyx", X and Y among them; default "yx"
    target_z: int | None
    target_t: int | None
    model_matrix: Matrix4 | None
    slice_x: Sequence[int] | None  # [start, end) of the columns read
    slice_y: Sequence[int] | None
    channel_settings: Sequence[OmeZarrChannelSetting]
    bounds: MarginParams | None
    opacity: float
    layer_id: str

class OmeZarrBitmaskLayerParams(TypedDict, total=False):
    store_name: str | None
    array_path: str
    array_metadata: Mapping[str, Any] | None
    array_shape: Sequence[int]
    array_chunk_shape: Sequence[int]
    array_dimension_order: str
    target_z: int | None
    target_t: int | None
    model_matrix: Matrix4 | None
    slice_x: Sequence[int] | None
    slice_y: Sequence[int] | None
    channel_settings: Sequence[OmeZarrBitmaskChannelSetting]
    stroke_width_unit_mode: UnitsMode
    bounds: MarginParams | None
    opacity: float
    layer_id: str

class OmeZarrBitmapMultiscaleLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    store_name: str | None
    group_path: str | None  # the image group; default the store's root
    multiscale_index: int | None
    target_z: int | None
    target_t: int | None
    channel_settings: Sequence[OmeZarrChannelSetting]
    opacity: float

class OmeZarrBitmaskMultiscaleLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    store_name: str | None
    group_path: str | None
    multiscale_index: int | None
    target_z: int | None
    target_t: int | None
    channel_settings: Sequence[OmeZarrBitmaskChannelSetting]
    stroke_width_unit_mode: UnitsMode
    opacity: float

class ZarrPointLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    data_unit_mode_x: UnitsMode
    data_unit_mode_y: UnitsMode
    point_radius_unit_mode_x: UnitsMode
    point_radius_unit_mode_y: UnitsMode
    point_shape_mode: PointShapeMode
    model_matrix: Matrix4 | None
    point_radius: float | None  # default: from the data's extent and count
    point_opacity: float | None  # default: from the data's extent and count
    store_name: str | None
    x_key: str
    y_key: str
    color_key: str | None  # int64 category codes
    selection_criteria: Sequence[ZarrEmphasisCriteria]
    filtering_criteria: Sequence[ZarrEmphasisCriteria]
    background_fill_color: Rgb | None
    background_stroke_color: Rgb | None

class ZarrPoint3dLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    point_radius: float
    point_shape_mode: PointShapeMode
    store_name: str | None
    x_key: str  # float64 arrays
    y_key: str
    z_key: str
    color_key: str | None  # int64 category codes

class ZarrBarPlotLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    orientation: BarOrientation
    store_name: str | None
    identifier_key: str  # a string array: one bar per label
    quantity_key: str  # an int64 array: the bar heights
    fill_color: ColorMode | None

class ZarrHistogramLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    orientation: BarOrientation
    store_name: str | None
    data_key: str
    num_bins: int  # 1 to 256; default 50
    cache_data: bool  # default True
    fill_color: Rgb | None
    selection_criteria: Sequence[ZarrEmphasisCriteria]
    filtering_criteria: Sequence[ZarrEmphasisCriteria]
    background_fill_color: Rgb | None

class AdataZarrDotPlotLayerParams(TypedDict, total=False):
    layer_id: str
    bounds: MarginParams | None
    swap_axes: bool
    cmap: QuantitativeColormap  # default "Viridis"
    title: str | None
    expression_cutoff: float  # a cell expresses a gene above this; default 0
    store_name: str | None
    layer: str  # default "X"
    groupby: str  # default "bulk_labels"
    categories: Sequence[str] | None  # default: every category, in stored order
    var_names: Sequence[str]  # the genes
    gene_symbols: str | None
    cache_data: bool

# ---- Layer entries: each type name with its own parameters ---------------------------

class PointLayerEntry(TypedDict):
    layer_type: Literal["PointLayer"]
    layer_params: PointLayerParams

class Point3dLayerEntry(TypedDict):
    layer_type: Literal["Point3dLayer"]
    layer_params: Point3dLayerParams

class RectLayerEntry(TypedDict):
    layer_type: Literal["RectLayer"]
    layer_params: RectLayerParams

class LineLayerEntry(TypedDict):
    layer_type: Literal["LineLayer"]
    layer_params: LineLayerParams

class BitmapLayerEntry(TypedDict):
    layer_type: Literal["BitmapLayer"]
    layer_params: BitmapLayerParams

class BitmaskLayerEntry(TypedDict):
    layer_type: Literal["BitmaskLayer"]
    layer_params: BitmaskLayerParams

class TextLayerEntry(TypedDict):
    layer_type: Literal["TextLayer"]
    layer_params: TextLayerParams

class CurveLayerEntry(TypedDict):
    layer_type: Literal["CurveLayer"]
    layer_params: CurveLayerParams

class PolygonLayerEntry(TypedDict):
    layer_type: Literal["PolygonLayer"]
    layer_params: PolygonLayerParams

class AxisLinearLayerEntry(TypedDict):
    layer_type: Literal["AxisLinearLayer"]
    layer_params: AxisLinearLayerParams

class AxisBandLayerEntry(TypedDict):
    layer_type: Literal["AxisBandLayer"]
    layer_params: AxisBandLayerParams

class BarPlotLayerEntry(TypedDict):
    layer_type: Literal["BarPlotLayer"]
    layer_params: BarPlotLayerParams

class HistogramLayerEntry(TypedDict):
    layer_type: Literal["HistogramLayer"]
    layer_params: HistogramLayerParams

class PrecomputedHistogramLayerEntry(TypedDict):
    layer_type: Literal["PrecomputedHistogramLayer"]
    layer_params: PrecomputedHistogramLayerParams

class LegendColormapQuantitativeLayerEntry(TypedDict):
    layer_type: Literal["LegendColormapQuantitativeLayer"]
    layer_params: LegendColormapQuantitativeLayerParams

class LegendPointSizeQuantitativeLayerEntry(TypedDict):
    layer_type: Literal["LegendPointSizeQuantitativeLayer"]
    layer_params: LegendPointSizeQuantitativeLayerParams

class OmeZarrBitmapLayerEntry(TypedDict):
    layer_type: Literal["OmeZarrBitmapLayer"]
    layer_params: OmeZarrBitmapLayerParams

class OmeZarrBitmaskLayerEntry(TypedDict):
    layer_type: Literal["OmeZarrBitmaskLayer"]
    layer_params: OmeZarrBitmaskLayerParams

class OmeZarrBitmapMultiscaleLayerEntry(TypedDict):
    layer_type: Literal["OmeZarrBitmapMultiscaleLayer"]
    layer_params: OmeZarrBitmapMultiscaleLayerParams

class OmeZarrBitmaskMultiscaleLayerEntry(TypedDict):
    layer_type: Literal["OmeZarrBitmaskMultiscaleLayer"]
    layer_params: OmeZarrBitmaskMultiscaleLayerParams

class ZarrPointLayerEntry(TypedDict):
    layer_type: Literal["ZarrPointLayer"]
    layer_params: ZarrPointLayerParams

class ZarrPoint3dLayerEntry(TypedDict):
    layer_type: Literal["ZarrPoint3dLayer"]
    layer_params: ZarrPoint3dLayerParams

class ZarrBarPlotLayerEntry(TypedDict):
    layer_type: Literal["ZarrBarPlotLayer"]
    layer_params: ZarrBarPlotLayerParams

class ZarrHistogramLayerEntry(TypedDict):
    layer_type: Literal["ZarrHistogramLayer"]
    layer_params: ZarrHistogramLayerParams

class AdataZarrDotPlotLayerEntry(TypedDict):
    layer_type: Literal["AdataZarrDotPlotLayer"]
    layer_params: AdataZarrDotPlotLayerParams

# One layer of the plot: a registered type name and that type's own parameters.
LayerEntry: TypeAlias = (
    PointLayerEntry | Point3dLayerEntry | RectLayerEntry | LineLayerEntry | BitmapLayerEntry | BitmaskLayerEntry
    | TextLayerEntry | CurveLayerEntry | PolygonLayerEntry | AxisLinearLayerEntry | AxisBandLayerEntry
    | BarPlotLayerEntry | HistogramLayerEntry | PrecomputedHistogramLayerEntry | LegendColormapQuantitativeLayerEntry
    | LegendPointSizeQuantitativeLayerEntry | OmeZarrBitmapLayerEntry | OmeZarrBitmaskLayerEntry
    | OmeZarrBitmapMultiscaleLayerEntry | OmeZarrBitmaskMultiscaleLayerEntry | ZarrPointLayerEntry
    | ZarrPoint3dLayerEntry | ZarrBarPlotLayerEntry | ZarrHistogramLayerEntry | AdataZarrDotPlotLayerEntry
)

class LayeredPlotParams(TypedDict):
    layers: Sequence[LayerEntry]

# ---- Store descriptions ----------------------------------------------------------------
# kelvo reads only their names, from the stores registered with
# `kelvo_bound.zarr.register_store`; the rest is checked for its form and exported.

class RequestInit(TypedDict, total=False):
    method: str | None
    headers: Mapping[str, str] | None
    body: str | None
    mode: str | None
    credentials: str | None
    cache: str | None
    redirect: str | None
    referrer: str | None
    integrity: str | None

class HttpStoreParams(TypedDict):
    url: str
    options: NotRequired[RequestInit | None]

class LocalStoreParams(TypedDict):
    path: str

class MemoryStoreParams(TypedDict):
    message: str

StoreExtension: TypeAlias = Literal[
    "TiffAsVirtualZarr", "OmeTiffAsVirtualZarr", "Hdf5AsVirtualZarr", "ParquetAsVirtualZarr", "ZipAsVirtualZarr",
]

class HttpStoreEntry(TypedDict):
    store_type: Literal["HttpStore"]
    store_params: HttpStoreParams
    store_extensions: NotRequired[Sequence[StoreExtension] | None]

class LocalStoreEntry(TypedDict):
    store_type: Literal["LocalStore"]
    store_params: LocalStoreParams
    store_extensions: NotRequired[Sequence[StoreExtension] | None]

class MemoryStoreEntry(TypedDict):
    store_type: Literal["MemoryStore"]
    store_params: MemoryStoreParams
    store_extensions: NotRequired[Sequence[StoreExtension] | None]

StoreEntry: TypeAlias = HttpStoreEntry | LocalStoreEntry | MemoryStoreEntry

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
    """A canvas pixel, counted from the bottom-left corner (margins included, y up), as
    `pick_py` takes it."""
    x: float
    y: float

class BrushParams(TypedDict):
    """A brush. A `ZarrHistogramLayer` answers a "RangeX" brush when vertical ("RangeY"
    when horizontal) with the range of data values between the smallest and largest x (y)
    of the vertices, read on the view's framing; it answers nothing to the other modes.
    The unit modes are not used: the vertices are always read as canvas pixels."""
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
