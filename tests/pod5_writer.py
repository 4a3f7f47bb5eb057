"""Writes POD5 files for tests, benchmarks and the demo.

Everything a reader has to cope with can be produced here: VBZ or plain
signal, several record batches per table, reads spread over several signal
rows (also out of table order), 16-bit (versions 3 to 5) and 32-bit (version
6) channel columns, ``start`` instead of ``start_sample``, missing or
mistyped columns, several run-info records, extension-type field metadata on
the identifier and signal columns, the legacy 4-byte IPC message prefix, and
tables as other Arrow writers lay them out: compressed record-batch bodies
(LZ4 frame or zstd), a second Arrow implementation (arro3), and zero-copy
slices whose buffers run past their rows or whose signal offsets do not
start at 0.

Python use::

    from pod5_writer import Read, RunInfo, write_pod5
    info = write_pod5(path, [Read(signal=np.arange(10, dtype=np.int16))])

Command line (for the C++ tests)::

    python tests/pod5_writer.py fixture <name> <out.pod5>
    python tests/pod5_writer.py fixtures          # lists the names
    python tests/pod5_writer.py table <name> {reads,signal,run_info} <out.arrow>

``fixture`` writes the POD5 file plus two files of expected values next to it:
``<out.pod5>.json`` (everything, for Python) and ``<out.pod5>.expected``, a
line format that needs no JSON parser::

    read <uuid> <channel> <start_sample> <num_samples> <calibration_offset> <calibration_scale> <end_reason_code> <run_info_key> <pore_type>
    rows <global signal-row indices...>
    samples <int16 samples...>

one ``read``/``rows``/``samples`` triple per read, in reads-table order, then one
line per run-info record::

    run_info <acquisition_id> <flow_cell_id> <sample_rate> <adc_min> <adc_max> <acquisition_start_time_ms>

``table`` writes the fixture's embedded Arrow IPC table on its own (plus the
fixture's ``.expected`` next to it), for tests of the table readers alone.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import io
import json
import struct
import sys
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence

import flatbuffers
import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import zstandard

SIGNATURE = b"\x8bPOD\r\n\x1a\n"
FOOTER_MAGIC = b"FOOTER\x00\x00"
# Any fixed 16 bytes: the reader never inspects the markers between sections.
SECTION_MARKER = uuid.UUID("5b2f8c3e-6d1a-4f7e-9a44-0c1d2e3f4a5b").bytes

# On-disk codes of the footer's content_type field.
READS_TABLE, SIGNAL_TABLE, READ_ID_INDEX, OTHER_INDEX, RUN_INFO_TABLE = range(5)

END_REASONS = (
    "unknown",
    "mux_change",
    "unblock_mux_change",
    "data_service_unblock_mux_change",
    "signal_positive",
    "signal_negative",
    "api_request",
    "device_data_error",
    "analysis_config_change",
    "paused",
)

# Field metadata that marks a column as an Arrow extension type. The reader does
# not know these extensions, so it must read the columns as their storage type.
UUID_EXTENSION = {b"ARROW:extension:name": b"orvalune.uuid", b"ARROW:extension:metadata": b""}
VBZ_EXTENSION = {b"ARROW:extension:name": b"orvalune.vbz", b"ARROW:extension:metadata": b""}


# --------------------------------------------------------------------------- records


@dataclass
class RunInfo:
    acquisition_id: str = "acq-0"
    acquisition_start_time_ms: int = 1_700_000_000_000
    adc_max: int = 4095
    adc_min: int = -4096
    context_tags: dict = field(default_factory=lambda: {"sample_frequency": "5000"})
    experiment_name: str = "experiment"
    flow_cell_id: str = "FC0001"
    flow_cell_product_code: str = "FLO-TEST"
    protocol_name: str = "protocol"
    protocol_run_id: str = "run-0"
    protocol_start_time_ms: int = 1_699_999_999_000
    sample_id: str = "sample"
    sample_rate: int = 5000
    sequencing_kit: str = "kit"
    sequencer_position: str = "X1"
    sequencer_position_type: str = "bench"
    software: str = "acquisition software"
    system_name: str = "host"
    system_type: str = "linux"
    tracking_id: dict = field(default_factory=lambda: {"run_id": "run-0"})


@dataclass
class Read:
    signal: np.ndarray
    read_id: uuid.UUID = field(default_factory=uuid.uuid4)
    read_number: int = 0
    start_sample: int = 0
    channel: int = 1
    well: int = 1
    pore_type: str = "pore_a"
    calibration_offset: float = 0.0
    calibration_scale: float = 1.0
    median_before: float = 200.0
    end_reason: str = "signal_positive"
    end_reason_forced: bool = False
    run_info: str = "acq-0"  # acquisition id of its run-info record
    num_minknow_events: int = 0
    tracked_scaling_scale: float = 1.0
    tracked_scaling_shift: float = 0.0
    predicted_scaling_scale: float = 1.0
    predicted_scaling_shift: float = 0.0
    num_reads_since_mux_change: int = 0
    time_since_mux_change: float = 0.0
    num_samples: int | None = None  # None: the signal's length
    open_pore_level: float = 0.0
    expected_open_pore_level: float = 0.0
    selected_read_level: float = 0.0

    def __post_init__(self):
        self.signal = np.ascontiguousarray(self.signal, dtype=np.int16)
        if not isinstance(self.read_id, uuid.UUID):
            self.read_id = uuid.UUID(bytes=bytes(self.read_id)) if len(self.read_id) == 16 else uuid.UUID(self.read_id)
        if self.num_samples is None:
            self.num_samples = int(self.signal.size)


@dataclass
class WrittenFile:
    """What write_pod5 put into the file."""

    path: Path
    file_identifier: uuid.UUID
    reads: list  # Read records in reads-table order
    signal_rows: list  # per read, its global signal-row indices in column order
    signal_row_count: int
    signal_batch_rows: list
    reads_batch_rows: list
    run_infos: list
    embedded: dict  # content type code -> (offset, length) of the first such table


# --------------------------------------------------------------------------- VBZ


def svb16_encode(samples: np.ndarray) -> bytes:
    """Zigzag-delta SVB16 stream of int16 samples: key bits, then 1 or 2 data bytes per value."""
    x = np.ascontiguousarray(samples, dtype=np.int16).view(np.uint16)
    n = x.size
    deltas = np.empty(n, dtype=np.uint16)
    if n:
        deltas[0] = x[0]
        np.subtract(x[1:], x[:-1], out=deltas[1:])  # wraps in 16 bits
    d = deltas.view(np.int16)
    zigzag = ((d << 1) ^ (d >> 15)).view(np.uint16)
    wide = zigzag > 0xFF
    keys = np.packbits(wide, bitorder="little")
    widths = 1 + wide.astype(np.int64)
    starts = np.cumsum(widths) - widths
    data = np.zeros(int(widths.sum()), dtype=np.uint8)
    data[starts] = (zigzag & 0xFF).astype(np.uint8)
    data[starts[wide] + 1] = (zigzag[wide] >> 8).astype(np.uint8)
    return keys.tobytes() + data.tobytes()


@functools.lru_cache(maxsize=None)
def _compressor(level: int, content_size: bool) -> zstandard.ZstdCompressor:
    return zstandard.ZstdCompressor(level=level, write_content_size=content_size)


def vbz_compress(samples: np.ndarray, *, level: int = 1, content_size: bool = True) -> bytes:
    """One zstd frame around the SVB16 stream; content_size=False leaves the frame's size undeclared."""
    return _compressor(level, content_size).compress(svb16_encode(samples))


