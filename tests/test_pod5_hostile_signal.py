"""Signal reading from files that lie: stale sidecar row counts and hostile sample counts.

A stale hint may cost time but never hands out another read's samples, and a file of a few
kilobytes that claims billions of samples fails without the process touching gigabytes.
"""
import json
import struct
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import nerit_core as nc
import pod5_writer
from p5s_writer import write_pod5, write_sidecar_for
from pod5_writer import random_reads

# --------------------------------------------------------------------------- stale sidecar claims

# Five signal batches of four rows, one row per read. Every claim keeps the first and last counts,
# so the spot check of the first and last batch headers cannot refute it.
STALE_CLAIMS = [
    pytest.param("1x4,1x3,1x4,1x5,1x4", id="middle-shifted-total-right"),
    pytest.param("1x4,1x4,1x6,1x4,1x4", id="total-too-high"),
    pytest.param("1x4,1x2,1x4,1x4,1x4", id="total-too-low"),
]


def stale_file(tmp_path, claim, seed):
    reads = random_reads(20, seed=seed)
    written = write_pod5(tmp_path / "stale.pod5", reads, signal_batch_rows=4, seed=seed)
    assert written.signal_batch_rows == [4] * 5
    write_sidecar_for(written, signal_batch_rows=claim)
    return str(written.path), reads


@pytest.mark.parametrize("claim", STALE_CLAIMS)
def test_stale_signal_batch_rows_never_deliver_another_reads_samples(tmp_path, claim):
    path, reads = stale_file(tmp_path, claim, seed=61)
    # The middle batches first: there a claim may get a batch's own size right but its first row
    # wrong, and used to locate a neighbouring read's row without any error.
    for r in reads[8:16] + reads[:8] + reads[16:]:
        got = nc.read_pod5_batch(path, [str(r.read_id)])
        assert list(got) == [str(r.read_id)]
        np.testing.assert_array_equal(got[str(r.read_id)][0], r.signal, err_msg=str(r.read_id))
    # A claim refuted once stays dropped: later calls on the cached file read every read.
    for _ in range(2):
        got = nc.read_pod5_batch(path, [str(r.read_id) for r in reads])
        assert set(got) == {str(r.read_id) for r in reads}
        for r in reads:
            np.testing.assert_array_equal(got[str(r.read_id)][0], r.signal)


@pytest.mark.parametrize("claim", STALE_CLAIMS)
def test_stale_claims_on_first_use_from_many_threads(tmp_path, claim):
    path, reads = stale_file(tmp_path, claim, seed=62)
    ids = [str(r.read_id) for r in reads]
    failures = []

    def work(k):
        try:
            mine = ids[k::3] if k % 2 else ids
            got = nc.read_pod5_batch(path, mine)
            for r in reads:
                if str(r.read_id) in mine and not np.array_equal(got[str(r.read_id)][0], r.signal):
                    failures.append(f"thread {k}: wrong samples for {r.read_id}")
        except Exception as e:  # noqa: BLE001 - collected and reported below
            failures.append(f"thread {k}: {e!r}")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.parametrize("in_directory", [False, True], ids=["file", "directory"])
def test_a_reads_table_that_points_at_another_reads_row_is_refused(tmp_path, monkeypatch, in_directory):
    # Without any sidecar: read 0's signal rows listed as read 1's. Its samples would be read 1's.
    real_reads_table = pod5_writer.reads_table

    def swapped(reads, signal_rows, *args, **kwargs):
        rows = list(signal_rows)
        rows[0] = rows[1]
        return real_reads_table(reads, rows, *args, **kwargs)

    monkeypatch.setattr(pod5_writer, "reads_table", swapped)
    reads = random_reads(4, seed=63)
    (tmp_path / "run").mkdir()
    written = write_pod5(tmp_path / "run" / "swapped.pod5", reads, seed=63)
    monkeypatch.undo()
    source = str(written.path)
    if in_directory:  # beside a sound file, the error names the file it came from
        write_pod5(tmp_path / "run" / "sound.pod5", random_reads(3, seed=64), seed=64)
        source = str(tmp_path / "run")
    a, b = str(reads[0].read_id), str(reads[1].read_id)
    with pytest.raises(OSError, match=rf"^Signal extraction failed: .*signal row 1 .*belongs to read {b}, "
                                      rf"not {a}") as raised:
        nc.read_pod5_batch(source, [a])
    assert str(raised.value).count("swapped.pod5") == 1, str(raised.value)  # named once
    got = nc.read_pod5_batch(source, [b, str(reads[2].read_id)])
    np.testing.assert_array_equal(got[b][0], reads[1].signal)


# --------------------------------------------------------------------------- hostile sizes

HUGE_COUNT = 4_000_000_000  # samples claimed by the signal table's `samples` column
DECLARED = 4_500_000_000  # content size a frame header declares


