"""POD5 reading: a warm bulk read of 2,000 of 20,000 reads (~20,000 samples each) against its limit
(zstd alone decompressing exactly the same frames with the same libzstd, 1 and 2 threads, timed
by the C program bench_vbz) and against pyarrow + zstandard + NumPy; its 1 -> 2 core scaling; its
peak anonymous memory; the first call in a fresh process; a warm call on a directory of 1,200
small files against the same reads in one file.

The Python baseline is what a user would write without this module: the embedded reads and
signal tables opened once with pyarrow over a memory map; per batch the rows found with a
pyarrow membership test, every frame decompressed with zstandard straight from the column's
data buffer and decoded with vectorised NumPy.
"""
import inspect
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import zstandard

import nerit_core as nc
from datasets import many_files_dataset, random_walk_file
from harness import Child, at_least, at_most, fmt, interleaved, line
from pod5_writer import READS_TABLE, SIGNAL_TABLE

HERE = Path(__file__).resolve().parent
BENCH_VBZ = HERE.parent / "build" / "cpp" / "bench" / "bench_vbz"


def svb16_decode(stream, count: int) -> np.ndarray:
    """Vectorised zigzag-delta SVB16 decode."""
    buf = np.frombuffer(stream, np.uint8)
    key_bytes = (count + 7) // 8
    wide = np.unpackbits(buf[:key_bytes], bitorder="little", count=count).view(bool)
    widths = 1 + wide.astype(np.intp)
    starts = key_bytes + np.cumsum(widths) - widths
    z = buf[starts].astype(np.uint16)
    z[wide] |= buf[starts[wide] + 1].astype(np.uint16) << 8
    d = (z >> 1) ^ (np.uint16(0) - (z & 1))
    return np.cumsum(d, dtype=np.uint16).view(np.int16)


def embedded_tables(path) -> dict:
    """(offset, length) of each embedded table by content type, from our own container parser."""
    from test_pod5_writer import open_container
    _, entries, _ = open_container(path)
    return {ct: (off, size) for off, size, _, ct in reversed(entries)}


def _hyphenated(h: str) -> str:
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


class PyarrowReader:
    def __init__(self, path, embedded):
        self.mm = pa.memory_map(str(path))
        whole = self.mm.read_buffer()

        def table(kind):
            off, length = embedded[kind]
            return pa.ipc.open_file(pa.BufferReader(whole.slice(off, length))).read_all()

        self.reads = table(READS_TABLE)
        self.read_ids = self.reads.column("read_id").cast(pa.binary(16)).combine_chunks()
        signal = table(SIGNAL_TABLE).combine_chunks()
        col = signal.column("signal").chunk(0).cast(pa.large_binary())
        self.offsets = np.frombuffer(col.buffers()[1], np.int64)[col.offset: col.offset + len(col) + 1]
        self.data = memoryview(col.buffers()[2])
        self.counts = signal.column("samples").to_numpy()
        self.dctx = zstandard.ZstdDecompressor()

    def read(self, ids):
        wanted = pa.array([bytes.fromhex(i.replace("-", "")) for i in ids], pa.binary(16))
        idx = pc.indices_nonzero(pc.is_in(self.read_ids, value_set=wanted))
        found = self.reads.take(idx)
        out = {}
        o, data, counts, dctx = self.offsets, self.data, self.counts, self.dctx
        for read_id, rows in zip(found.column("read_id").to_pylist(), found.column("signal").to_pylist()):
            parts = [svb16_decode(dctx.decompress(data[o[r]:o[r + 1]]), int(counts[r])) for r in rows]
            out[_hyphenated(bytes(read_id).hex())] = parts[0] if len(parts) == 1 else np.concatenate(parts)
        return out

    def frames(self, ids):
        """The compressed frames of these reads, in row order of the file."""
        wanted = pa.array([bytes.fromhex(i.replace("-", "")) for i in ids], pa.binary(16))
        found = self.reads.take(pc.indices_nonzero(pc.is_in(self.read_ids, value_set=wanted)))
        rows = sorted(r for rs in found.column("signal").to_pylist() for r in rs)
        return [bytes(self.data[self.offsets[r]:self.offsets[r + 1]]) for r in rows]