# --------------------------------------------------------------------------- Arrow tables


def _field(name, type_, metadata=None):
    return pa.field(name, type_, metadata=metadata)


def _dictionary(values: Sequence[str], dictionary: Sequence[str]) -> pa.DictionaryArray:
    index = {v: i for i, v in enumerate(dictionary)}
    keys = pa.array([index[v] for v in values], type=pa.int16())
    return pa.DictionaryArray.from_arrays(keys, pa.array(list(dictionary), type=pa.string()))


def _ordered_unique(values: Iterable[str]) -> list:
    return list(dict.fromkeys(values))


IPC_WRITERS = ("pyarrow", "arro3", "offset-slices")


def _ipc_file(table: pa.Table, batch_rows: int | None, legacy: bool, writer: str = "pyarrow",
              compression: str | None = None) -> bytes:
    """Arrow IPC file bytes with record batches of at most batch_rows rows.

    The batches are zero-copy slices of the table. writer "pyarrow" or "arro3" (an independent
    Arrow implementation, which ignores `legacy`); compression None, "lz4" or "zstd" compresses
    the record-batch bodies. "offset-slices" is for signal tables only; see _offset_slices.
    """
    batches = table.to_batches(max_chunksize=batch_rows) if batch_rows else table.to_batches()
    if writer == "arro3":
        import arro3.io  # only tests of other writers need it

        out = io.BytesIO()
        arro3.io.write_ipc(pa.Table.from_batches(batches, schema=table.schema), out, compression=compression)
        return out.getvalue()
    if writer == "offset-slices":
        assert compression is None and not legacy, "offset-slices writes plain modern IPC"
        return _offset_slices(table, batches)
    assert writer == "pyarrow", writer
    sink = pa.BufferOutputStream()
    options = ipc.IpcWriteOptions(use_legacy_format=legacy, compression=compression)
    with ipc.new_file(sink, table.schema, options=options) as writer_:
        for batch in batches:
            writer_.write_batch(batch)
    return sink.getvalue().to_pybytes()