def zstd_frame(blocks, declared=DECLARED, fill=0):
    """A zstd frame of raw ("raw", n) or RLE ("rle", n) blocks; a declared size makes it a single
    segment, without one the window is 128 KiB."""
    out = bytearray(struct.pack("<I", 0xFD2FB528))
    if declared is None:
        out += bytes([0x00, (17 - 10) << 3])
    else:
        out += bytes([0xE0]) + struct.pack("<Q", declared)
    for k, (kind, size) in enumerate(blocks):
        last = k == len(blocks) - 1
        header = int(last) | ((0 if kind == "raw" else 1) << 1) | (size << 3)
        out += struct.pack("<I", header)[:3]
        out += bytes([fill]) * (size if kind == "raw" else 1)
    return bytes(out)


def write_hostile(path, rows, monkeypatch):
    """A POD5 file with one signal row per read, whose VBZ bytes and sample counts are `rows`
    (pairs of frame bytes and claimed count) instead of the reads' own."""
    real_signal_table = pod5_writer.signal_table

    def hostile_table(reads, table_rows, **kwargs):
        table = real_signal_table(reads, table_rows, **kwargs)
        signal = pa.array([frame for frame, _ in rows], type=pa.large_binary())
        samples = pa.array([count for _, count in rows], type=pa.uint32())
        table = table.set_column(1, table.schema.field(1), signal)
        return table.set_column(2, table.schema.field(2), samples)

    monkeypatch.setattr(pod5_writer, "signal_table", hostile_table)
    reads = random_reads(len(rows), seed=70 + len(rows), min_len=5, max_len=10)
    write_pod5(path, reads, seed=70 + len(rows))
    monkeypatch.undo()
    return [str(r.read_id) for r in reads]


MEASURE = """
import json, sys
import pyarrow  # loads the Arrow library the module links, wherever pyarrow is installed
import nerit_core as nc
good, good_id, path = sys.argv[1:4]
ids = json.loads(sys.argv[4])
nc.read_pod5_batch(good, [good_id])  # pool, caches and libraries in place before measuring
# The peak of the call against the memory in use when it starts (not against the earlier peak,
# which could hide a rise below it).
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field + ":"))
before = status("VmRSS")
try:
    nc.read_pod5_batch(path, ids)
    error = None
except OSError as e:
    error = str(e)
# The peak of this process's own memory: ru_maxrss would also count the parent's resident size
# at fork time, which Linux carries over exec.
rise = status("VmHWM") - before
print(json.dumps({"error": error, "rise_kib": rise}))
"""

ZSTD_CORRUPT = "Signal extraction failed: Decompression error: ZSTD decompression failed: Data corruption detected"
TOO_SHORT = ("Signal extraction failed: Decompression error: SVB16 data too short: "
             "expected at least 500000000 bytes for keys, got {}")

HOSTILE = [
    # A 4.5 GB content size declared over one 20 KB raw block (the file is about 30 KB).
    pytest.param([(zstd_frame([("raw", 20_000)]), HUGE_COUNT)], ZSTD_CORRUPT, id="declared-4.5GB-over-20KB"),
    pytest.param([(zstd_frame([("raw", 100_000), ("raw", 12_000)]), HUGE_COUNT)], ZSTD_CORRUPT,
                 id="declared-4.5GB-over-112KB"),
    # No declared size: the content decompresses and is far too short for the claimed count.
    pytest.param([(zstd_frame([("raw", 20_000)], declared=None), HUGE_COUNT)], TOO_SHORT.format(20_000),
                 id="undeclared-20KB"),
    # RLE blocks really expand (here to 1 MB); the memory touched follows what they hold.
    pytest.param([(zstd_frame([("rle", 125_000)] * 8, declared=None), HUGE_COUNT)],
                 TOO_SHORT.format(1_000_000), id="rle-1MB"),
    # Many such reads in one call are decoded in parallel; each stays bounded.
    pytest.param([(zstd_frame([("raw", 20_000)]), HUGE_COUNT)] * 24, ZSTD_CORRUPT, id="24-reads-in-parallel"),
]


@pytest.mark.parametrize("rows,error", HOSTILE)
def test_hostile_sample_counts_fail_without_touching_gigabytes(tmp_path, monkeypatch, rows, error):
    hostile = tmp_path / "hostile.pod5"
    ids = write_hostile(hostile, rows, monkeypatch)
    good_reads = random_reads(3, seed=5)
    write_pod5(tmp_path / "good.pod5", good_reads, seed=5)
    proc = subprocess.run(
        [sys.executable, "-c", MEASURE, str(tmp_path / "good.pod5"), str(good_reads[0].read_id),
         str(hostile), json.dumps(ids)],
        capture_output=True, text=True, timeout=120, cwd=Path(__file__).parent)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert result["error"] == error
    file_kib = hostile.stat().st_size // 1024
    # Generous: the file itself, decompression scratch and the process's own noise. Before, one
    # such read raised the peak by over a gigabyte.
    assert result["rise_kib"] < 200 * 1024 + 8 * file_kib, result
