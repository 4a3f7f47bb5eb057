"""A run's real size: directories of 100 and 400 files of 4,000 short reads (400,000 and 1.6 million
reads), each opened once per process, as every DataLoader worker does.

- The first call in a fresh process (open, index, read one read) against what a NumPy user would
  write to index the same run: pyarrow reads every file's identifier column, NumPy sorts them all
  once and a binary search finds the read, whose signal is then decoded with pyarrow, zstandard
  and NumPy. Both sides print a digest of the samples they found, compared before timing. The
  user is handed the tables' positions in each file (our container parser, untimed).
- How the first call grows from 400,000 to 1.6 million reads (linear: 4x).
- The anonymous memory our process holds after that call, per read of the run.
- A warm call of 256 random reads on the larger run against the same size of call on the smaller.
- Four DataLoader-style workers forked from a process that opened the larger run, each reading
  batches: the proportional set size (PSS) they hold for the dataset, against one copy of it.
"""
import inspect
import json
import os
import subprocess
import sys

import numpy as np

import nerit_core as nc
from bench_bulk_read import DECODE_ROWS, embedded_tables, svb16_decode
from datasets import scale_dirs
from harness import Child, at_most, fmt, interleaved, line
from pod5_writer import READS_TABLE, SIGNAL_TABLE

ANON = """
def anon():
    with open("/proc/self/status") as f:
        for l in f:
            if l.startswith("RssAnon:"):
                return int(l.split()[1]) * 1024
"""

# Prints its timed seconds, a digest of the samples it read and its anonymous memory growth.
OURS = ANON + """
import hashlib, sys, time, pyarrow, nerit_core as nc
a0 = anon()
t = time.perf_counter(); r = nc.read_pod5_batch(sys.argv[1], [sys.argv[2]]); dt = time.perf_counter() - t
a1 = anon()
assert len(r) == 1
print(dt)
print(hashlib.sha1(next(iter(r.values()))[0].tobytes()).hexdigest())
print(a1 - a0)
"""

NUMPY = """
import hashlib, json, sys, time
import numpy as np, pyarrow as pa, pyarrow.ipc as ipc, zstandard
""" + inspect.getsource(svb16_decode) + """
files = json.load(open(sys.argv[1]))
target = bytes.fromhex(sys.argv[2].replace("-", ""))
t = time.perf_counter()
only_ids = ipc.IpcReadOptions(included_fields=[0])
columns, maps = [], []
for path, reads_at, _ in files:
    whole = pa.memory_map(path).read_buffer()
    maps.append(whole)
    col = ipc.open_file(pa.BufferReader(whole.slice(*reads_at)), options=only_ids).read_all().column(0)
    columns.append(np.concatenate([np.frombuffer(c.storage.buffers()[1] if hasattr(c, "storage") else c.buffers()[1],
                                                 dtype=">u8")[2 * c.offset: 2 * (c.offset + len(c))]
                                   for c in col.chunks]).reshape(-1, 2))
ids = np.concatenate(columns)
file_of = np.repeat(np.arange(len(columns)), [len(c) for c in columns])
# Identifiers are random: their first 8 bytes, as native integers, sort them (the last 8 only
# confirm the hit). This is several times faster than a two-key sort of the whole identifiers.
hi = ids[:, 0].astype(np.uint64)
order = np.argsort(hi)
hi_sorted = hi[order]
want_hi, want_lo = np.frombuffer(target, ">u8").astype(np.uint64)
k = int(np.searchsorted(hi_sorted, want_hi))
while k < len(order) and hi_sorted[k] == want_hi and ids[order[k], 1] != want_lo:
    k += 1
assert k < len(order) and hi_sorted[k] == want_hi
entry = order[k]
f = int(file_of[entry]); row = int(entry - sum(len(c) for c in columns[:f]))
path, reads_at, signal_at = files[f]
reads = ipc.open_file(pa.BufferReader(maps[f].slice(*reads_at)))
for b in range(reads.num_record_batches):
    batch = reads.get_batch(b)
    if row < batch.num_rows:
        rows = batch.column("signal")[row].as_py()
        break
    row -= batch.num_rows
signal = ipc.open_file(pa.BufferReader(maps[f].slice(*signal_at)))
""" + DECODE_ROWS + """
dt = time.perf_counter() - t
print(dt)
print(hashlib.sha1(samples.astype(np.int16).tobytes()).hexdigest())
print(0)
"""