def _fb_field(buf, table: int, k: int):
    """Position of field k of the FlatBuffers table at `table`, or None when it is absent."""
    vtable = table - struct.unpack_from("<i", buf, table)[0]
    if 4 + 2 * k + 2 > struct.unpack_from("<H", buf, vtable)[0]:
        return None
    entry = struct.unpack_from("<H", buf, vtable + 4 + 2 * k)[0]
    return table + entry if entry else None


def _fb_deref(buf, pos: int) -> int:
    return pos + struct.unpack_from("<I", buf, pos)[0]


def batch_headers(data):
    """For each record batch of an Arrow IPC file (message with continuation marker), in footer
    order: the position of its length field and the positions of its field nodes and buffers,
    each a pair of int64 (length and null count; offset and length)."""
    n = len(data)
    footer = bytes(data[n - 10 - struct.unpack_from("<i", data, n - 10)[0]: n - 10])
    blocks = _fb_deref(footer, _fb_field(footer, _fb_deref(footer, 0), 3))
    for i in range(struct.unpack_from("<I", footer, blocks)[0]):
        meta = struct.unpack_from("<q", footer, blocks + 4 + 24 * i)[0] + 8  # after marker and length
        batch = _fb_deref(data, _fb_field(data, _fb_deref(data, meta), 2))
        pairs = []
        for field in (1, 2):
            vector = _fb_deref(data, _fb_field(data, batch, field))
            pairs.append([vector + 4 + 16 * k for k in range(struct.unpack_from("<I", data, vector)[0])])
        yield _fb_field(data, batch, 0), pairs[0], pairs[1]


# Rows put in front of every batch and then cut off again by _offset_slices.
_LEADING_ROWS = 2


def _offset_slices(table: pa.Table, batches) -> bytes:
    """A signal table whose batches look like zero-copy slices that do not start at row 0.

    pyarrow writes every batch with _LEADING_ROWS extra rows in front; then each batch's header is
    rewritten so that its read_id, signal offsets and samples buffers start past those rows. The
    signal data buffer keeps the extra rows' bytes, so the offsets of the first real row are not
    0, as in a slice written without rebasing its offsets. pyarrow reads the result back as
    `table`, which is checked here.
    """
    raw = pa.types.is_large_list(table.schema.field("signal").type)
    lead_signal = [np.array([5, 6, 7], np.int16)] * _LEADING_ROWS
    lead = pa.Table.from_arrays([
        pa.array([b"\xee" * 16] * _LEADING_ROWS, type=pa.binary(16)),
        (pa.array([s.tolist() for s in lead_signal], type=pa.large_list(pa.int16())) if raw
         else pa.array([vbz_compress(s) for s in lead_signal], type=pa.large_binary())),
        pa.array([3] * _LEADING_ROWS, type=pa.uint32())], schema=table.schema)
    sink = pa.BufferOutputStream()
    with ipc.new_file(sink, table.schema) as writer:
        for batch in batches:
            writer.write_table(pa.concat_tables([lead, pa.Table.from_batches([batch])]).combine_chunks())
    data = bytearray(sink.getvalue().to_pybytes())

    # Buffers of (read_id values, signal offsets, samples values) and the bytes a row takes in each.
    shifted = {1: 16, 3: 8, 7 if raw else 6: 4}
    validity = (0, 2, 6) if raw else (0, 2, 5)
    for length_at, nodes, buffers in batch_headers(data):
        struct.pack_into("<q", data, length_at, struct.unpack_from("<q", data, length_at)[0] - _LEADING_ROWS)
        for k, at in enumerate(nodes):
            if not (raw and k == 2):  # the child values keep every sample
                struct.pack_into("<q", data, at, struct.unpack_from("<q", data, at)[0] - _LEADING_ROWS)
        for k, at in enumerate(buffers):
            offset, length = struct.unpack_from("<qq", data, at)
            if k in shifted:
                cut = _LEADING_ROWS * shifted[k]
                struct.pack_into("<qq", data, at, offset + cut, length - cut)
            elif k in validity:
                assert length == 0, "validity bitmaps cannot be cut by whole bytes"
    out = bytes(data)
    assert ipc.open_file(pa.BufferReader(out)).read_all().equals(table)
    return out


def _batch_row_counts(total: int, batch_rows: int | None) -> list:
    if total == 0:
        return []
    if not batch_rows:
        return [total]
    return [min(batch_rows, total - s) for s in range(0, total, batch_rows)]


def _split_signal(reads: Sequence[Read], chunk: int | None):
    """Signal rows (read index, samples) in read order, each read cut into chunks of at most `chunk`."""
    rows = []
    for i, r in enumerate(reads):
        n = r.signal.size
        step = chunk if chunk else max(n, 1)
        if n == 0:
            continue
        for s in range(0, n, step):
            rows.append((i, r.signal[s : s + step]))
    return rows


