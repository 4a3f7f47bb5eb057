"""Checks of the POD5 test-file writer against independent readers.

The container and its footer are parsed here by hand (not with the FlatBuffers
package the writer uses), the embedded tables are opened with pyarrow, and VBZ
rows are decoded with a plain per-value loop written from the format's rules.
"""

import json
import struct
import sys
import uuid
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest
import zstandard

sys.path.insert(0, str(Path(__file__).parent))
import pod5_writer as pw  # noqa: E402


# ----------------------------------------------------------------- independent decoders


def svb16_decode_loop(stream: bytes, count: int) -> np.ndarray:
    """Value by value: key bit i (LSB first) says 1 or 2 data bytes; zigzag delta; wrapping sum."""
    nkeys = (count + 7) // 8
    keys, data = stream[:nkeys], stream[nkeys:]
    out, p, total = [], 0, 0
    for i in range(count):
        if (keys[i // 8] >> (i % 8)) & 1:
            z = data[p] | (data[p + 1] << 8)
            p += 2
        else:
            z = data[p]
            p += 1
        delta = (z >> 1) ^ (-(z & 1) & 0xFFFF)
        total = (total + delta) & 0xFFFF
        out.append(total - 0x10000 if total >= 0x8000 else total)
    assert p == len(data), "data section has bytes no value uses"
    return np.array(out, dtype=np.int16)


def parse_footer(buf: bytes):
    """FlatBuffers footer by hand: returns (strings, [(offset, length, format, content_type)])."""
    u32 = lambda p: struct.unpack_from("<I", buf, p)[0]  # noqa: E731

    def fields(table):
        vt = table - struct.unpack_from("<i", buf, table)[0]
        vtsize = struct.unpack_from("<H", buf, vt)[0]
        n = (vtsize - 4) // 2
        return [struct.unpack_from("<H", buf, vt + 4 + 2 * i)[0] for i in range(n)]

    def string(pos):
        s = pos + u32(pos)
        return buf[s + 4 : s + 4 + u32(s)].decode()

    root = u32(0)
    f = fields(root)
    strings = [string(root + f[i]) for i in range(3)]
    v = root + f[3] + u32(root + f[3])
    entries = []
    for i in range(u32(v)):
        e = v + 4 + 4 * i
        t = e + u32(e)
        ef = fields(t)
        entries.append((struct.unpack_from("<q", buf, t + ef[0])[0], struct.unpack_from("<q", buf, t + ef[1])[0],
                        struct.unpack_from("<h", buf, t + ef[2])[0], struct.unpack_from("<h", buf, t + ef[3])[0]))
    return strings, entries


def open_container(path):
    data = Path(path).read_bytes()
    assert data[:8] == pw.SIGNATURE and data[-8:] == pw.SIGNATURE
    length = struct.unpack_from("<q", data, len(data) - 32)[0]
    start = len(data) - 32 - length
    assert data[start - 8 : start] == b"FOOTER\x00\x00"
    strings, entries = parse_footer(data[start : len(data) - 32])
    tables = {}
    for offset, size, fmt, content_type in entries:
        assert fmt == 0 and offset % 8 == 0 and offset + size <= start
        tables.setdefault(content_type, data[offset : offset + size])
    return strings, entries, tables


def decoded_rows(signal_ipc: bytes):
    """(read_id bytes, samples) of every signal-table row, in table order."""
    table = ipc.open_file(pa.py_buffer(signal_ipc)).read_all()
    rows = []
    dctx = zstandard.ZstdDecompressor()
    for rid, sig, n in zip(table["read_id"].to_pylist(), table["signal"].to_pylist(), table["samples"].to_pylist()):
        if isinstance(sig, bytes):
            samples = svb16_decode_loop(dctx.decompress(sig, max_output_size=4 * n + 8), n)
        else:
            samples = np.array(sig, dtype=np.int16)
        assert samples.size == n
        rows.append((rid, samples))
    return rows


# ----------------------------------------------------------------- SVB16 / VBZ


@pytest.mark.parametrize("signal", [
    [],
    [5],
    [0, -1, 1, -2, 2],                       # zigzag codes 0, 1, 2, 3 ... as deltas
    [0, -32768],                             # delta -32768 is zigzag code 65535
    [32767, -32768, 32767],                  # wrapping deltas
    [1, 2, 3, 4, 5, 6, 7, 8],                # one key byte
    [1, 2, 3, 4, 5, 6, 7, 8, 400],           # two key bytes, last value wide
    list(np.random.default_rng(0).integers(-32768, 32768, 1001)),
])
def test_svb16_round_trip_against_loop_decoder(signal):
    samples = np.array(signal, dtype=np.int16)
    stream = pw.svb16_encode(samples)
    assert len(stream) >= (samples.size + 7) // 8 + samples.size
    np.testing.assert_array_equal(svb16_decode_loop(stream, samples.size), samples)


def test_svb16_zigzag_codes_and_widths():
    # deltas 0, -1, 1, -2, 127 -> codes 0, 1, 2, 3, 254 (all 1 byte); 128 -> 256 (2 bytes)
    stream = pw.svb16_encode(np.cumsum([0, -1, 1, -2, 127, 128]).astype(np.int16))
    assert stream[0] == 0b100000
    assert stream[1:] == bytes([0, 1, 2, 3, 254, 0x00, 0x01])


@pytest.mark.parametrize("content_size", [True, False])
def test_vbz_frame_declares_content_size_only_when_asked(content_size):
    samples = np.arange(-50, 50, 3, dtype=np.int16)
    frame = pw.vbz_compress(samples, content_size=content_size)
    declared = zstandard.get_frame_parameters(frame).content_size
    expected = len(pw.svb16_encode(samples)) if content_size else zstandard.CONTENTSIZE_UNKNOWN
    assert declared == expected


# ----------------------------------------------------------------- whole files


@pytest.mark.parametrize("name", sorted(pw.FIXTURES))
def test_fixture_reads_back_through_independent_readers(tmp_path, name):
    written = pw.write_fixture(name, tmp_path / f"{name}.pod5")
    strings, entries, tables = open_container(written.path)
    assert uuid.UUID(strings[0]) == written.file_identifier

    rows = decoded_rows(tables[pw.SIGNAL_TABLE])
    assert len(rows) == written.signal_row_count
    signal_file = ipc.open_file(pa.py_buffer(tables[pw.SIGNAL_TABLE]))
    assert [signal_file.get_batch(i).num_rows for i in range(signal_file.num_record_batches)] == \
        written.signal_batch_rows

    reads_file = ipc.open_file(pa.py_buffer(tables[pw.READS_TABLE]))
    assert [reads_file.get_batch(i).num_rows for i in range(reads_file.num_record_batches)] == \
        written.reads_batch_rows
    reads = reads_file.read_all()
    start_name = "start_sample" if "start_sample" in reads.column_names else "start"
    for i, read in enumerate(written.reads):
        assert reads["read_id"][i].as_py() == read.read_id.bytes
        assert reads[start_name][i].as_py() == read.start_sample
        assert reads["channel"][i].as_py() == read.channel
        assert reads["pore_type"][i].as_py() == read.pore_type
        assert reads["end_reason"][i].as_py() == read.end_reason
        assert reads["run_info"][i].as_py() == read.run_info
        assert reads["calibration_scale"][i].as_py() == pytest.approx(read.calibration_scale, rel=1e-7)
        row_ids = reads["signal"][i].as_py()
        assert row_ids == written.signal_rows[i]
        assert all(rows[r][0] == read.read_id.bytes for r in row_ids)
        joined = np.concatenate([rows[r][1] for r in row_ids]) if row_ids else np.empty(0, np.int16)
        np.testing.assert_array_equal(joined, read.signal)

    if pw.RUN_INFO_TABLE in tables:
        run_info = ipc.open_file(pa.py_buffer(tables[pw.RUN_INFO_TABLE])).read_all()
        assert run_info["acquisition_id"].to_pylist() == [ri.acquisition_id for ri in written.run_infos]
        assert run_info["sample_rate"].type == pa.uint16()
        assert dict(run_info["tracking_id"][0].as_py()) == written.run_infos[0].tracking_id


def test_layout_options_reach_the_schema_and_framing(tmp_path):
    reads = pw.random_reads(6, seed=3)
    v3 = pw.write_pod5(tmp_path / "v3.pod5", reads, version=3, start_column="start", legacy_ipc=True,
                       omit_columns=["selected_read_level"], column_types={"well": pa.uint16()}, batch_rows=2)
    v6 = pw.write_pod5(tmp_path / "v6.pod5", reads, extension_metadata=False,
                       run_info_omit_columns=["experiment_name"],
                       run_info_column_types={"sample_rate": pa.uint32(), "context_tags": pa.int32()})
    _, _, t3 = open_container(v3.path)
    _, _, t6 = open_container(v6.path)
    s3 = ipc.open_file(pa.py_buffer(t3[pw.READS_TABLE])).schema
    s6 = ipc.open_file(pa.py_buffer(t6[pw.READS_TABLE])).schema
    assert s3.field("channel").type == pa.uint16() and s6.field("channel").type == pa.uint32()
    assert "start" in s3.names and "start_sample" not in s3.names
    assert "selected_read_level" not in s3.names and s3.field("well").type == pa.uint16()
    assert s3.field("read_id").metadata[b"ARROW:extension:name"] == b"orvalune.uuid"
    assert not s6.field("read_id").metadata
    r6 = ipc.open_file(pa.py_buffer(t6[pw.RUN_INFO_TABLE])).read_all()
    assert r6.schema.field("sample_rate").type == pa.uint32() and r6["sample_rate"].to_pylist() == [5000]
    assert r6.schema.field("context_tags").type == pa.int32()  # no cast from a map: zeros
    assert "experiment_name" not in r6.column_names
    sig3 = ipc.open_file(pa.py_buffer(t3[pw.SIGNAL_TABLE])).schema
    assert sig3.field("signal").metadata[b"ARROW:extension:name"] == b"orvalune.vbz"

    # The first message after the 8-byte file header: legacy framing has no 0xFFFFFFFF marker.
    assert t3[pw.READS_TABLE][8:12] != b"\xff\xff\xff\xff"
    assert t6[pw.READS_TABLE][8:12] == b"\xff\xff\xff\xff"


def test_default_identifiers_differ_by_seed_and_repeat_by_seed(tmp_path):
    reads = pw.random_reads(2, seed=1)
    ids = [pw.write_pod5(tmp_path / f"{i}.pod5", reads, seed=s).file_identifier for i, s in enumerate([1, 2, 1])]
    assert ids[0] != ids[1] and ids[0] == ids[2]
    assert (tmp_path / "0.pod5").read_bytes() == (tmp_path / "2.pod5").read_bytes()


def test_shuffled_rows_are_out_of_table_order(tmp_path):
    written = pw.write_pod5(tmp_path / "s.pod5", pw.random_reads(10, seed=5, min_len=200, max_len=300),
                            signal_chunk=40, shuffle_signal_rows=True, seed=5)
    lists = written.signal_rows
    assert sorted(r for rows in lists for r in rows) == list(range(written.signal_row_count))
    assert any(rows != sorted(rows) for rows in lists)
    assert any(rows != list(range(rows[0], rows[0] + len(rows))) for rows in lists)


def test_footer_order_and_extra_entries(tmp_path):
    data, placed = pw.build_container([(pw.SIGNAL_TABLE, b"a" * 10), (pw.READS_TABLE, b"b" * 3)],
                                      file_identifier=str(uuid.UUID(int=7)), footer_order=[1, 0],
                                      extra_contents=[(1, 2, 1, 5)])
    start = len(data) - 32 - struct.unpack_from("<q", data, len(data) - 32)[0]
    strings, entries = parse_footer(data[start : len(data) - 32])
    assert strings == [str(uuid.UUID(int=7)), "orvalune test writer", "0.3.10"]
    assert entries == [(placed[1][0], 3, 0, pw.READS_TABLE), (placed[0][0], 10, 0, pw.SIGNAL_TABLE), (1, 2, 1, 5)]
    assert data[placed[0][0] : placed[0][0] + 10] == b"a" * 10


def test_command_line_fixture_and_table_outputs(tmp_path):
    out = tmp_path / "scattered.pod5"
    assert pw.main(["fixture", "scattered", str(out)]) == 0
    info = json.loads(Path(str(out) + ".json").read_text())
    lines = Path(str(out) + ".expected").read_text().splitlines()
    reads = [line.split() for line in lines if line.startswith("read ")]
    rows = [[int(x) for x in line.split()[1:]] for line in lines if line.startswith("rows")]
    samples = [[int(x) for x in line.split()[1:]] for line in lines if line.startswith("samples")]
    assert [r[1] for r in reads] == [r["read_id"] for r in info["reads"]]
    assert rows == [r["signal_rows"] for r in info["reads"]]
    assert samples == [r["samples"] for r in info["reads"]]
    assert [float(r[5]) for r in reads] == [r["calibration_offset"] for r in info["reads"]]
    assert sum(line.startswith("run_info ") for line in lines) == len(info["run_infos"])

    table = tmp_path / "reads.arrow"
    assert pw.main(["table", "scattered", "reads", str(table)]) == 0
    _, _, tables = open_container(str(table) + ".pod5")
    assert table.read_bytes() == tables[pw.READS_TABLE]
