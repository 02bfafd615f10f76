"""The Zarr reader against stores written by zarr-python, read through the real Python
store path by a test-only layer ("TestZarrReadLayer")."""

from __future__ import annotations

import asyncio
import itertools
import json
import os
import types

import numpy as np
import pytest

from conftest import layers, right_range, right_suffix, whole_value
from kelvo_bound import zarr as kz

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")
from zarr.codecs import (  # noqa: E402
    BloscCodec,
    BytesCodec,
    Crc32cCodec,
    GzipCodec,
    ShardingCodec,
    TransposeCodec,
    ZstdCodec,
)

from numcodecs import zarr3 as nz  # noqa: E402

_names = itertools.count()

ELEMENTS = {
    np.dtype("u1"): "uint8", np.dtype("u2"): "uint16", np.dtype("u4"): "uint32", np.dtype("u8"): "uint64",
    np.dtype("i1"): "int8", np.dtype("i2"): "int16", np.dtype("i4"): "int32", np.dtype("i8"): "int64",
    np.dtype("f4"): "float32", np.dtype("f8"): "float64",
}


@pytest.fixture
def store(tmp_path):
    """A directory registered as a kelvo store; yields (name, root)."""
    name = f"zr{next(_names)}"
    kz.register_store(name, str(tmp_path))
    yield name, tmp_path
    kz.unregister_store(name)