def signal_table(reads, rows, *, vbz, extension_metadata, content_size=True):
    uuid_meta = UUID_EXTENSION if extension_metadata else None
    ids = pa.array([reads[i].read_id.bytes for i, _ in rows], type=pa.binary(16))
    if vbz:
        signal = pa.array([vbz_compress(s, content_size=content_size) for _, s in rows], type=pa.large_binary())
        signal_field = _field("signal", pa.large_binary(), VBZ_EXTENSION if extension_metadata else None)
    else:
        sizes = np.array([s.size for _, s in rows], dtype=np.int64)
        offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        values = np.concatenate([s for _, s in rows]) if rows else np.empty(0, np.int16)
        signal = pa.LargeListArray.from_arrays(pa.array(offsets), pa.array(values, type=pa.int16()))
        signal_field = _field("signal", pa.large_list(pa.int16()))
    samples = pa.array([s.size for _, s in rows], type=pa.uint32())
    schema = pa.schema([_field("read_id", pa.binary(16), uuid_meta), signal_field, _field("samples", pa.uint32())])
    return pa.Table.from_arrays([ids, signal, samples], schema=schema)


def reads_table(reads, signal_rows, run_infos, *, version, start_column, open_pore_column,
                omit_columns, column_types, extension_metadata):
    n = len(reads)
    col = lambda attr: [getattr(r, attr) for r in reads]  # noqa: E731
    pore_dict = _ordered_unique(col("pore_type"))
    end_dict = list(END_REASONS) + [e for e in _ordered_unique(col("end_reason")) if e not in END_REASONS]
    run_dict = [ri.acquisition_id for ri in run_infos] + [
        a for a in _ordered_unique(col("run_info")) if a not in {ri.acquisition_id for ri in run_infos}
    ]
    channel_type = pa.uint32() if version >= 6 else pa.uint16()
    uuid_meta = UUID_EXTENSION if extension_metadata else None
    columns = [
        ("read_id", pa.array([r.read_id.bytes for r in reads], type=pa.binary(16)), uuid_meta),
        ("signal", pa.array(signal_rows, type=pa.list_(pa.uint64())), None),
        ("read_number", pa.array(col("read_number"), type=pa.uint32()), None),
        (start_column, pa.array(col("start_sample"), type=pa.uint64()), None),
        ("median_before", pa.array(col("median_before"), type=pa.float32()), None),
        ("num_minknow_events", pa.array(col("num_minknow_events"), type=pa.uint64()), None),
        ("tracked_scaling_scale", pa.array(col("tracked_scaling_scale"), type=pa.float32()), None),
        ("tracked_scaling_shift", pa.array(col("tracked_scaling_shift"), type=pa.float32()), None),
        ("predicted_scaling_scale", pa.array(col("predicted_scaling_scale"), type=pa.float32()), None),
        ("predicted_scaling_shift", pa.array(col("predicted_scaling_shift"), type=pa.float32()), None),
        ("num_reads_since_mux_change", pa.array(col("num_reads_since_mux_change"), type=pa.uint32()), None),
        ("time_since_mux_change", pa.array(col("time_since_mux_change"), type=pa.float32()), None),
        ("num_samples", pa.array(col("num_samples"), type=pa.uint64()), None),
        ("channel", pa.array(col("channel"), type=channel_type), None),
        ("well", pa.array(col("well"), type=pa.uint8()), None),
        ("pore_type", _dictionary(col("pore_type"), pore_dict), None),
        ("calibration_offset", pa.array(col("calibration_offset"), type=pa.float32()), None),
        ("calibration_scale", pa.array(col("calibration_scale"), type=pa.float32()), None),
        ("end_reason", _dictionary(col("end_reason"), end_dict), None),
        ("end_reason_forced", pa.array(col("end_reason_forced"), type=pa.bool_()), None),
        ("run_info", _dictionary(col("run_info"), run_dict), None),
        (open_pore_column, pa.array(col("open_pore_level"), type=pa.float32()), None),
        ("expected_open_pore_level", pa.array(col("expected_open_pore_level"), type=pa.float32()), None),
        ("selected_read_level", pa.array(col("selected_read_level"), type=pa.float32()), None),
    ]
    return _assemble(columns, n, omit_columns, column_types)