# Opens the run, forks four workers that each read batches of 256 reads, and prints the sum of
# the workers' proportional anonymous memory (Pss_Anon) while they are all still alive, then the
# parent's own anonymous growth from opening the run.
FORKED = ANON + """
import os, sys, pyarrow, numpy as np, nerit_core as nc
directory, ids = sys.argv[1], open(sys.argv[2]).read().split()
a0 = anon()
nc.read_pod5_batch(directory, ids[:1])
grown = anon() - a0
children = []
for w in range(4):
    ready_r, ready_w = os.pipe(); go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child leaves here whatever happens: an exception must not run the parent's code.
        status = 1
        try:
            os.close(ready_r); os.close(go_w)
            rng = np.random.default_rng(w)
            for _ in range(10):
                batch = [ids[i] for i in rng.choice(len(ids), 256, replace=False)]  # of the sample
                assert len(nc.read_pod5_batch(directory, batch)) == 256
            os.write(ready_w, b"x"); os.read(go_r, 1)
            status = 0
        except BaseException:
            import traceback; traceback.print_exc()
        finally:
            os._exit(status)
    # Only the child writes "ready" and reads "go". With the parent's copies of those ends closed
    # (before the next fork, so later children do not inherit them either), a child that dies
    # early reads as end of file instead of a wait without end.
    os.close(ready_w); os.close(go_r)
    children.append((pid, ready_r, go_w))
total = 0
for pid, ready_r, _ in children:
    if os.read(ready_r, 1) != b"x":
        for _, _, go_w in children:
            os.close(go_w)  # the others read end of file and leave
        codes = [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p, _, _ in children]
        sys.exit(f"forked worker {pid} failed; exit codes {codes}")
for pid, _, _ in children:
    with open(f"/proc/{pid}/smaps_rollup") as f:
        total += sum(int(l.split()[1]) * 1024 for l in f if l.startswith("Pss_Anon:"))
for pid, _, go_w in children:
    os.write(go_w, b"x"); os.waitpid(pid, 0)
print(total)
print(grown)
"""


class Fresh:
    def __init__(self, script, *args):
        self.argv = [sys.executable, "-c", script, *map(str, args)]
        self.last = None

    def run(self):
        out = subprocess.run(self.argv, check=True, capture_output=True, text=True).stdout.split()
        self.last = (float(out[0]), out[1], int(out[2]))
        return self.last

    def time_round(self):
        return self.run()[0]


def numpy_inputs(directory, cache):
    """The tables' positions in every file of the directory, for the NumPy user."""
    listing = cache / f"{directory.name}.tables.json"
    if not listing.exists():
        files = []
        for path in sorted(directory.glob("*.pod5")):
            e = embedded_tables(path)
            files.append([str(path), list(e[READS_TABLE]), list(e[SIGNAL_TABLE])])
        listing.write_text(json.dumps(files))
    return listing


