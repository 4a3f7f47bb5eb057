"""A run bigger than memory: batches whose signal pages are on disk, not in the page cache.

Every figure comes from fresh processes. A process of ours opens the file and reads other reads
first (its index and the tables it looks reads up in are warm, as in the steady state of a real
job), then drops the file's pages from the page cache with posix_fadvise(DONTNEED) (no root
needed; it leaves the pages the process has mapped) and times one batch, counting the bytes the
process read from the disk (/proc/self/io read_bytes). The limits are timed the same way, in
fresh processes that have nothing mapped: the same frames' byte ranges read with os.pread by
1, 4, 16 or 64 threads (the best of the four is the disk's limit for the batch), and for a batch
of consecutive reads one sequential read of their byte span. Each limit decodes what it read
after its timed section and must find the same samples as ours. Rounds are interleaved; figures
are medians.

The file is a copy of the bulk-read bench's file of its own, so that no other bench of the same
run (which keep their files mapped) holds its pages.
"""
from __future__ import annotations

import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pyarrow as pa

from datasets import random_walk_file
from harness import at_most, interleaved, line
from pod5_writer import READS_TABLE, SIGNAL_TABLE

HERE = Path(__file__).resolve().parent
ROUNDS = int(os.environ.get("NERIT_BENCH_COLD_ROUNDS", "5"))
PAGE = os.sysconf("SC_PAGE_SIZE")

COMMON = r"""
import hashlib, json, os, sys, time
def evict(paths):
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
def read_bytes():
    with open("/proc/self/io") as f:
        for l in f:
            if l.startswith("read_bytes:"):
                return int(l.split()[1])
job = json.load(open(sys.argv[1]))
"""

# Ours: open and warm with other reads, evict, time one batch.
OURS = COMMON + r"""
import numpy as np, nerit_core as nc
nc.read_pod5_batch(job["path"], job["warm"])
evict(job.get("files") or [job["path"]])
b0 = read_bytes(); c0 = time.process_time(); t0 = time.perf_counter()
got = nc.read_pod5_batch(job["path"], job["batch"])
dt = time.perf_counter() - t0; cpu = time.process_time() - c0; b1 = read_bytes()
h = hashlib.sha256()
for k in sorted(got):
    h.update(k.encode()); h.update(np.ascontiguousarray(got[k][0]).tobytes())
warm, warm_cpu = [], []
for _ in range(5):
    c0 = time.process_time(); t0 = time.perf_counter(); nc.read_pod5_batch(job["path"], job["batch"])
    warm.append(time.perf_counter() - t0); warm_cpu.append(time.process_time() - c0)
print(dt, b1 - b0, h.hexdigest(), sorted(warm)[2], cpu, sorted(warm_cpu)[2])
"""

# The first call of a process on a file whose pages are all on disk.
FIRST = COMMON + r"""
import nerit_core as nc
evict([job["path"]])
b0 = read_bytes(); t0 = time.perf_counter()
got = nc.read_pod5_batch(job["path"], job["batch"])
dt = time.perf_counter() - t0; b1 = read_bytes()
print(dt, b1 - b0, len(got))
"""

# The limit: exactly the frames' byte ranges with os.pread, by `threads` threads (0: one
# sequential read of the whole span), then decoded outside the timed section.
PREAD = COMMON + r"""
from concurrent.futures import ThreadPoolExecutor
import numpy as np, zstandard
sys.path[:0] = [job["bench_dir"], os.path.join(os.path.dirname(job["bench_dir"]), "tests")]
from bench_bulk_read import svb16_decode
threads = int(sys.argv[2])
files = job.get("files") or [job["path"]]
evict(files)
fds = {p: os.open(p, os.O_RDONLY) for p in files}
# (descriptor, offset, length, samples) of every frame; a frame's key is (file, offset).
ranges = [(fds[read.get("file", job["path"])], o, n, c) for read in job["reads"] for o, n, c in read["frames"]]
b0 = read_bytes(); t0 = time.perf_counter()
if threads == 0:
    fd = ranges[0][0]
    lo = min(o for _, o, _, _ in ranges); hi = max(o + n for _, o, n, _ in ranges)
    span = os.pread(fd, hi - lo, lo)
    data = {(fd, o): span[o - lo:o - lo + n] for _, o, n, _ in ranges}
elif threads == 1:
    data = {(fd, o): os.pread(fd, n, o) for fd, o, n, _ in ranges}
else:
    with ThreadPoolExecutor(threads) as pool:
        data = dict(zip([(fd, o) for fd, o, _, _ in ranges], pool.map(lambda r: os.pread(r[0], r[2], r[1]), ranges)))
dt = time.perf_counter() - t0; b1 = read_bytes()
dctx = zstandard.ZstdDecompressor()
h = hashlib.sha256()
for read in sorted(job["reads"], key=lambda r: r["id"]):
    fd = fds[read.get("file", job["path"])]
    parts = [svb16_decode(dctx.decompress(data[(fd, o)], max_output_size=4 * c + 8), c) for o, _, c in read["frames"]]
    h.update(read["id"].encode()); h.update(np.concatenate(parts).tobytes())
print(dt, b1 - b0, h.hexdigest())
"""