def run_info_table(run_infos, *, omit_columns, column_types):
    col = lambda attr: [getattr(r, attr) for r in run_infos]  # noqa: E731
    ts = pa.timestamp("ms", tz="UTC")
    text = lambda attr: (attr, pa.array(col(attr), type=pa.string()), None)  # noqa: E731
    string_map = pa.map_(pa.string(), pa.string())
    columns = [
        text("acquisition_id"),
        ("acquisition_start_time", pa.array(col("acquisition_start_time_ms"), type=ts), None),
        ("adc_max", pa.array(col("adc_max"), type=pa.int16()), None),
        ("adc_min", pa.array(col("adc_min"), type=pa.int16()), None),
        ("context_tags", pa.array([list(d.items()) for d in col("context_tags")], type=string_map), None),
        text("experiment_name"),
        text("flow_cell_id"),
        text("flow_cell_product_code"),
        text("protocol_name"),
        text("protocol_run_id"),
        ("protocol_start_time", pa.array(col("protocol_start_time_ms"), type=ts), None),
        text("sample_id"),
        ("sample_rate", pa.array(col("sample_rate"), type=pa.uint16()), None),
        text("sequencing_kit"),
        text("sequencer_position"),
        text("sequencer_position_type"),
        text("software"),
        text("system_name"),
        text("system_type"),
        ("tracking_id", pa.array([list(d.items()) for d in col("tracking_id")], type=string_map), None),
    ]
    return _assemble(columns, len(run_infos), omit_columns, column_types)


def _assemble(columns, n, omit_columns, column_types):
    """Table from (name, array, field metadata), dropping and re-typing columns as asked."""
    fields, arrays = [], []
    for name, array, meta in columns:
        if name in omit_columns:
            continue
        if name in column_types:
            array = _retype(array, column_types[name])
        fields.append(_field(name, array.type, meta))
        arrays.append(array)
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


def _retype(array: pa.Array, type_: pa.DataType) -> pa.Array:
    """The column under another Arrow type, for tests of the reader's type checks."""
    if pa.types.is_dictionary(array.type) and pa.types.is_dictionary(type_):
        keys = array.indices.cast(type_.index_type)
        return pa.DictionaryArray.from_arrays(keys, array.dictionary.cast(type_.value_type))
    if pa.types.is_dictionary(array.type):
        array = array.dictionary.take(array.indices)
    try:
        return array.cast(type_, safe=False)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        # No cast exists (e.g. map -> string): a column of zeros or empty texts of that type,
        # or of nulls where the type has no such value.
        nulls = pa.nulls(len(array), type=type_)
        zero = _zero(type_)
        return nulls if zero is None else nulls.fill_null(zero)


def _zero(type_):
    if pa.types.is_integer(type_) or pa.types.is_floating(type_):
        return pa.scalar(0, type=type_)
    if pa.types.is_string(type_):
        return pa.scalar("", type=type_)
    return None


# --------------------------------------------------------------------------- container