async def read(kt, store_name, path, wait=True, **params):
    doc = layers(("TestZarrReadLayer", dict(store_name=store_name, path=path, **params)),
                 stores={store_name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
                 wait_for_store_gets=wait, render_backend="Cpu", compute_backend="Cpu")  # no GPU device needed
    return (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]


def element_of(dtype):
    return "text" if dtype.kind in "OUT" else ELEMENTS[dtype.newbyteorder("=")]


def decode(info, dtype):
    if dtype.kind in "OUT":
        return np.array(json.loads(info["values"]), dtype=object)
    return np.frombuffer(bytes.fromhex(info["values"]), dtype=dtype.newbyteorder("<"))


def same(ours, expected):
    """Element for element; floats bit for bit (NaN payloads included)."""
    expected = np.asarray(expected)
    if expected.dtype.kind in "OUT":
        return ours.tolist() == expected.ravel().tolist()
    little = np.ascontiguousarray(expected.astype(expected.dtype.newbyteorder("<"))).ravel()
    return ours.shape == little.shape and ours.tobytes() == little.tobytes()


def values_for(dtype, shape, rng):
    dtype = np.dtype(dtype)
    if dtype.kind in "OUT":
        words = ["", "a", "é", "日本語", "x" * 40, "tab\t", "emoji 🎉"]
        return np.array([words[i % len(words)] + str(i) for i in range(int(np.prod(shape)))], dtype=object).reshape(shape)
    if dtype.kind == "f":
        v = rng.standard_normal(shape).astype(dtype)
        flat = v.reshape(-1)
        flat[::7] = np.nan
        flat[3::11] = np.inf
        flat[5::13] = -0.0
        return v
    native = dtype.newbyteorder("=")
    info = np.iinfo(native)
    return rng.integers(info.min, info.max, size=shape, dtype=native, endpoint=True).astype(dtype)


def v3(dtype="f4", shape=(9, 7), chunks=(4, 3), **kw):
    return dict(zarr_format=3, dtype=dtype, shape=shape, chunks=chunks, **kw)


def v2(dtype="<f8", shape=(9, 7), chunks=(4, 3), **kw):
    return dict(zarr_format=2, dtype=dtype, shape=shape, chunks=chunks, **kw)


def write_all(a, data):
    a[...] = data


def write_corner(a, data):
    # Leaves every chunk (and shard) away from the origin unwritten.
    corner = tuple(slice(0, min(2, n)) for n in a.shape)
    a[corner] = data[corner]


def write_fill_blocks(a, data):
    # Writes everything, then the fill value over one chunk-sized block, which
    # zarr-python then stores as nothing (an absent chunk, or an empty index entry).
    a[...] = data
    block = tuple(slice(0, c) for c in a.chunks)
    a[block] = a.fill_value


def write_checkerboard(a, data):
    # Writes everything, then the fill value over every other chunk and, when sharded, over
    # the last row of shards: present and absent chunks (and inner chunks, and whole
    # shards) then alternate across any selection.
    a[...] = data
    grid = [-(-n // c) for n, c in zip(a.shape, a.chunks)]
    last_shards = a.shards and (a.shape[0] - 1) // a.shards[0] * a.shards[0]
    for idx in itertools.product(*map(range, grid)):
        if sum(idx) % 2 == 0 or (a.shards and idx[0] * a.chunks[0] >= last_shards):
            a[tuple(slice(i * c, (i + 1) * c) for i, c in zip(idx, a.chunks))] = a.fill_value


CONFORMANCE = [
    # v3 bytes->bytes codecs and blosc's compressors and shuffles
    ("v3 uncompressed", v3(compressors=None), write_all),
    ("v3 blosc lz4 shuffle", v3(compressors=[BloscCodec(cname="lz4", clevel=5, shuffle="shuffle")]), write_all),
    ("v3 blosc zstd bitshuffle", v3("f8", compressors=[BloscCodec(cname="zstd", clevel=3, shuffle="bitshuffle")]), write_all),
    ("v3 blosc blosclz noshuffle", v3("i2", compressors=[BloscCodec(cname="blosclz", shuffle="noshuffle")]), write_all),
    ("v3 blosc lz4hc", v3("u4", compressors=[BloscCodec(cname="lz4hc", clevel=9, shuffle="shuffle")]), write_all),
    ("v3 blosc zlib", v3("i8", compressors=[BloscCodec(cname="zlib", clevel=1, shuffle="shuffle")]), write_all),
    ("v3 zstd with checksum", v3(compressors=[ZstdCodec(level=5, checksum=True)]), write_all),
    ("v3 gzip", v3("u2", compressors=[GzipCodec(level=6)]), write_all),
    ("v3 crc32c", v3("i4", compressors=[Crc32cCodec()]), write_all),
    ("v3 zstd then crc32c", v3("f8", compressors=[ZstdCodec(), Crc32cCodec()]), write_all),
    # byte order, transposes, key encodings
    ("v3 big endian", v3("f8", serializer=BytesCodec(endian="big"), compressors=None), write_all),
    ("v3 big endian int16 zstd", v3("i2", serializer=BytesCodec(endian="big")), write_all),
    ("v3 transpose", v3(filters=[TransposeCodec(order=(1, 0))]), write_all),
    ("v3 transpose 3-D", v3("i4", shape=(5, 6, 7), chunks=(2, 4, 3), filters=[TransposeCodec(order=(2, 0, 1))]), write_all),
    ("v3 keys default dot", v3(chunk_key_encoding={"name": "default", "separator": "."}), write_all),
    ("v3 keys v2 dot", v3(chunk_key_encoding={"name": "v2", "separator": "."}), write_all),
    ("v3 keys v2 slash", v3(chunk_key_encoding={"name": "v2", "separator": "/"}), write_all),
    # element types
    *[(f"v3 {t}", v3(t), write_all) for t in ["u1", "u2", "u4", "u8", "i1", "i2", "i4", "i8", "f4", "f8"]],
    # fills, missing chunks, edges, 0-d
    ("v3 NaN fill, missing chunks", v3("f4", fill_value=np.nan), write_corner),
    ("v3 infinity fill", v3("f8", fill_value=np.inf), write_corner),
    ("v3 -infinity fill", v3("f4", fill_value=-np.inf), write_corner),
    ("v3 integer fill", v3("i2", fill_value=-7), write_corner),
    ("v3 uint64 max fill", v3("u8", fill_value=2**64 - 1), write_corner),
    ("v3 fill-valued chunk omitted", v3("f8", fill_value=0.5), write_fill_blocks),
    ("v3 partial coverage, odd chunk edges", v3("f4", shape=(23, 17), chunks=(5, 4), fill_value=-2.5), write_checkerboard),
    ("v3 partial coverage in shards", v3("i2", shape=(23, 17), chunks=(5, 4), shards=(10, 8), fill_value=7),
     write_checkerboard),
    ("v2 partial coverage, F order", v2("<f8", shape=(23, 17), chunks=(5, 4), order="F", fill_value=3.25),
     write_checkerboard),
    ("v3 1-D edge chunk", v3("i4", shape=(101,), chunks=(10,)), write_all),
    ("v3 0-d", v3("f8", shape=(), chunks=()), write_all),
    ("v3 0-d missing", v3("i4", shape=(), chunks=(), fill_value=42), lambda a, d: None),
    # strings
    ("v3 strings", v3(str, shape=(11,), chunks=(4,)), write_all),
    ("v3 strings 2-D transposed", v3(str, shape=(5, 4), chunks=(2, 3), filters=[TransposeCodec(order=(1, 0))]), write_all),
    ("v3 strings missing chunks", v3(str, shape=(11,), chunks=(4,)), write_corner),
    # sharding
    ("v3 shards", v3("i2", chunks=(4, 3), shards=(8, 6)), write_all),
    ("v3 shards with missing shards and inner chunks", v3("f4", chunks=(4, 3), shards=(8, 6), fill_value=np.nan), write_corner),
    ("v3 shards with empty inner chunks", v3("f8", chunks=(2, 3), shards=(4, 6), fill_value=1.0), write_fill_blocks),
    ("v3 shard index at start", v3("i2", chunks=(8, 6), serializer=ShardingCodec(
        chunk_shape=(4, 3), codecs=[BytesCodec(), ZstdCodec()], index_location="start"), compressors=None), write_all),
    ("v3 nested shards", v3("u2", chunks=(8, 6), serializer=ShardingCodec(
        chunk_shape=(4, 6), codecs=[ShardingCodec(chunk_shape=(2, 3), codecs=[BytesCodec(), GzipCodec()])]),
        compressors=None), write_all),
    ("v3 sharded strings", v3(str, shape=(13,), chunks=(2,), shards=(6,)), write_all),
    ("v3 shards transposed", v3("i4", chunks=(4, 3), shards=(8, 6), filters=[TransposeCodec(order=(1, 0))]), write_all),
    # version 2
    ("v2 little float64 blosc", v2("<f8", compressors=numcodecs.Blosc(cname="lz4", shuffle=1)), write_all),
    ("v2 big int32 bitshuffle, F order, slash keys", v2(">i4", order="F", compressors=numcodecs.Blosc(
        cname="lz4", shuffle=2), chunk_key_encoding={"name": "v2", "separator": "/"}), write_all),
    ("v2 big float32 zstd", v2(">f4", compressors=numcodecs.Zstd(level=3)), write_all),
    ("v2 uint8 gzip", v2("|u1", compressors=numcodecs.GZip(level=5)), write_all),
    ("v2 int8 zlib", v2("|i1", compressors=numcodecs.Zlib(level=1)), write_all),
    ("v2 uint64 uncompressed", v2("<u8", compressors=None), write_all),
    ("v2 F order 3-D", v2("<i2", shape=(5, 6, 7), chunks=(2, 4, 3), order="F"), write_all),
    ("v2 no fill, missing chunks", v2("<f8", fill_value=None), write_corner),
    ("v2 NaN fill", v2("<f4", fill_value=np.nan), write_corner),
    ("v2 strings", v2(str, shape=(11,), chunks=(4,)), write_all),
    ("v2 strings F order missing", v2(str, shape=(5, 4), chunks=(2, 3), order="F"), write_corner),
    ("v2 0-d", v2("<i8", shape=(), chunks=()), write_all),
    # what numcodecs compresses and filters with
    ("v2 lz4", v2("<i4", compressors=numcodecs.LZ4()), write_all),
    ("v2 bz2", v2("<f8", compressors=numcodecs.BZ2(level=9)), write_all),
    ("v2 lzma xz", v2(">i2", compressors=numcodecs.LZMA()), write_all),
    ("v2 lzma alone", v2("<u4", compressors=numcodecs.LZMA(format=2)), write_all),
    ("v2 delta then lz4", v2("<i8", filters=[numcodecs.Delta(dtype="<i8")], compressors=numcodecs.LZ4()), write_corner),
    ("v2 big-endian delta, F order", v2(">u2", order="F", filters=[numcodecs.Delta(dtype=">u2")]), write_all),
    *[(f"v3 numcodecs.{c.codec_name.split('.')[-1]}", v3("i4", compressors=[c]), write_all) for c in [
        nz.Zlib(level=1), nz.GZip(level=1), nz.Zstd(level=1), nz.LZ4(), nz.BZ2(), nz.LZMA(), nz.Blosc(), nz.CRC32()]],
    ("v3 numcodecs.crc32 at the end", v3("u2", compressors=[nz.CRC32(location="end")]), write_all),
    ("v3 numcodecs.delta", v3("i2", filters=[nz.Delta(dtype="<i2")]), write_all),
    ("v3 numcodecs.delta in shards", v3("u8", chunks=(2, 3), shards=(4, 6), filters=[nz.Delta(dtype="<u8")]), write_all),
]


def make(root, path, kwargs, write, seed=0):
    """The array as written, and the elements written (None when not all were)."""
    kwargs = dict(kwargs)
    a = zarr.create_array(str(root / path), attributes={"case": path, "n": [1, 2]}, **kwargs)
    data = values_for(a.dtype if a.dtype.kind != "T" else np.dtype(object), a.shape, np.random.default_rng(seed))
    write(a, data)
    return zarr.open_array(str(root / path), mode="r"), data if write is write_all else None


def middle(shape):
    return [n // 3 for n in shape], [max(0, n - n // 3 - n // 4) for n in shape]


@pytest.mark.parametrize("label, kwargs, write", CONFORMANCE, ids=[c[0] for c in CONFORMANCE])
async def test_conformance(kt, store, label, kwargs, write):
    name, root = store
    a, written = make(root, "a", kwargs, write)
    # zarr-python cannot read nested shards back (it asks byte ranges inside a shard):
    # there the elements written are the reference.
    expected = written if "nested" in label else a[...]
    dtype = np.dtype(object) if a.dtype.kind in "OT" else a.dtype
    element = element_of(dtype)

    meta = await read(kt, name, "/a", read="meta")
    assert json.loads(meta["shape"]) == list(a.shape)
    grid_chunk = list(a.shards or a.chunks)
    assert json.loads(meta["chunk_shape"]) == grid_chunk
    assert json.loads(meta["origin_chunk_shape"]) == grid_chunk
    assert json.loads(meta["attributes"]) == dict(a.attrs)
    assert meta["format"] == str(a.metadata.zarr_format)
    v3_name = "string" if element == "text" else element
    assert meta["v3_name"] == v3_name

    whole = await read(kt, name, "a", read="whole", element=element)
    assert "error" not in whole, whole
    assert same(decode(whole, dtype), expected)

    start, shape = middle(a.shape)
    sub = await read(kt, name, "a", read="subset", element=element, start=start, shape=shape)
    box = tuple(slice(s, s + n) for s, n in zip(start, shape))
    assert same(decode(sub, dtype), expected[box])

    if a.ndim == 1:
        rng = await read(kt, name, "a", read="range", element=element, begin=3, end=a.shape[0] - 2)
        assert same(decode(rng, dtype), expected[3 : a.shape[0] - 2])

    # Set up from its own metadata without reading it again: the same elements.
    again = await read(kt, name, "a", read="metadata_whole", element=element)
    assert same(decode(again, dtype), expected)


# Arrays whose stored chunks cover only part of them, and selections across what is there
# and what is not: every element of a read comes from the chunk that covers it or is the
# fill value. The result's memory is left uninitialised until then, so each read first
# fills freed heap memory of its size with a pattern that a missed element would show.
PARTIAL_ARRAYS = [
    ("int32, missing chunks", v3("i4", shape=(23, 17), chunks=(5, 4), fill_value=-7)),
    ("float32, missing chunks", v3("f4", shape=(23, 17), chunks=(5, 4), fill_value=2.5)),
    ("float32, zero fill, missing chunks", v3("f4", shape=(23, 17), chunks=(5, 4), fill_value=0)),
    ("int16, missing inner chunks and shards", v3("i2", shape=(23, 17), chunks=(5, 4), shards=(10, 8), fill_value=7)),
    ("float64, missing inner chunks and shards", v3("f8", shape=(23, 17), chunks=(5, 4), shards=(10, 8), fill_value=1.5)),
    ("v2 float64 F order, missing chunks", v2("<f8", shape=(23, 17), chunks=(5, 4), order="F", fill_value=3.25)),
]
PARTIAL_SELECTIONS = [
    ("whole", (0, 0), (23, 17)),
    ("inside one chunk", (6, 5), (3, 2)),
    ("edge chunks", (18, 13), (5, 4)),
    ("one row across the chunks", (11, 0), (1, 17)),
    ("odd box", (3, 2), (15, 11)),
]


@pytest.mark.parametrize("label, kwargs", PARTIAL_ARRAYS, ids=[c[0] for c in PARTIAL_ARRAYS])
async def test_partly_stored_arrays_read_as_zarr_python_reads_them(kt, store, label, kwargs):
    name, root = store
    a, _ = make(root, "a", kwargs, write_checkerboard)
    stored = {p.name for p in (root / "a").rglob("*") if p.is_file()}
    assert len(stored) > 2  # some chunks are there, and some are not
    element = element_of(a.dtype)
    for what, start, shape in PARTIAL_SELECTIONS:
        box = tuple(slice(s, s + n) for s, n in zip(start, shape))
        got = await read(kt, name, "a", read="subset", element=element, start=list(start), shape=list(shape),
                         poison=True)
        assert "error" not in got, (what, got)
        assert same(decode(got, a.dtype), a[box]), what


async def test_hex_fill_value_is_taken_bit_for_bit(kt, store):
    name, root = store
    make(root, "a", v3("f4", fill_value=np.nan), write_corner)
    doc = json.loads((root / "a" / "zarr.json").read_text())
    doc["fill_value"] = "0x7fc00abc"  # a NaN with a payload
    (root / "a" / "zarr.json").write_text(json.dumps(doc))
    expected = zarr.open_array(str(root / "a"), mode="r")[:]
    got = decode(await read(kt, name, "a", read="whole", element="float32"), np.dtype("f4"))
    assert same(got, expected)
    assert got.view("<u4")[-1] == 0x7FC00ABC


@pytest.mark.parametrize("fill", [0, None])
async def test_v2_string_fills_read_as_empty_text(kt, store, fill):
    name, root = store
    make(root, "a", v2(str, shape=(6,), chunks=(2,)), write_corner)
    doc = json.loads((root / "a" / ".zarray").read_text())
    doc["fill_value"] = fill
    (root / "a" / ".zarray").write_text(json.dumps(doc))
    got = await read(kt, name, "a", read="whole", element="text")
    assert json.loads(got["values"])[2:] == [""] * 4


async def test_groups_and_what_real_writers_add(kt, store):
    name, root = store
    g = zarr.create_group(str(root / "g"), attributes={"ome": {"version": "0.5"}})
    g.create_array("x", shape=(3,), dtype="u1", dimension_names=["cells"])
    zarr.consolidate_metadata(str(root / "g"))
    g2 = zarr.create_group(str(root / "h"), zarr_format=2, attributes={"k": "v"})
    g2.create_array("y", shape=(2,), dtype="<i4")

    assert await read(kt, name, "g", read="group") == {"format": "3", "attributes": '{"ome":{"version":"0.5"}}'}
    assert await read(kt, name, "/h", read="group") == {"format": "2", "attributes": '{"k":"v"}'}
    assert (await read(kt, name, "g/x", read="meta"))["shape"] == "[3]"
    assert (await read(kt, name, "h/y", read="meta"))["v3_name"] == "int32"
    # A null consolidated_metadata opens too.
    doc = json.loads((root / "g" / "zarr.json").read_text())
    doc["consolidated_metadata"] = None
    (root / "g" / "zarr.json").write_text(json.dumps(doc))
    assert (await read(kt, name, "g", read="group"))["format"] == "3"


STRUCTURED = [["a", "<i4"], ["b", "<f8", [2]]]


@pytest.mark.parametrize("dtype, v3_name", [
    ("bool", "bool"), ("f2", "float16"), ("c8", "complex64"), ("c16", "complex128"),
    ("M8[ns]", "none"), ("S4", "none"), ("U3", "none"), (STRUCTURED, "none"),
], ids=["bool", "float16", "complex64", "complex128", "datetime", "bytes", "text", "structured"])
async def test_v2_types_open_and_name_their_v3_type(kt, store, dtype, v3_name):
    name, root = store
    if dtype is STRUCTURED:
        # zarr-python writes no structured arrays; the document is patched instead.
        zarr.create_array(str(root / "a"), shape=(3,), chunks=(2,), dtype="<i4", zarr_format=2)
        patch_json(root / "a" / ".zarray", dtype=STRUCTURED, fill_value=None)
    else:
        zarr.create_array(str(root / "a"), shape=(3,), chunks=(2,), dtype=dtype, zarr_format=2)
    meta = await read(kt, name, "a", read="meta")
    assert meta["v3_name"] == v3_name
    read_back = await read(kt, name, "a", read="whole", element="uint8")
    assert read_back["kind"] == "element_type"


@pytest.mark.parametrize("path", ["a//b", "./a", "a/..", "a/./b", "a/"])
async def test_bad_node_paths_fail_to_open(kt, store, path):
    name, _ = store
    info = await read(kt, name, path, read="meta")
    assert info["open_error"].startswith(f'node path "{path.lstrip("/")}"')


# ---- errors: each names the key concerned ----


def patch_json(path, **changes):
    doc = json.loads(path.read_text())
    doc.update(changes)
    path.write_text(json.dumps(doc))


def corrupt(path, change):
    data = bytearray(path.read_bytes())
    path.write_bytes(bytes(change(data)))


def flip(data, i=-5):
    data[i] ^= 0x10
    return data


ERRORS = [
    ("unknown codec", lambda r: patch_json(r / "a/zarr.json", codecs=[{"name": "bytes", "configuration": {
        "endian": "little"}}, {"name": "lz77"}]), "meta", "open_error", '"a/zarr.json": `codecs`: unsupported codec "lz77"'),
    ("bad JSON", lambda r: (r / "a/zarr.json").write_text("{\"shape\": [9,"), "meta", "open_error",
     '"a/zarr.json": invalid JSON'),
    ("another chunk grid", lambda r: patch_json(r / "a/zarr.json", chunk_grid={"name": "rectilinear"}), "meta",
     "open_error", '"a/zarr.json": `chunk_grid`: unsupported chunk grid "rectilinear"'),
    ("storage transformer", lambda r: patch_json(r / "a/zarr.json", storage_transformers=[{"name": "t"}]), "meta",
     "open_error", '"a/zarr.json": unsupported storage transformer "t"'),
    ("must understand", lambda r: patch_json(r / "a/zarr.json", extension={"must_understand": True}), "meta",
     "open_error", '"a/zarr.json": unsupported field `extension`'),
    ("shape overflow", lambda r: patch_json(r / "a/zarr.json", shape=[2**40, 2**30]), "meta", "open_error",
     '"a/zarr.json": the array\'s element count overflows 64 bits'),
    ("no array", lambda r: None, "meta:nothing", "open_error",
     'no Zarr array at "nothing": neither "nothing/zarr.json" nor "nothing/.zarray" exists'),
    ("wrong type", lambda r: None, "whole:int32", "error", 'array "a": the elements are float64, not int32'),
    ("subset out of bounds", lambda r: None, "subset", "error",
     'array "a": the subset [5..10, 0..7] lies outside the array of shape [9, 7]'),
    ("crc32c mismatch", lambda r: corrupt(r / "a/c/1/0", flip), "whole", "error",
     'array "a", chunk "a/c/1/0": crc32c: checksum mismatch'),
    ("truncated chunk", lambda r: corrupt(r / "a/c/0/1", lambda d: d[:-9]), "whole", "error",
     'array "a", chunk "a/c/0/1": crc32c: checksum mismatch'),
]


@pytest.mark.parametrize("label, damage, how, field, message", ERRORS, ids=[e[0] for e in ERRORS])
async def test_errors_name_the_key(kt, store, label, damage, how, field, message):
    name, root = store
    make(root, "a", v3("f8", compressors=[ZstdCodec(), Crc32cCodec()]), write_all)
    damage(root)
    read_kind, _, arg = how.partition(":")
    params = dict(read=read_kind, element="float64")
    path = "a"
    if read_kind == "meta" and arg:
        path = arg
    elif arg:
        params["element"] = arg
    if read_kind == "subset":
        params.update(start=[5, 0], shape=[5, 7])
    info = await read(kt, name, path, **params)
    assert field in info, info
    # Every failure of the store's data names the store first.
    assert info[field].startswith(f'store "{name}": {message}'), info[field]
    if field == "error":
        assert info["timed_out"] == "false"


async def test_shard_index_entries_past_the_shard_fail_cleanly(kt, store):
    name, root = store
    make(root, "a", v3("i4", chunks=(4, 3), shards=(8, 6), compressors=None), write_all)
    shard = root / "a" / "c" / "0" / "0"
    data = bytearray(shard.read_bytes())
    # The index ends the shard: 4 entries of (offset, length) and a crc32c. Move the
    # first inner chunk far past the end and fix the checksum.
    index = np.frombuffer(bytes(data[-68:-4]), dtype="<u8").copy()
    index[0] = 1 << 40
    new_index = index.tobytes()
    crc = bytes(numcodecs.CRC32C().encode(new_index))[-4:]
    shard.write_bytes(bytes(data[:-68]) + new_index + crc)
    for params in [dict(read="whole"), dict(read="subset", start=[0, 0], shape=[2, 2])]:
        info = await read(kt, name, "a", element="int32", **params)
        assert info["kind"] == "codec", info
        assert info["error"].startswith(f'store "{name}": array "a", chunk "a/c/0/0": sharding_indexed: inner chunk [0, 0] '
                                        '(offset 1099511627776')
        assert "past the end of the shard" in info["error"]


# ---- many chunks: read in batches of one store read and one round of decoding each ----

# 256 chunks of 4 int32s, in a 16 x 64 array: each batch holds many chunks.
BATCHED = v3("i4", shape=(16, 64), chunks=(1, 4), compressors=[Crc32cCodec()])


def files_of(root, as_value=lambda i, value: value):
    """The files below `root` as a dict of storage keys to values, the i-th made by as_value(i, bytes)."""
    out = {}
    for folder, _, names in os.walk(root):
        for file in names:
            full = os.path.join(folder, file)
            with open(full, "rb") as f:
                out[os.path.relpath(full, root).replace(os.sep, "/")] = as_value(len(out), f.read())
    return out


def linked(root):
    """The directory, every third chunk moved aside and an absolute link left in its place,
    which the native read leaves to the store's own read."""
    aside = root / "aside"
    aside.mkdir()
    for i, chunk in enumerate(sorted((root / "a" / "c").rglob("*"))):
        if chunk.is_file() and i % 3 == 0:
            target = aside / f"chunk{i}"
            chunk.rename(target)
            chunk.symlink_to(target)
    return str(root)


class LoopStore(kz.ByteStore):
    """Values of a dict, each read on the event loop; `raising` names keys whose read raises."""

    def __init__(self, values, raising=()):
        self.values, self.raising = values, set(raising)

    async def get(self, key):
        await asyncio.sleep(0)
        if key in self.raising:
            raise ConnectionResetError(f"lost {key}")
        return self.values.get(key)

    def status(self, key):
        return kz.READY


BATCH_STORES = [
    ("directory", str),
    ("directory with links left to the store's own read", linked),
    ("dict of bytes", lambda root: files_of(root)),
    ("dict of bytearrays and numpy arrays",
     lambda root: files_of(root, lambda i, v: bytearray(v) if i % 2 else np.frombuffer(v, dtype=np.uint8))),
    ("read-only mapping", lambda root: types.MappingProxyType(files_of(root))),
    ("store read on the loop", lambda root: LoopStore(files_of(root))),
]


@pytest.mark.parametrize("serve", [row[1] for row in BATCH_STORES], ids=[row[0] for row in BATCH_STORES])
async def test_chunks_read_together_each_land_in_their_place(kt, tmp_path, serve):
    # Present and absent chunks alternate within every batch, answered in different ways.
    a, _ = make(tmp_path, "a", BATCHED, write_checkerboard)
    name = f"zr{next(_names)}"
    kz.register_store(name, serve(tmp_path))
    try:
        info = await read(kt, name, "a", read="whole", element="int32")
    finally:
        kz.unregister_store(name)
    assert "error" not in info, info
    assert same(decode(info, np.dtype("i4")), a[...])


def chunk_key(i):
    return f"a/c/{i // 16}/{i % 16}"


# Chunks 0 to 15 share a batch; the failure reported is that of its first failing chunk.
BATCH_FAILURES = [
    # label, corrupt chunks, chunks whose read raises, the chunk named, what is said of it
    ("two corrupt chunks", [9, 5], [], 5, "crc32c: checksum mismatch"),
    ("a read that raises before a corrupt chunk", [9], [7], 7, "Failed to await future: ConnectionResetError"),
    ("a corrupt chunk before a read that raises", [3], [7], 3, "crc32c: checksum mismatch"),
]


@pytest.mark.parametrize("label, corrupt, raising, named, says", BATCH_FAILURES, ids=[row[0] for row in BATCH_FAILURES])
async def test_a_batch_fails_with_its_first_failing_chunk(kt, tmp_path, label, corrupt, raising, named, says):
    make(tmp_path, "a", BATCHED, write_all)
    values = files_of(tmp_path)
    for i in corrupt:
        values[chunk_key(i)] = bytes(flip(bytearray(values[chunk_key(i)])))
    name = f"zr{next(_names)}"
    kz.register_store(name, LoopStore(values, [chunk_key(i) for i in raising]))
    try:
        try:
            message = (await read(kt, name, "a", read="whole", element="int32"))["error"]
        except kt.TaskPanicError as e:
            message = str(e)
    finally:
        kz.unregister_store(name)
    assert f'"{chunk_key(named)}"' in message and says in message, message
    others = [i for i in corrupt + raising if i != named]
    assert not any(f'"{chunk_key(i)}"' in message for i in others), message


# ---- counted store calls and time-outs ----


class CountingStore(kz.ByteStore):
    """A directory store that logs every call and may answer range peeks PENDING."""

    def __init__(self, root, pending_ranges=False):
        self.inner = kz.DirectoryStore(root)
        self.calls = []
        self.pending_ranges = pending_ranges

    async def get(self, key):
        self.calls.append(("get", key))
        return await self.inner.get(key)

    async def get_range(self, key, offset, length):
        self.calls.append(("range", key, offset, length))
        return await self.inner.get_range(key, offset, length)

    async def get_suffix(self, key, n):
        self.calls.append(("suffix", key, n))
        return await self.inner.get_suffix(key, n)

    def status(self, key):
        return self.inner.status(key)

    def range_status(self, key, offset, length):
        self.calls.append(("peek range", key, offset, length))
        return kz.PENDING if self.pending_ranges else kz.READY

    def suffix_status(self, key, n):
        self.calls.append(("peek suffix", key, n))
        return kz.PENDING if self.pending_ranges else kz.READY


@pytest.fixture
def counting(tmp_path):
    name = f"zc{next(_names)}"
    stores = []

    def register(pending=False):
        s = CountingStore(tmp_path, pending)
        kz.register_store(name, s)
        stores.append(s)
        return s

    yield name, tmp_path, register
    kz.unregister_store(name)


def metadata_read(key):
    """How a metadata document is read: a store has no size to tell, so the first 64 MiB
    and one byte are asked for, never more."""
    return ("range", key, 0, (64 << 20) + 1)


async def test_part_of_a_shard_reads_its_index_and_the_inner_chunks_it_needs(kt, counting):
    name, root, register = counting
    a, _ = make(root, "a", v3("i4", shape=(16, 12), chunks=(4, 3), shards=(8, 6)), write_all)
    s = register()
    info = await read(kt, name, "a", read="subset", element="int32", start=[1, 2], shape=[4, 3])
    assert same(decode(info, np.dtype("i4")), a[1:5, 2:5])
    index_size = 2 * 2 * 16 + 4  # four inner chunks per shard, then a crc32c
    # Inner chunks (0,0), (0,1), (1,0), (1,1) of shard (0,0) hold the box [1..5) x [2..5);
    # stored one after another (in whatever order), they are read as one range.
    entries = np.frombuffer((root / "a" / "c" / "0" / "0").read_bytes()[-index_size:-4], "<u8").reshape(4, 2)
    entries = entries[np.argsort(entries[:, 0])]
    assert (entries[1:, 0] == entries[:-1].sum(axis=1)).all()
    assert s.calls == [metadata_read("a/zarr.json"), ("suffix", "a/c/0/0", index_size),
                       ("range", "a/c/0/0", int(entries[0, 0]), int(entries[:, 1].sum()))]

    # A read that covers a shard whole fetches it as one value.
    s.calls.clear()
    await read(kt, name, "a", read="subset", element="int32", start=[0, 0], shape=[8, 6])
    assert s.calls == [metadata_read("a/zarr.json"), ("get", "a/c/0/0")]


async def test_ranges_not_ready_time_out_while_whole_values_complete(kt, counting):
    name, root, register = counting
    a, _ = make(root, "a", v3("f8", shape=(16, 12), chunks=(4, 3), shards=(8, 6)), write_all)
    s = register(pending=True)
    info = await read(kt, name, "a", wait=False, read="subset", element="float64", start=[1, 2], shape=[4, 3])
    assert info["timed_out"] == "true", info
    assert info["kind"] == "codec"
    assert "too slow" in info["error"]
    # The metadata is waited for like a whole value; the shard's ranges are peeked at,
    # never fetched.
    assert s.calls[0] == metadata_read("a/zarr.json")
    assert not any(c[0] in ("range", "suffix") for c in s.calls[1:])

    s.calls.clear()
    whole = await read(kt, name, "a", wait=False, read="whole", element="float64")
    assert same(decode(whole, np.dtype("f8")), a[:])
    assert s.calls[0] == metadata_read("a/zarr.json")
    assert len(s.calls) > 1 and all(c[0] == "get" for c in s.calls[1:])

    # Waiting for store gets: no peeks at all, and the partial read completes.
    s.calls.clear()
    info = await read(kt, name, "a", wait=True, read="subset", element="float64", start=[1, 2], shape=[4, 3])
    assert same(decode(info, np.dtype("f8")), a[1:5, 2:5])
    assert not any(c[0].startswith("peek") for c in s.calls)


class AnsweringStore(kz.ByteStore):
    """A directory store whose range reads answer as ``ranges(value, offset, length)`` and
    ``suffixes(value, n)`` do, as a hand-written store might."""

    def __init__(self, root, ranges, suffixes):
        self.inner = kz.DirectoryStore(root)
        self.ranges, self.suffixes = ranges, suffixes

    async def get(self, key):
        return await self.inner.get(key)

    async def get_range(self, key, offset, length):
        if key.endswith("zarr.json"):
            return await self.inner.get_range(key, offset, length)
        return self.ranges(await self.inner.get(key), offset, length)

    async def get_suffix(self, key, n):
        return self.suffixes(await self.inner.get(key), n)

    def status(self, key):
        return self.inner.status(key)


SHARD_ANSWERS = [
    ("right", "end", right_range, right_suffix, None),
    ("ranges answer the whole shard", "end", whole_value, right_suffix, 'of "a/c/0/0": more than asked'),
    ("the index's suffix answers the whole shard", "end", right_range, whole_value, 'of "a/c/0/0": more than asked'),
    ("inner chunks cut short", "end", lambda v, o, n: v[o:o + n // 2], right_suffix, "past the end of the shard"),
    ("index at the start, right", "start", right_range, right_suffix, None),
    ("index at the start, the whole shard for it", "start", whole_value, right_suffix, 'of "a/c/0/0": more than asked'),
]


@pytest.mark.parametrize("index_location, ranges, suffixes, message", [c[1:] for c in SHARD_ANSWERS],
                         ids=[c[0] for c in SHARD_ANSWERS])
async def test_part_of_a_shard_is_read_from_what_was_asked_or_fails_naming_the_key(
        kt, tmp_path, index_location, ranges, suffixes, message):
    # A store that answers a range with more than asked (the whole value, say) would have
    # the inner chunks taken from the wrong place: wrong values, and no error.
    name = f"zr{next(_names)}"
    a, _ = make(tmp_path, "a", v3("i4", shape=(16, 12), chunks=(8, 6), serializer=ShardingCodec(
        chunk_shape=(4, 3), codecs=[BytesCodec()], index_location=index_location), compressors=None), write_all)
    kz.register_store(name, AnsweringStore(tmp_path, ranges, suffixes))
    try:
        info = await read(kt, name, "a", read="subset", element="int32", start=[1, 2], shape=[4, 3])
    finally:
        kz.unregister_store(name)
    if message is None:
        assert same(decode(info, np.dtype("i4")), a[1:5, 2:5]), info
    else:
        assert info["kind"] == "codec" and info["timed_out"] == "false", info
        assert info["error"].startswith(f'store "{name}": array "a", chunk "a/c/0/0": sharding_indexed: '), info
        assert message in info["error"], info


class ReregisteringStore(kz.ByteStore):
    """A directory store that, on its first chunk read, registers ``replacement`` under its
    own name."""

    def __init__(self, root, name, replacement):
        self.inner = kz.DirectoryStore(root)
        self.name, self.replacement = name, replacement
        self.replaced = False

    async def get(self, key):
        if "/c/" in key and not self.replaced:
            self.replaced = True
            kz.register_store(self.name, self.replacement)
        return await self.inner.get(key)

    async def get_range(self, key, offset, length):
        return await self.inner.get_range(key, offset, length)

    def status(self, key):
        return self.inner.status(key)


async def test_a_request_reads_every_key_from_the_stores_registered_when_it_started(kt, tmp_path):
    # 64 chunks, fetched a few at a time: most are asked for after the name was registered
    # again, over other data. They still come from the store the request started with.
    name = f"zr{next(_names)}"
    for root, first in [(tmp_path / "old", 0), (tmp_path / "new", 1000)]:
        root.mkdir()
        zarr.create_array(str(root / "a"), shape=(256,), chunks=(4,), dtype="i4")[...] = np.arange(first, first + 256)
    kz.register_store(name, ReregisteringStore(tmp_path / "old", name, str(tmp_path / "new")))
    try:
        old = await read(kt, name, "a", read="whole", element="int32")
        assert decode(old, np.dtype("i4")).tolist() == list(range(256)), old
        # A request that starts afterwards reads the new store.
        new = await read(kt, name, "a", read="whole", element="int32")
        assert decode(new, np.dtype("i4")).tolist() == list(range(1000, 1256)), new
    finally:
        kz.unregister_store(name)


# ---- numeric columns ----


@pytest.mark.parametrize("dtype", list(ELEMENTS))
async def test_numeric_columns_load_as_their_variants(kt, store, dtype):
    name, root = store
    a, _ = make(root, "a", v3(dtype, shape=(5, 4), chunks=(2, 3)), write_all)
    info = await read(kt, name, "a", read="numeric")
    variant = ELEMENTS[dtype].capitalize()
    assert info["dtype"] == variant
    assert info["count"] == "20"
    assert same(decode(info, dtype), a[:])


@pytest.mark.parametrize("dtype, message", [
    ("bool", "Unsupported zarr data type for point coordinates: bool"),
    ("f2", "Unsupported zarr data type for point coordinates: float16"),
    ("str", "Unsupported zarr data type for point coordinates: string"),
])
async def test_numeric_columns_refuse_other_types(kt, store, dtype, message):
    name, root = store
    zarr.create_array(str(root / "a"), shape=(3,), dtype=dtype)
    with pytest.raises(kt.TaskPanicError, match=message):
        await read(kt, name, "a", read="numeric")


async def test_numeric_columns_need_a_v3_name(kt, store):
    name, root = store
    zarr.create_array(str(root / "a"), shape=(3,), dtype="M8[ns]", zarr_format=2)
    with pytest.raises(kt.TaskPanicError, match="Array data type must have a V3 name"):
        await read(kt, name, "a", read="numeric")


async def test_numeric_columns_fail_to_open_with_the_readers_error(kt, store):
    name, _ = store
    with pytest.raises(kt.TaskPanicError, match=f'Failed to open array at missing: store "{name}": no Zarr array at "missing"'):
        await read(kt, name, "missing", read="numeric")


FIXED_TEXTS = {"U": ["", "a", "日本", "emoji 🎉", "xyzw", "tab\t"], "S": [b"", b"a", "é".encode(), b"xyzw", b"\0b"]}


@pytest.mark.parametrize("dtype, fmt", [("<U4", 3), ("<U4", 2), (">U4", 2), ("|S4", 2)],
                         ids=["v3 fixed_length_utf32", "v2 <U", "v2 >U", "v2 |S"])
async def test_fixed_width_texts_read_as_text(kt, store, dtype, fmt):
    # NumPy's texts: UTF-32 code units or bytes, NUL-padded to the width; the unwritten
    # chunk at the end reads as the empty fill.
    name, root = store
    words = FIXED_TEXTS[dtype[1]]
    a = zarr.create_array(str(root / "t"), shape=(len(words) + 2,), chunks=(2,), dtype=dtype, zarr_format=fmt)
    a[: len(words)] = np.array(words, dtype=dtype)
    expected = [w.decode() if isinstance(w, bytes) else w for w in a[:].tolist()]
    assert expected[-2:] == ["", ""]
    got = await read(kt, name, "t", read="whole", element="text")
    assert "error" not in got, got
    assert json.loads(got["values"]) == expected
    sub = await read(kt, name, "t", read="range", element="text", begin=1, end=4)
    assert json.loads(sub["values"]) == expected[1:4]


async def test_fixed_width_text_that_is_no_text_fails_naming_the_key(kt, store):
    name, root = store
    a = zarr.create_array(str(root / "t"), shape=(2,), chunks=(2,), dtype="<U1", zarr_format=2, compressors=None)
    a[:] = ["a", "b"]
    (root / "t" / "0").write_bytes(b"a\0\0\0\0\xd8\0\0")  # a surrogate code unit
    got = await read(kt, name, "t", read="whole", element="text")
    assert got["kind"] == "utf8", got
    assert got["error"].endswith('chunk "t/0": bytes: item 1 holds 0xd800, which is no Unicode character'), got


@pytest.mark.parametrize("fill, expected", [(0.0, 0), (-7.0, -7), (2.0**40, 2**40)])
async def test_v2_integer_fill_written_as_a_float_opens_as_that_integer(kt, store, fill, expected):
    name, root = store
    make(root, "a", v2("<i8", shape=(6,), chunks=(2,)), write_corner)
    patch_json(root / "a" / ".zarray", fill_value=fill)
    got = decode(await read(kt, name, "a", read="whole", element="int64"), np.dtype("<i8"))
    assert got[2:].tolist() == [expected] * 4


DEEP_METADATA = """
import asyncio, json, os, sys
from kelvo_bound import _internal as k, zarr as kz
root = sys.argv[1]
os.makedirs(os.path.join(root, "x"))
deep = "[" * 100000 + "]" * 100000
with open(os.path.join(root, "x", "zarr.json"), "w") as f:
    f.write('{"zarr_format": 3, "node_type": "array", "attributes": {"a": ' + deep + '}}')
kz.register_store("s", root)
layer = {"layer_type": "ZarrPointLayer", "layer_params": {"x_key": "x", "y_key": "x", "color_key": "x"}}

async def main():
    return await k.render_py(stores={"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
                             format="Vector", plot_type="LayeredPlot", plot_params={"layers": [layer]})

try:
    asyncio.run(main())
except Exception as e:
    print(e)
"""


def test_metadata_nested_past_the_limit_fails_naming_the_file(tmp_path):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", DEEP_METADATA, str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert '"x/zarr.json": recursion limit exceeded: values may nest at most 128 levels deep' in done.stdout, done.stdout


# ---- sizes that stored bytes claim ----

SIZES = r"""
import asyncio, json, os, sys
from kelvo_bound import _internal as k, zarr as kz

root, case = sys.argv[1], sys.argv[2]
GIB = 1 << 30
BYTES = {"name": "bytes", "configuration": {"endian": "little"}}
SHARDS = {"name": "sharding_indexed", "configuration": {"chunk_shape": [1], "codecs": [BYTES],
                                                         "index_codecs": [BYTES, {"name": "crc32c"}]}}


def write(key, data, size=None):
    path = os.path.join(root, key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
        if size is not None:
            f.truncate(size)  # sparse: nothing of it is stored


def array(shape, chunks, codecs):
    return json.dumps({"zarr_format": 3, "node_type": "array", "shape": shape, "data_type": "uint8",
                       "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": chunks}},
                       "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
                       "fill_value": 0, "codecs": codecs}).encode()


def le32(v):
    return v.to_bytes(4, "little")


# Chunks of 1 GiB, of which the array holds one element each, stored in a few bytes whose
# header claims all of it.
CLAIMS = {
    "lz4 header": ({"name": "numcodecs.lz4"}, le32(GIB) + bytes(17)),
    "zstd frame": ({"name": "zstd"}, bytes([0x28, 0xb5, 0x2f, 0xfd, 0xa0]) + le32(GIB) + bytes([85, 0, 0]) + bytes(10)),
    "blosc header": ({"name": "blosc"}, bytes([2, 1, 0x21, 1]) + le32(GIB) + le32(GIB) + le32(21) + bytes(5)),
}
store = root
if case.startswith("zarr.json"):
    write("a/zarr.json", b"", 3 * GIB)
    if case.endswith("zarr-python"):
        import zarr
        store = zarr.storage.LocalStore(root)
elif case == ".zattrs":
    write("a/.zarray", json.dumps({"zarr_format": 2, "shape": [1], "chunks": [1], "dtype": "|u1", "compressor": None,
                                   "fill_value": 0, "order": "C", "filters": None}).encode())
    write("a/.zattrs", b"", 3 * GIB)
elif case in CLAIMS:
    codec, chunk = CLAIMS[case]
    write("a/zarr.json", array([8, 1], [1, GIB], [BYTES, codec]))
    for i in range(8):
        write(f"a/c/{i}/0", chunk)
elif case == "absent shard":
    write("a/zarr.json", array([1 << 24], [1 << 24], [SHARDS]))
elif case == "short shard":
    write("a/zarr.json", array([1 << 22], [1 << 22], [SHARDS]))
    write("a/c/0", bytes(64))
kz.register_store("s", store)
layer = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "data_key": "a", "num_bins": 4}}


async def main():
    return await k.render_py(width=200, height=100, format="Vector", cache_enabled=False,
                             stores={"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
                             plot_type="LayeredPlot", plot_params={"layers": [layer]})


try:
    asyncio.run(main())
    error = None
except Exception as e:
    error = str(e)
# The peak of this process's own memory: ru_maxrss would count the forking parent's too.
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
print(json.dumps({"error": error, "peak": peak}))
"""

SIZE_CASES = [
    # A 3 GiB metadata document is refused after at most 64 MiB and a byte are read.
    ("zarr.json", '"a/zarr.json": the document is larger than the 67108864 bytes a metadata document may have'),
    ("zarr.json through zarr-python", '"a/zarr.json": the document is larger than the 67108864 bytes'),
    (".zattrs", '"a/.zattrs": the document is larger than the 67108864 bytes'),
    # Eight chunks of 21 bytes claiming 1 GiB each allocate nothing of that size.
    ("lz4 header", "lz4: the header gives 1073741824 decoded bytes, more than a block of 17 bytes can hold"),
    ("zstd frame", "zstd: the frame declares 1073741824 decoded bytes, more than its blocks can hold (131072)"),
    ("blosc header", "blosc: the header gives 1073741824 decoded bytes, more than 5 stored bytes can hold"),
    # 2^24 inner chunks of one element in a shard never written: the fill value at once.
    ("absent shard", None),
    # 2^22 inner chunks and a shard of 64 bytes: refused from its size.
    ("short shard", "sharding_indexed: the shard holds 64 bytes, too few for its index of 67108868"),
]


@pytest.mark.parametrize("case, message", SIZE_CASES, ids=[c[0] for c in SIZE_CASES])
def test_what_a_read_costs_follows_the_stored_bytes_not_the_sizes_they_claim(tmp_path, case, message):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", SIZES, str(tmp_path), case], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.splitlines()[-1])
    if message is None:
        assert result["error"] is None, result
    else:
        assert message in (result["error"] or ""), result
    # A process that renders a small plot; every one of these cost gigabytes.
    assert result["peak"] < 600 << 20, result