def main():
    dirs = scale_dirs((1, 100, 400))
    control = dirs.pop(1)
    small, large = sorted(dirs)
    first, anon_per_read = {}, None
    for n in (small, large):
        directory, ids = dirs[n]
        target = ids[len(ids) // 2 + 1]
        ours = Fresh(OURS, directory, target)
        base = Fresh(NUMPY, numpy_inputs(directory, directory.parent), target)
        assert ours.run()[1] == base.run()[1], "the two first calls found different samples"
        t = interleaved({"ours": ours, "numpy": base}, rounds=5)
        first[n] = t
        line(f"first call, {len(ids):,} reads in {n} files ÷ NumPy index", t["ours"] / t["numpy"],
             at_most(1.0) if n == large else None,
             f"ours {fmt(t['ours'])} (open, index, read one read); pyarrow reading every identifier "
             f"column + one NumPy sort + decoding it {fmt(t['numpy'])} (medians of 5 fresh processes)")
        if n == large:
            anon_per_read = ours.last[2] / len(ids)
    n_small, n_large = len(dirs[small][1]), len(dirs[large][1])
    line(f"first call growth, {n_small:,} -> {n_large:,} reads", first[large]["ours"] / first[small]["ours"],
         at_most(4.4), f"reads x{n_large / n_small:.1f}; the NumPy index grows "
         f"x{first[large]['numpy'] / first[small]['numpy']:.2f}")
    line("anonymous bytes per read after the first call", anon_per_read, at_most(32),
         f"{anon_per_read * n_large / 2**20:.1f} MiB for {n_large:,} reads (a fresh process's growth)")

    rng = np.random.default_rng(9)
    batches = {n: [dirs[n][1][i] for i in rng.choice(len(dirs[n][1]), 256, replace=False)] for n in dirs}
    for n in dirs:
        assert len(nc.read_pod5_batch(str(dirs[n][0]), batches[n])) == 256
    t = interleaved({n: (lambda n=n: nc.read_pod5_batch(str(dirs[n][0]), batches[n])) for n in dirs},
                    min_time=0.05)
    line(f"warm 256 reads: {n_large:,} ÷ {n_small:,} reads", t[large] / t[small], at_most(1.3),
         f"{fmt(t[large])} against {fmt(t[small])}")

    # A real job's batches are reads the process has not read before, from a run far bigger than
    # what it has touched: every round reads 256 new reads (the run's files all in the page cache).
    fresh = {}
    for n in (small, large):
        directory, ids = dirs[n]
        for f in directory.glob("*.pod5"):
            with open(f, "rb") as fh:
                while fh.read(1 << 24):
                    pass
        setup = (f"import nerit_core as nc, numpy as np\nd = {str(directory)!r}\n"
                 f"ids = open({str(directory.parent / (directory.name + '.ids'))!r}).read().split()\n"
                 f"order = np.random.default_rng(13).permutation(len(ids))\nnext_at = [0]\n"
                 f"nc.read_pod5_batch(d, [ids[order[-1]]])\n"
                 f"def batch():\n    k = next_at[0]; next_at[0] += 256\n    return [ids[i] for i in order[k:k + 256]]")
        (directory.parent / (directory.name + ".ids")).write_text("\n".join(ids))
        fresh[n] = Child(setup, "assert len(nc.read_pod5_batch(d, batch())) == 256")
    t = interleaved(fresh, rounds=15)
    line(f"warm 256 reads not read before: {n_large:,} ÷ {n_small:,} reads", t[large] / t[small], at_most(1.3),
         f"{fmt(t[large])} against {fmt(t[small])} (page faults per call: "
         f"{np.median(fresh[large].faults):,.0f} against {np.median(fresh[small].faults):,.0f})")
    # The rounds above include each file's first touch (its first reads-table batch through Arrow,
    # its signal footer), spread over the first ten batches or so on the larger run and the first
    # two on the smaller. The same processes, further on, still read only reads they have not
    # read before: what the batches of a long job cost once every file has been opened.
    later = 60
    for c in fresh.values():
        c.faults.clear()
    t = interleaved(fresh, rounds=later)
    for c in fresh.values():
        c.close()
    # Each `interleaved` call starts with a warm-up round: these are batches 18 onwards.
    line(f"  the same, batches 18-{17 + later} of each process", t[large] / t[small], None,
         f"{fmt(t[large])} against {fmt(t[small])} (page faults per call: "
         f"{np.median(fresh[large].faults[-later:]):,.0f} against {np.median(fresh[small].faults[-later:]):,.0f})")

    # The same workers over a run of one file: what is left of the difference is the run's.
    forked = {}
    for name, (directory, ids) in (("run", dirs[large]), ("control", control)):
        # The same number of candidate identifiers in both, so that the Python state is alike.
        id_file = directory.parent / f"sample_{directory.name}.txt"
        if not id_file.exists():
            sample = np.random.default_rng(4).choice(len(ids), 4_000, replace=False)
            id_file.write_text("\n".join(ids[i] for i in sample))
        out = subprocess.run([sys.executable, "-c", FORKED, str(directory), str(id_file)], check=True,
                             capture_output=True, text=True).stdout.split()
        forked[name] = (int(out[0]), int(out[1]))
    workers = forked["run"][0] - forked["control"][0]
    copy = forked["run"][1] - forked["control"][1]
    line("4 forked workers' PSS for the run ÷ one copy", workers / copy, at_most(1.5),
         f"the workers' Pss_Anon in all, less that of the same workers over a one-file run: "
         f"{workers / 2**20:.1f} MiB; one copy (the parent's growth from opening {n_large:,} reads, "
         f"less the one-file run's) {copy / 2**20:.1f} MiB")

if __name__ == "__main__":
    main()