def footer_flatbuffer(file_identifier: str, software: str, pod5_version: str, contents) -> bytes:
    """The footer table: file_identifier, software, pod5_version, contents [EmbeddedFile].

    contents holds (offset, length, format, content_type) tuples. Every scalar is written
    even when it equals its default, so the vtables always have all four entries.
    """
    b = flatbuffers.Builder(256)
    b.ForceDefaults(True)
    tables = []
    for offset, length, fmt, content_type in contents:
        b.StartObject(4)
        b.PrependInt64Slot(0, offset, 0)
        b.PrependInt64Slot(1, length, 0)
        b.PrependInt16Slot(2, fmt, 0)
        b.PrependInt16Slot(3, content_type, 0)
        tables.append(b.EndObject())
    b.StartVector(4, len(tables), 4)
    for t in reversed(tables):
        b.PrependUOffsetTRelative(t)
    vector = b.EndVector()
    ident, soft, ver = (b.CreateString(s) for s in (file_identifier, software, pod5_version))
    b.StartObject(4)
    b.PrependUOffsetTRelativeSlot(0, ident, 0)
    b.PrependUOffsetTRelativeSlot(1, soft, 0)
    b.PrependUOffsetTRelativeSlot(2, ver, 0)
    b.PrependUOffsetTRelativeSlot(3, vector, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


def _pad8(buf: bytearray) -> None:
    buf += b"\x00" * (-len(buf) % 8)


def build_container(tables, *, file_identifier: str, software: str = "orvalune test writer",
                    pod5_version: str = "0.3.10", footer_order=None, extra_contents=()):
    """POD5 bytes holding the given (content_type, ipc_bytes) tables.

    Each embedded file starts 8-aligned after a section marker. footer_order lists
    indices into tables for the order of the footer's contents (default: file order);
    extra_contents are raw (offset, length, format, content_type) entries appended
    to the footer, for tests of damaged footers. Returns (bytes, [(offset, length)]).
    """
    out = bytearray(SIGNATURE)
    out += SECTION_MARKER
    placed = []
    for _, data in tables:
        _pad8(out)
        placed.append((len(out), len(data)))
        out += data
        _pad8(out)
        out += SECTION_MARKER
    order = range(len(tables)) if footer_order is None else footer_order
    contents = [(placed[i][0], placed[i][1], 0, tables[i][0]) for i in order] + list(extra_contents)
    footer = footer_flatbuffer(file_identifier, software, pod5_version, contents)
    out += FOOTER_MAGIC
    out += footer
    out += struct.pack("<q", len(footer))
    out += SECTION_MARKER
    out += SIGNATURE
    return bytes(out), placed


# --------------------------------------------------------------------------- the file


def write_pod5(path, reads: Sequence[Read], *, run_infos: Sequence[RunInfo] | None = None,
               vbz: bool = True, batch_rows: int | None = None, signal_batch_rows: int | None = None,
               signal_chunk: int | None = None, shuffle_signal_rows: bool = False, seed: int = 0,
               version: int = 6, start_column: str = "start_sample",
               open_pore_column: str = "predicted_scaling_open_pore_level",
               omit_columns: Iterable[str] = (), column_types: dict | None = None,
               run_info_omit_columns: Iterable[str] = (), run_info_column_types: dict | None = None,
               extension_metadata: bool = True, legacy_ipc: bool = False, content_size: bool = True,
               file_identifier: uuid.UUID | str | None = None, table_order=("signal", "run_info", "reads"),
               include_run_info: bool = True, ipc_writer: str = "pyarrow",
               ipc_compression: str | None = None) -> WrittenFile:
    """Write reads into a POD5 file at path and return what was written.

    batch_rows / signal_batch_rows: rows per record batch of the reads / signal table
    (None: one batch). signal_chunk: samples per signal row (None: one row per read).
    shuffle_signal_rows: store the signal rows in a seeded random order, so a read's rows
    are not consecutive and not ascending. version < 6 writes a 16-bit channel column.
    omit_columns / column_types: drop or re-type reads-table columns (run_info_* likewise).
    content_size=False writes VBZ frames without a declared content size.
    table_order: order of the embedded tables in the file and in the footer.
    file_identifier: written as its text; any text is accepted, for tests of bad identifiers.
    ipc_writer / ipc_compression: the Arrow writer of the embedded tables and their body
    compression (see _ipc_file); "offset-slices" lays out the signal table so, the other tables
    are written by pyarrow.
    """
    path = Path(path)
    reads = list(reads)
    run_infos = list(run_infos) if run_infos is not None else [RunInfo()]
    # Seeded, so a fixture is byte-for-byte reproducible; distinct seeds give distinct files.
    file_identifier = file_identifier or uuid.UUID(bytes=np.random.default_rng([seed, 1]).bytes(16))

    rows = _split_signal(reads, signal_chunk)
    order = np.arange(len(rows))
    if shuffle_signal_rows:
        order = np.random.default_rng(seed).permutation(len(rows))
    stored = [rows[i] for i in order]  # row k of the table holds rows[order[k]]
    position = np.empty(len(rows), dtype=np.int64)
    position[order] = np.arange(len(rows))
    signal_rows = [[] for _ in reads]
    for k, (read_index, _) in enumerate(rows):
        signal_rows[read_index].append(int(position[k]))

    assert ipc_writer in IPC_WRITERS, ipc_writer
    table_writer = dict(writer=ipc_writer, compression=ipc_compression)
    other_writer = table_writer if ipc_writer != "offset-slices" else {}
    ipc_signal = _ipc_file(signal_table(reads, stored, vbz=vbz, extension_metadata=extension_metadata,
                                        content_size=content_size), signal_batch_rows, legacy_ipc, **table_writer)
    ipc_reads = _ipc_file(reads_table(reads, signal_rows, run_infos, version=version, start_column=start_column,
                                      open_pore_column=open_pore_column, omit_columns=set(omit_columns),
                                      column_types=column_types or {}, extension_metadata=extension_metadata),
                          batch_rows, legacy_ipc, **other_writer)
    ipc_run_info = _ipc_file(run_info_table(run_infos, omit_columns=set(run_info_omit_columns),
                                            column_types=run_info_column_types or {}), None, legacy_ipc,
                             **other_writer)

    by_name = {"signal": (SIGNAL_TABLE, ipc_signal), "reads": (READS_TABLE, ipc_reads),
               "run_info": (RUN_INFO_TABLE, ipc_run_info)}
    tables = [by_name[name] for name in table_order if include_run_info or name != "run_info"]
    data, placed = build_container(tables, file_identifier=str(file_identifier))
    path.write_bytes(data)

    embedded = {}
    for (content_type, _), where in zip(tables, placed):
        embedded.setdefault(content_type, where)
    return WrittenFile(path=path, file_identifier=file_identifier, reads=reads, signal_rows=signal_rows,
                       signal_row_count=len(rows), signal_batch_rows=_batch_row_counts(len(rows), signal_batch_rows),
                       reads_batch_rows=_batch_row_counts(len(reads), batch_rows), run_infos=run_infos,
                       embedded=embedded)


# --------------------------------------------------------------------------- seeded reads


def random_reads(n: int, *, seed: int = 0, min_len: int = 50, max_len: int = 400, run_info_ids=("acq-0",),
                 pore_types=("pore_a", "pore_b")) -> list:
    """n reads with random-walk signals (including large jumps that need 2-byte codes)."""
    rng = np.random.default_rng(seed)
    reads = []
    for i in range(n):
        length = int(rng.integers(min_len, max_len + 1))
        steps = rng.integers(-20, 21, size=length)
        jumps = rng.random(length) < 0.05
        steps[jumps] = rng.integers(-3000, 3001, size=int(jumps.sum()))
        signal = (np.cumsum(steps) + 500).astype(np.int16)  # int16 wraps as stored samples do
        reads.append(Read(
            signal=signal,
            read_id=uuid.UUID(bytes=rng.bytes(16)),
            read_number=i,
            start_sample=int(rng.integers(0, 10**9)),
            channel=int(rng.integers(1, 3000)),
            well=int(rng.integers(1, 5)),
            pore_type=pore_types[i % len(pore_types)],
            calibration_offset=float(np.float32(rng.normal(-250, 10))),
            calibration_scale=float(np.float32(rng.uniform(0.1, 0.2))),
            median_before=float(np.float32(rng.uniform(150, 250))),
            end_reason=END_REASONS[i % len(END_REASONS)],
            end_reason_forced=bool(i % 3 == 0),
            run_info=run_info_ids[i % len(run_info_ids)],
            num_minknow_events=int(rng.integers(0, 10000)),
            tracked_scaling_scale=float(np.float32(rng.uniform(0.5, 2))),
            tracked_scaling_shift=float(np.float32(rng.normal())),
            predicted_scaling_scale=float(np.float32(rng.uniform(0.5, 2))),
            predicted_scaling_shift=float(np.float32(rng.normal())),
            num_reads_since_mux_change=int(rng.integers(0, 100)),
            time_since_mux_change=float(np.float32(rng.uniform(0, 100))),
            open_pore_level=float(np.float32(rng.uniform(200, 300))),
            expected_open_pore_level=float(np.float32(rng.uniform(200, 300))),
            selected_read_level=float(np.float32(rng.uniform(50, 100))),
        ))
    return reads


# --------------------------------------------------------------------------- named fixtures

# name -> (read count, seed, write_pod5 keyword arguments)
FIXTURES = {
    "basic": (5, 1, {}),
    "raw": (5, 2, {"vbz": False}),
    "multi_batch": (23, 3, {"batch_rows": 5, "signal_batch_rows": 4, "signal_chunk": 64}),
    "scattered": (12, 4, {"signal_chunk": 50, "shuffle_signal_rows": True, "signal_batch_rows": 7}),
    "raw_scattered": (12, 5, {"vbz": False, "signal_chunk": 50, "shuffle_signal_rows": True,
                               "signal_batch_rows": 7}),
    "v3": (6, 6, {"version": 3, "start_column": "start", "open_pore_column": "open_pore_level",
                  "omit_columns": ["tracked_scaling_scale", "tracked_scaling_shift", "predicted_scaling_scale",
                                   "predicted_scaling_shift", "num_reads_since_mux_change",
                                   "time_since_mux_change", "expected_open_pore_level", "selected_read_level"]}),
    "legacy_ipc": (8, 7, {"legacy_ipc": True, "batch_rows": 3, "signal_batch_rows": 3, "signal_chunk": 100}),
    "no_content_size": (4, 8, {"content_size": False}),
    "many_signal_batches": (40, 9, {"signal_chunk": 30, "signal_batch_rows": 1, "batch_rows": 16}),
    "run_infos": (9, 10, {"run_infos": "three"}),
    "no_extension": (4, 11, {"extension_metadata": False}),
    "reads_first": (5, 12, {"table_order": ("reads", "run_info", "signal")}),
    "no_run_info": (3, 13, {"include_run_info": False}),
    # Tables as other Arrow writers lay them out. Few rows per batch: slices of a small table
    # keep the whole buffer of a short column (4 rows with a 6-row samples buffer).
    "small_slices": (6, 14, {"signal_batch_rows": 4, "batch_rows": 4}),
    "zstd": (6, 15, {"ipc_compression": "zstd", "signal_batch_rows": 3, "signal_chunk": 80, "batch_rows": 4}),
    "raw_lz4": (6, 16, {"vbz": False, "ipc_compression": "lz4", "signal_batch_rows": 3, "signal_chunk": 80}),
    "arro3": (7, 17, {"ipc_writer": "arro3", "ipc_compression": "lz4", "signal_batch_rows": 4, "batch_rows": 3}),
    "raw_arro3_zstd": (6, 18, {"vbz": False, "ipc_writer": "arro3", "ipc_compression": "zstd",
                                "signal_batch_rows": 4, "signal_chunk": 70}),
    "offset_slices": (7, 19, {"ipc_writer": "offset-slices", "signal_batch_rows": 3, "signal_chunk": 90}),
    "raw_offset_slices": (7, 20, {"vbz": False, "ipc_writer": "offset-slices", "signal_batch_rows": 3,
                                  "signal_chunk": 90}),
}


def write_fixture(name: str, out_path) -> WrittenFile:
    count, seed, kwargs = FIXTURES[name]
    kwargs = dict(kwargs)
    run_ids = ("acq-0",)
    if kwargs.get("run_infos") == "three":
        kwargs["run_infos"] = [RunInfo(acquisition_id=f"acq-{i}", flow_cell_id=f"FC{i:04d}", sample_rate=4000 + i,
                                       tracking_id={"run_id": f"run-{i}", "slot": str(i)}) for i in range(3)]
        run_ids = ("acq-0", "acq-1", "acq-2")
    reads = random_reads(count, seed=seed, run_info_ids=run_ids)
    written = write_pod5(out_path, reads, seed=seed, **kwargs)
    _write_expected(written)
    return written


TABLE_NAMES = {"reads": READS_TABLE, "signal": SIGNAL_TABLE, "run_info": RUN_INFO_TABLE}


def write_fixture_table(name: str, content_type: int, out_path) -> WrittenFile:
    """The fixture's embedded table of content_type, alone, at out_path (expected values beside it)."""
    out_path = Path(out_path)
    written = write_fixture(name, Path(str(out_path) + ".pod5"))
    offset, length = written.embedded[content_type]
    with open(written.path, "rb") as f:
        f.seek(offset)
        out_path.write_bytes(f.read(length))
    Path(str(out_path) + ".expected").write_text(Path(str(written.path) + ".expected").read_text())
    return written


def _end_reason_code(name: str) -> int:
    return END_REASONS.index(name) if name in END_REASONS else 0


def describe(written: WrittenFile) -> dict:
    run_keys = {ri.acquisition_id: i for i, ri in enumerate(written.run_infos)}
    reads = []
    for r, rows in zip(written.reads, written.signal_rows):
        d = {k: v for k, v in dataclasses.asdict(r).items() if k not in ("signal", "read_id")}
        d.update(read_id=str(r.read_id), signal_rows=rows, samples=r.signal.tolist(),
                 end_reason_code=_end_reason_code(r.end_reason), run_info_key=run_keys.get(r.run_info, -1))
        reads.append(d)
    return {
        "file_identifier": str(written.file_identifier),
        "file_size": written.path.stat().st_size,
        "signal_row_count": written.signal_row_count,
        "signal_batch_rows": written.signal_batch_rows,
        "reads_batch_rows": written.reads_batch_rows,
        "embedded": {str(k): list(v) for k, v in written.embedded.items()},
        "run_infos": [dataclasses.asdict(ri) for ri in written.run_infos],
        "reads": reads,
    }


def _write_expected(written: WrittenFile) -> None:
    info = describe(written)
    Path(str(written.path) + ".json").write_text(json.dumps(info, indent=1))
    lines = []
    for r in info["reads"]:
        lines.append(f"read {r['read_id']} {r['channel']} {r['start_sample']} {r['num_samples']} "
                     f"{r['calibration_offset']!r} {r['calibration_scale']!r} {r['end_reason_code']} "
                     f"{r['run_info_key']} {r['pore_type']}")
        lines.append(" ".join(["rows"] + [str(x) for x in r["signal_rows"]]))
        lines.append(" ".join(["samples"] + [str(x) for x in r["samples"]]))
    for ri in written.run_infos:
        lines.append(f"run_info {ri.acquisition_id} {ri.flow_cell_id} {ri.sample_rate} {ri.adc_min} {ri.adc_max} "
                     f"{ri.acquisition_start_time_ms}")
    Path(str(written.path) + ".expected").write_text("\n".join(lines) + "\n")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write POD5 test files.")
    sub = parser.add_subparsers(dest="command", required=True)
    fx = sub.add_parser("fixture", help="write a named, seeded fixture and its expected values")
    fx.add_argument("name", choices=sorted(FIXTURES))
    fx.add_argument("out")
    sub.add_parser("fixtures", help="list the fixture names")
    tb = sub.add_parser("table", help="write one embedded table of a fixture as a plain Arrow IPC file")
    tb.add_argument("name", choices=sorted(FIXTURES))
    tb.add_argument("table", choices=sorted(TABLE_NAMES))
    tb.add_argument("out")
    args = parser.parse_args(argv)
    if args.command == "fixtures":
        print("\n".join(sorted(FIXTURES)))
        return 0
    if args.command == "table":
        write_fixture_table(args.name, TABLE_NAMES[args.table], args.out)
        return 0
    write_fixture(args.name, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