class ZstdAlone:
    """bench_vbz serving rounds of decompressing the given frames with `threads` threads, into one
    reused buffer per thread or, with `own`, into a newly allocated buffer per frame."""

    def __init__(self, frames_file, threads, own=False):
        self.proc = subprocess.Popen([str(BENCH_VBZ), "--serve", str(frames_file), str(threads)] + (["own"] if own else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)

    def time_round(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


PEAK_SCRIPT = r"""
import sys, threading, pyarrow, nerit_core as nc
path, ids = sys.argv[1], sys.argv[2:]
def anon():
    with open("/proc/self/status") as f:
        for l in f:
            if l.startswith("RssAnon:"):
                return int(l.split()[1]) * 1024
nc.read_pod5_batch(path, ids[:1])  # open and index; the batch itself is read fresh
base = anon(); peak = [base]; done = threading.Event()
def poll():
    while not done.is_set():
        peak[0] = max(peak[0], anon())
t = threading.Thread(target=poll); t.start()
result = nc.read_pod5_batch(path, ids)
done.set(); t.join()
peak[0] = max(peak[0], anon())
print(peak[0] - base, sum(v[0].nbytes for v in result.values()))
"""

# Each prints its timed seconds, then (untimed) a digest of the samples it read.
FIRST_OURS = """
import hashlib, sys, time, pyarrow, nerit_core as nc
t = time.perf_counter(); r = nc.read_pod5_batch(sys.argv[1], [sys.argv[2]]); dt = time.perf_counter() - t
assert len(r) == 1
print(dt)
print(hashlib.sha1(next(iter(r.values()))[0].tobytes()).hexdigest())
"""
# Given `signal` (the signal table's IPC reader) and `rows` (a read's global signal rows), the
# read's samples, as a pyarrow + zstandard + NumPy user decodes them.
DECODE_ROWS = """
sizes = [signal.get_batch(i).num_rows for i in range(signal.num_record_batches)]
parts, dctx = [], zstandard.ZstdDecompressor()
for r in rows:
    b = 0
    while r >= sizes[b]:
        r -= sizes[b]; b += 1
    rb = signal.get_batch(b)
    parts.append(svb16_decode(dctx.decompress(rb.column("signal")[r].as_py()), rb.column("samples")[r].as_py()))
samples = np.concatenate(parts)
"""
FIRST_PYARROW = """
import json, sys, time
import numpy as np, pyarrow as pa, pyarrow.compute as pc, zstandard
""" + inspect.getsource(svb16_decode) + """
reads_at, signal_at = json.loads(sys.argv[2]), json.loads(sys.argv[3])
t = time.perf_counter()
whole = pa.memory_map(sys.argv[1]).read_buffer()
reads = pa.ipc.open_file(pa.BufferReader(whole.slice(*reads_at)))
want = pa.scalar(bytes.fromhex(sys.argv[5].replace("-", "")), pa.binary(16))
for i in range(reads.num_record_batches):
    batch = reads.get_batch(i)
    hit = pc.index(batch.column("read_id").cast(pa.binary(16)), want).as_py()
    if hit >= 0:
        rows = batch.column("signal")[hit].as_py()
        break
signal = pa.ipc.open_file(pa.BufferReader(whole.slice(*signal_at)))
""" + DECODE_ROWS + """
dt = time.perf_counter() - t
print(dt)
print(__import__("hashlib").sha1(samples.astype(np.int16).tobytes()).hexdigest())
"""


class FreshProcess:
    """One fresh interpreter per round, printing the seconds of its own timed section."""

    def __init__(self, script, *args):
        self.argv = [sys.executable, "-c", script, *map(str, args)]

    def run(self):
        """(seconds, digest of the samples read)."""
        out = subprocess.run(self.argv, check=True, capture_output=True, text=True).stdout.split()
        return float(out[0]), out[1]

    def time_round(self):
        return self.run()[0]


def bulk_read(path, ids, embedded):
    rng = np.random.default_rng(3)
    batch = [ids[i] for i in rng.choice(len(ids), 2000, replace=False)]
    base_reader = PyarrowReader(path, embedded)

    ours_result = nc.read_pod5_batch(str(path), batch)
    base_result = base_reader.read(batch)
    assert ours_result.keys() == base_result.keys() and len(ours_result) == 2000
    for k, (samples, _, _) in ours_result.items():
        assert np.array_equal(samples, base_result[k])
    n_samples = sum(len(v[0]) for v in ours_result.values())

    with tempfile.TemporaryDirectory() as tmp:
        frames_file = Path(tmp) / "frames.bin"
        with open(frames_file, "wb") as f:
            for fr in base_reader.frames(batch):
                f.write(len(fr).to_bytes(8, "little"))
                f.write(fr)
        contenders = {"ours": lambda: nc.read_pod5_batch(str(path), batch),
                      "pyarrow": lambda: base_reader.read(batch)}
        limits = []
        if BENCH_VBZ.exists():
            limits = [ZstdAlone(frames_file, 1), ZstdAlone(frames_file, 2), ZstdAlone(frames_file, 2, own=True)]
            contenders.update({"zstd1": limits[0], "zstd2": limits[1], "zstd2own": limits[2]})
        t = interleaved(contenders)
        for z in limits:
            z.close()

    ms = lambda s: f"{s * 1e3:.1f} ms"
    if limits:
        line("bulk read, warm, 2,000 of 20,000 reads ÷ zstd alone", t["zstd2own"] / t["ours"], at_least(0.70),
             f"ours {ms(t['ours'])} ({n_samples / t['ours'] / 1e6:,.0f} M samples/s); zstd alone on the same "
             f"frames, 2 threads, each frame into a buffer of its own {ms(t['zstd2own'])}")
        line("bulk read, warm ÷ zstd alone into reused buffers", t["zstd2"] / t["ours"], None,
             f"zstd alone, one reused buffer per thread: 2 threads {ms(t['zstd2'])}, 1 thread {ms(t['zstd1'])}")
    else:
        print(f"{BENCH_VBZ} is not built (make bench builds it): no zstd-alone limit")
    line("bulk read, warm ÷ pyarrow + zstandard + NumPy", t["pyarrow"] / t["ours"], None,
         f"ours {ms(t['ours'])}, pyarrow + zstandard + NumPy {ms(t['pyarrow'])}")

    cpus = sorted(os.sched_getaffinity(0))
    setup = f"import nerit_core as nc, json\npath = {str(path)!r}\nbatch = {json.dumps(batch)}"
    call = "nc.read_pod5_batch(path, batch)"
    if len(cpus) >= 2:
        with Child(setup, call, cpus={cpus[0]}) as one, Child(setup, call, cpus=set(cpus[:2])) as two:
            s = interleaved({"one": one, "two": two})
        line("bulk read, 1 core -> 2 cores", s["one"] / s["two"], at_least(1.8),
             f"one core {ms(s['one'])}, two cores {ms(s['two'])}")

    # A process that only reads, as a loader worker does: with malloc's defaults, and with malloc
    # told to keep freed memory (what users had to set before the module recycled its buffers).
    keep = {"MALLOC_TRIM_THRESHOLD_": "1000000000", "MALLOC_TOP_PAD_": "268435456"}
    with Child(setup, call) as plain, Child(setup, call, env=keep) as kept:
        m = interleaved({"plain": plain, "kept": kept})
        faults = {"plain": statistics.median(plain.faults), "kept": statistics.median(kept.faults)}
    line("bulk read, process alone ÷ with MALLOC_* settings", m["plain"] / m["kept"], at_most(1.05),
         f"default {ms(m['plain'])} ({faults['plain']:,.0f} page faults per call), "
         f"MALLOC_TRIM_THRESHOLD_/MALLOC_TOP_PAD_ set {ms(m['kept'])} ({faults['kept']:,.0f} page faults per call)")

    peaks = []
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path), *batch], check=True,
                             capture_output=True, text=True).stdout.split()
        peaks.append((int(out[0]), int(out[1])))
    peak, sample_bytes = statistics.median(p for p, _ in peaks), peaks[0][1]
    line("bulk read, peak anonymous memory ÷ sample bytes", peak / sample_bytes, at_most(1.1),
         f"peak growth {peak / 2**20:.1f} MiB (median of 3 fresh processes) for {sample_bytes / 2**20:.1f} MiB "
         f"of samples")
    return batch