class Fresh:
    """One fresh interpreter per round running `script` on a job file."""

    def __init__(self, script, job_file, *args, env=None):
        self.argv = [sys.executable, "-c", script, str(job_file), *map(str, args)]
        self.env = {**os.environ, **(env or {})}
        self.bytes = []
        self.extra = []  # the warm time of the same batch, where the script prints it
        self.cpu = []  # CPU time (all threads, user and system) of the cold batch and of it warm

    def run(self):
        out = subprocess.run(self.argv, check=True, capture_output=True, text=True, env=self.env).stdout.split()
        self.bytes.append(int(out[1]))
        self.extra.extend(float(x) for x in out[3:4])
        if len(out) >= 6:
            self.cpu.append((float(out[4]), float(out[5])))
        return float(out[0]), out[2]

    def time_round(self):
        return self.run()[0]


def frame_table(path, embedded):
    """read id -> [(file offset, length, samples)] of its frames, from the file's bytes read
    with plain reads (never mapped: the bench process must not hold the file's pages)."""
    whole = pa.py_buffer(Path(path).read_bytes())

    def table(kind):
        off, length = embedded[kind]
        return pa.ipc.open_file(pa.BufferReader(whole.slice(off, length))).read_all()

    reads = table(READS_TABLE)
    signal = table(SIGNAL_TABLE)
    rows = []
    for chunk_ids, chunk_sig, chunk_n in zip(signal["read_id"].chunks, signal["signal"].chunks, signal["samples"].chunks):
        offsets = np.frombuffer(chunk_sig.buffers()[1], np.int64)[chunk_sig.offset: chunk_sig.offset + len(chunk_sig) + 1]
        base = chunk_sig.buffers()[2].address - whole.address
        for o0, o1, n in zip(offsets[:-1], offsets[1:], chunk_n.to_numpy()):
            rows.append((base + int(o0), int(o1 - o0), int(n)))
    frames = {}
    for rid, sig_rows in zip(reads["read_id"].to_pylist(), reads["signal"].to_pylist()):
        h = bytes(rid).hex()
        frames[f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"] = [rows[r] for r in sig_rows]
    del whole
    return frames


def pages_of(ranges):
    """The pages (numbers) that (offset, length, _) ranges touch."""
    pages = set()
    for o, n, _ in ranges:
        pages.update(range(o // PAGE, (o + n - 1) // PAGE + 1))
    return pages


def page_floor(ranges):
    """Bytes of the pages the ranges touch: what any reader through the page cache reads."""
    return len(pages_of(ranges)) * PAGE


def write_job(tmp, name, path, batch, warm, frames, files=None):
    """`frames`: read id -> its frames; with `files` (a directory's), read id -> (file, frames)."""
    job = Path(tmp) / f"{name}.json"
    reads = ([{"id": i, "file": frames[i][0], "frames": frames[i][1]} for i in batch] if files
             else [{"id": i, "frames": frames[i]} for i in batch])
    job.write_text(json.dumps({"path": str(path), "batch": batch, "warm": warm, "bench_dir": str(HERE),
                               "reads": reads, "files": files}))
    return job


def batch_vs_limit(tmp, label, path, batch, warm, frames, *, consecutive, files=None):
    job = write_job(tmp, label.replace(" ", "_"), path, batch, warm, frames, files)
    if files:
        frames = {i: f for i, (_, f) in frames.items()}
    ours = Fresh(OURS, job)
    limits = {"span": Fresh(PREAD, job, 0)} if consecutive else {f"pread{t}": Fresh(PREAD, job, t) for t in (1, 4, 16, 64)}
    # The request depth (ORVALUNE_IO_DEPTH; ours runs the default, 1024), for the README's figure.
    depths = {} if consecutive else {f"depth{d}": Fresh(OURS, job, env={"ORVALUNE_IO_DEPTH": str(d)})
                                     for d in (1, 8, 64)}
    # Past the page cache, as a run more than four times the memory that could cache it reads
    # by default (forced here with ORVALUNE_IO_DIRECT=1: this file fits).
    direct = Fresh(OURS, job, env={"ORVALUNE_IO_DIRECT": "1"})
    want = ours.run()[1]
    for name, lim in {**limits, **depths, "direct": direct}.items():
        assert lim.run()[1] == want, f"{name} found other samples than ours"
    t = interleaved({"ours": ours, **limits, **depths, "direct": direct}, rounds=ROUNDS)
    best = min(limits, key=lambda k: t[k])
    frame_bytes = sum(n for i in batch for _, n, _ in frames[i])
    floor = page_floor([r for i in batch for r in frames[i]])
    got = statistics.median(ours.bytes)
    ms = lambda s: f"{s * 1e3:.1f} ms"
    if consecutive:
        warm = statistics.median(ours.extra)
        line(f"cold {label} ÷ one sequential read of its span", t["ours"] / t["span"], at_most(1.1),
             f"ours {ms(t['ours'])}, one pread of the {frame_bytes / 2**20:.2f} MiB span {ms(t['span'])}; "
             f"the same batch decoded warm {ms(warm)}: cold ÷ the larger of the two {t['ours'] / max(warm, t['span']):.2f}")
        # With as many cores as this bench's machine has, a disk as fast as the decoding leaves
        # the cold batch bound by the processor: the kernel's side of the reads costs CPU too.
        cold_cpu = statistics.median(c for c, _ in ours.cpu)
        warm_cpu = statistics.median(w for _, w in ours.cpu)
        print(f"  CPU time of the batch (all threads): cold {ms(cold_cpu)}, warm {ms(warm_cpu)}; "
              f"cold CPU time ÷ {os.cpu_count()} cores {ms(cold_cpu / os.cpu_count())}")
        line(f"cold {label}, ORVALUNE_IO_DIRECT=1 ÷ one sequential read of its span", t["direct"] / t["span"],
             at_most(1.1), f"{ms(t['direct'])}; {statistics.median(direct.bytes) / 2**20:.2f} MiB read")
    else:
        others = ", ".join(f"{k[5:]} threads {ms(t[k])}" for k in limits)
        line(f"cold {label} ÷ the pread limit", t["ours"] / t[best], at_most(1.2),
             f"ours {ms(t['ours'])}; the same frames with os.pread: {others}")
        line(f"cold {label}, ORVALUNE_IO_DEPTH 1024 (default) ÷ 1", t["ours"] / t["depth1"], None,
             f"ranges asked for ahead of the decoding: 1 {ms(t['depth1'])}, 8 {ms(t['depth8'])}, "
             f"64 {ms(t['depth64'])}, 1024 {ms(t['ours'])}")
    if files:  # a run's metadata pages (its reads' rows) are cold too and outweigh these tiny frames
        print(f"  bytes read {got / 2**20:.2f} MiB for {frame_bytes / 2**20:.2f} MiB of frames "
              f"in pages of {floor / 2**20:.2f} MiB; the rest: the reads' rows in the reads and signal tables")
        return
    line(f"cold {label}: bytes read ÷ frame bytes", got / frame_bytes, at_most(1.15),
         f"{got / 2**20:.2f} MiB read for {frame_bytes / 2**20:.2f} MiB of frames; the pages they lie in "
         f"(what any read through the page cache must bring in) {floor / 2**20:.2f} MiB = "
         f"{floor / frame_bytes:.2f}x the frames; ours ÷ that floor {got / floor:.2f}")
    if not consecutive:
        direct_bytes = statistics.median(direct.bytes)
        line(f"cold {label}, ORVALUNE_IO_DIRECT=1 ÷ the pread limit", t["direct"] / t[best], at_most(1.2),
             f"{ms(t['direct'])}")
        line(f"cold {label}, ORVALUNE_IO_DIRECT=1: bytes read ÷ frame bytes", direct_bytes / frame_bytes,
             at_most(1.15), f"{direct_bytes / 2**20:.2f} MiB read in the device's blocks, past the page cache")


def tail_bytes(path, embedded):
    """The POD5 footer and each embedded table's Arrow footer, the bytes an index must read
    besides the identifier column."""
    data = Path(path).read_bytes()
    total = 32 + int.from_bytes(data[-32:-24], "little", signed=True) + 8
    for off, length in embedded.values():
        end = off + length
        total += int.from_bytes(data[end - 10:end - 6], "little", signed=True) + 10
    return total


def _blocks(data):
    """(offset, metadata length) of each record batch of an Arrow IPC file, from its footer."""
    from pod5_writer import _fb_deref, _fb_field
    n = len(data)
    footer = bytes(data[n - 10 - int.from_bytes(data[n - 10:n - 6], "little", signed=True): n - 10])
    blocks = _fb_deref(footer, _fb_field(footer, _fb_deref(footer, 0), 3))
    count = int.from_bytes(footer[blocks:blocks + 4], "little")
    return [(int.from_bytes(footer[blocks + 4 + 24 * i: blocks + 12 + 24 * i], "little", signed=True),
             int.from_bytes(footer[blocks + 12 + 24 * i: blocks + 16 + 24 * i], "little", signed=True))
            for i in range(count)]


def index_page_floor(path, embedded):
    """Bytes of the pages an index must read through the page cache: the footers, every record
    batch's header with the identifier column right behind it (reads table) and every record
    batch's header (signal table, for its row count)."""
    return len(_index_pages(path, embedded)) * PAGE


def _index_pages(path, embedded):
    from pod5_writer import batch_headers
    data = Path(path).read_bytes()
    ranges = [(len(data) - 32 - int.from_bytes(data[-32:-24], "little", signed=True) - 8,
               32 + int.from_bytes(data[-32:-24], "little", signed=True) + 8, 0)]
    for kind, (off, length) in embedded.items():
        table = data[off:off + length]
        footer = int.from_bytes(table[-10:-6], "little", signed=True) + 10
        ranges.append((off + length - footer, footer, 0))
        blocks = _blocks(table)
        if kind == READS_TABLE:
            for (at, meta), (_, _, buffers) in zip(blocks, batch_headers(table)):
                ids_at, ids_len = (int.from_bytes(table[buffers[1] + k:buffers[1] + k + 8], "little") for k in (0, 8))
                ranges.append((off + at, meta + ids_at + ids_len, 0))
        elif kind == SIGNAL_TABLE:
            ranges += [(off + at, meta, 0) for at, meta in blocks]
    return pages_of(ranges)


def first_call(tmp, path, ids, embedded):
    job = write_job(tmp, "first", path, [ids[len(ids) // 2]], [], {ids[len(ids) // 2]: []})
    ours = Fresh(FIRST, job)
    # Past the page cache, as a run of over four times the memory that could cache it is indexed.
    direct = Fresh(FIRST, job, env={"ORVALUNE_IO_DIRECT": "1"})
    rounds = [ours.run() for _ in range(3)]
    direct_rounds = [direct.run() for _ in range(3)]
    assert all(r[1] == "1" for r in rounds + direct_rounds)
    need = tail_bytes(path, embedded) + 16 * len(ids)
    got = statistics.median(ours.bytes)
    floor = index_page_floor(path, embedded)
    ms = lambda rs: f"{statistics.median(r[0] for r in rs) * 1e3:.0f} ms"
    line("cold first call on one file: bytes read ÷ footers + identifier column", got / need, at_most(1.5),
         f"{got / 2**20:.2f} MiB read, in {ms(rounds)}, to deliver one read of {len(ids):,}; footers and "
         f"identifiers {need / 2**20:.2f} MiB; the pages they and the record-batch headers lie in "
         f"{floor / 2**20:.2f} MiB (what any index read through the page cache reads; ours ÷ those pages "
         f"{got / floor:.2f})")
    got = statistics.median(direct.bytes)
    line("cold first call on one file, ORVALUNE_IO_DIRECT=1: bytes read ÷ footers + identifier column",
         got / need, at_most(1.5), f"{got / 2**20:.2f} MiB read, in {ms(direct_rounds)}: the headers and "
         f"identifier columns in the device's blocks, past the page cache")


# The limit of opening a run: exactly the pages its index needs (footers, headers, identifier
# columns), known in advance, read with os.pread by `threads` threads.
OPEN_LIMIT = COMMON + r"""
from concurrent.futures import ThreadPoolExecutor
threads = int(sys.argv[2])
evict(job["files"])
fds = {p: os.open(p, os.O_RDONLY) for p in job["files"]}
work = [(fds[p], o, n) for p, ranges in job["ranges"].items() for o, n in ranges]
b0 = read_bytes(); t0 = time.perf_counter()
with ThreadPoolExecutor(threads) as pool:
    got = sum(map(len, pool.map(lambda w: os.pread(w[0], w[2], w[1]), work)))
dt = time.perf_counter() - t0; b1 = read_bytes()
print(dt, b1 - b0, got)
"""

OPEN_OURS = COMMON + r"""
import nerit_core as nc
evict(job["files"])
b0 = read_bytes(); t0 = time.perf_counter()
got = nc.read_pod5_batch(job["path"], job["batch"])
dt = time.perf_counter() - t0; b1 = read_bytes()
print(dt, b1 - b0, len(got))
"""


def index_ranges(path):
    """Page-aligned (offset, length) ranges of what an index of the file needs."""
    from bench_bulk_read import embedded_tables
    embedded = embedded_tables(path)
    pages = []
    floor_pages = sorted(_index_pages(path, embedded))
    for p in floor_pages:
        if pages and pages[-1][1] == p:
            pages[-1][1] = p + 1
        else:
            pages.append([p, p + 1])
    return [(a * PAGE, (b - a) * PAGE) for a, b in pages]


def open_run(tmp):
    from datasets import scale_dirs
    directory, ids = scale_dirs((400,))[400]
    files = sorted(str(p) for p in directory.glob("*.pod5"))
    job = Path(tmp) / "open_run.json"
    job.write_text(json.dumps({"path": str(directory), "batch": [ids[len(ids) // 2]], "files": files,
                               "ranges": {f: index_ranges(f) for f in files}}))
    ours = Fresh(OPEN_OURS, job)
    limits = {f"pread{t}": Fresh(OPEN_LIMIT, job, t) for t in (4, 16, 64)}
    assert ours.run()[1] == "1"
    t = interleaved({"ours": ours, **limits}, rounds=ROUNDS)
    best = min(limits, key=lambda k: t[k])
    need = sum(n for f in json.loads(job.read_text())["ranges"].values() for _, n in f)
    ms = lambda s: f"{s * 1e3:.0f} ms"
    line(f"cold first call on a run of {len(files)} files ÷ reading what its index needs", t["ours"] / t[best],
         at_most(1.2),
         f"ours {ms(t['ours'])}, {statistics.median(ours.bytes) / 2**20:.1f} MiB read; the pages of the footers, "
         f"headers and identifier columns ({need / 2**20:.1f} MiB) read with os.pread: "
         + ", ".join(f"{k[5:]} threads {ms(t[k])}" for k in limits))


# Cutting chunks from a cold batch, and the two costs it must not exceed together: the same
# batch's bulk read cold and its extraction warm.
EXTRACT = COMMON + r"""
import pickle, statistics, numpy as np, nerit_core as nc
kw = pickle.load(open(job["kwargs"], "rb"))
nc.read_pod5_batch(job["path"], job["warm"])
evict(job["files"])
if sys.argv[2] == "bulk":
    b0 = read_bytes(); t0 = time.perf_counter()
    got = nc.read_pod5_batch(job["path"], kw["read_ids"])
    print(time.perf_counter() - t0, read_bytes() - b0, len(got))
    sys.exit()
b0 = read_bytes(); t0 = time.perf_counter()
chunks = nc.extract_inference_chunks(job["path"], **kw)
cold = time.perf_counter() - t0; b1 = read_bytes()
warm = []
for _ in range(5):
    t0 = time.perf_counter(); again = nc.extract_inference_chunks(job["path"], **kw); warm.append(time.perf_counter() - t0)
h = hashlib.sha256()
for c in chunks:
    h.update(c[0].tobytes()); h.update(c[1].tobytes()); h.update(str(c[3:]).encode())
print(cold, b1 - b0, h.hexdigest(), statistics.median(warm))
"""


def run_batch(tmp):
    """A random batch spread over a run of many files, as a real job's batches are."""
    from bench_bulk_read import embedded_tables
    from datasets import scale_dirs
    directory, ids = scale_dirs((400,))[400]
    files = sorted(str(p) for p in directory.glob("*.pod5"))
    frames = {}
    for f in files:
        frames.update({i: (f, fr) for i, fr in frame_table(f, embedded_tables(f)).items()})
    rng = np.random.default_rng(14)
    picked = rng.choice(len(ids), 256 + 2000, replace=False)
    batch_vs_limit(tmp, f"random batch of 256 reads from {len(files)} files", directory,
                   [ids[i] for i in picked[:256]], [ids[i] for i in picked[256:]], frames,
                   consecutive=False, files=files)


def extraction(tmp):
    import pickle

    import synthetic_reads as sr
    from bench_extraction import SETTINGS
    from datasets import synthetic_dir
    root, reads = synthetic_dir(2_512, min_samples=16_000, max_samples=24_000, seed=8)
    rng = np.random.default_rng(12)
    picked = rng.permutation(len(reads))
    batch, warm = [reads[i] for i in picked[:256]], [reads[i].read_id for i in picked[256:]]
    kwargs = Path(tmp) / "extract.pkl"
    kwargs.write_bytes(pickle.dumps({**sr.extraction_inputs(batch), **SETTINGS}))
    job = Path(tmp) / "extract.json"
    job.write_text(json.dumps({"path": str(root), "warm": warm, "kwargs": str(kwargs),
                               "files": sorted(str(p) for p in root.rglob("*.pod5"))}))
    cut, bulk = Fresh(EXTRACT, job, "cut"), Fresh(EXTRACT, job, "bulk")
    warm_times = []

    class Cut:
        def time_round(self):
            out = subprocess.run(cut.argv, check=True, capture_output=True, text=True).stdout.split()
            warm_times.append(float(out[3]))
            return float(out[0])

    t = interleaved({"cut": Cut(), "bulk": bulk}, rounds=ROUNDS)
    warm_cut = statistics.median(warm_times)
    ms = lambda s: f"{s * 1e3:.1f} ms"
    line("cold batch of 256 reads cut into chunks ÷ its bulk read cold + its extraction warm",
         t["cut"] / (t["bulk"] + warm_cut), at_most(1.1),
         f"extract_inference_chunks cold {ms(t['cut'])}; read_pod5_batch cold {ms(t['bulk'])} + "
         f"extract_inference_chunks warm {ms(warm_cut)}")


def main():
    path, ids, embedded = random_walk_file(name="cold")
    frames = frame_table(path, embedded)
    rng = np.random.default_rng(11)
    # File order is the order the writer was given the reads in.
    start = len(ids) // 3
    consecutive = ids[start:start + 256]
    others = ids[:start] + ids[start + 256:]
    picked = rng.choice(len(others), 256 + 2000, replace=False)
    random_batch = [others[i] for i in picked[:256]]
    warm = [others[i] for i in picked[256:]]
    with tempfile.TemporaryDirectory() as tmp:
        batch_vs_limit(tmp, "random batch of 256 reads", path, random_batch, warm, frames, consecutive=False)
        batch_vs_limit(tmp, "batch of 256 consecutive reads", path, consecutive, warm, frames, consecutive=True)
        first_call(tmp, path, ids, embedded)
        open_run(tmp)
        run_batch(tmp)
        extraction(tmp)


if __name__ == "__main__":
    main()