def first_call(path, ids, embedded):
    target = ids[len(ids) // 2]
    ours = FreshProcess(FIRST_OURS, path, target)
    base = FreshProcess(FIRST_PYARROW, path, json.dumps(list(embedded[READS_TABLE])),
                        json.dumps(list(embedded[SIGNAL_TABLE])), "-", target)
    assert ours.run()[1] == base.run()[1], "the two first calls read different samples"
    t = interleaved({"ours": ours, "pyarrow": base}, rounds=5)
    line("first call in a fresh process ÷ pyarrow", t["ours"] / t["pyarrow"], at_most(1.0),
         f"ours {fmt(t['ours'])} (open + index + read one read of {len(ids):,}); pyarrow finding the "
         f"row by its id column and decoding it {fmt(t['pyarrow'])} (medians of 5 fresh processes)")


def many_files():
    directory, single, ids = many_files_dataset()
    rng = np.random.default_rng(5)
    batch = [ids[i] for i in rng.choice(len(ids), 256, replace=False)]
    a = nc.read_pod5_batch(str(directory), batch)
    b = nc.read_pod5_batch(str(single), batch)
    assert a.keys() == b.keys() and len(a) == 256
    assert all(np.array_equal(a[k][0], b[k][0]) for k in a)
    t = interleaved({"dir": lambda: nc.read_pod5_batch(str(directory), batch),
                     "one": lambda: nc.read_pod5_batch(str(single), batch)}, min_time=0.05)
    n_files = len(list(directory.glob("*.pod5")))
    line(f"warm 256 reads: {n_files:,} files ÷ one file", t["dir"] / t["one"], at_most(1.5),
         f"directory of {n_files:,} files of 100 reads {fmt(t['dir'])}, the same reads from one file "
         f"{fmt(t['one'])}")


def main():
    path, ids, embedded = random_walk_file()
    bulk_read(path, ids, embedded)
    first_call(path, ids, embedded)
    many_files()


if __name__ == "__main__":
    main()
