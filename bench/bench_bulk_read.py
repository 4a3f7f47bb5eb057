"""Warm bulk reading of 2,000 reads from a 20,000-read VBZ file, against pyarrow + zstandard + NumPy.

The baseline is what a user would write without this module: the embedded reads and signal
tables opened once with pyarrow over a memory map, then per batch the rows found with a pyarrow
membership test, every signal row decompressed with zstandard and decoded with NumPy.
Also: the first call in a new process (open and index) against pyarrow scanning the identifier
column of the same file.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import zstandard

import nerit_core as nc
from datasets import random_walk_file
from harness import best_time, report
from pod5_writer import READS_TABLE, SIGNAL_TABLE


def svb16_decode(stream: bytes, count: int) -> np.ndarray:
    """Vectorised zigzag-delta SVB16 decode (the fastest a NumPy user would reasonably write)."""
    buf = np.frombuffer(stream, np.uint8)
    key_bytes = (count + 7) // 8
    wide = np.unpackbits(buf[:key_bytes], bitorder="little")[:count].astype(bool)
    widths = 1 + wide
    starts = key_bytes + np.cumsum(widths) - widths
    z = buf[starts].astype(np.uint16)
    z[wide] |= buf[starts[wide] + 1].astype(np.uint16) << 8
    d = ((z >> 1) ^ (-(z & 1).astype(np.int32)).astype(np.uint16)).astype(np.uint16)
    return np.cumsum(d, dtype=np.uint16).view(np.int16)


class PyarrowReader:
    def __init__(self, path, embedded):
        self.mm = pa.memory_map(str(path))
        whole = self.mm.read_buffer()

        def table(kind):
            off, length = embedded[kind]
            return pa.ipc.open_file(pa.BufferReader(whole.slice(off, length))).read_all()

        self.reads = table(READS_TABLE)
        self.signal = table(SIGNAL_TABLE)
        self.dctx = zstandard.ZstdDecompressor()

    def read(self, ids):
        wanted = pa.array([bytes.fromhex(i.replace("-", "")) for i in ids], pa.binary(16))
        rid = self.reads.column("read_id").cast(pa.binary(16))
        idx = pc.indices_nonzero(pc.is_in(rid, value_set=wanted))
        found = self.reads.take(idx)
        out = {}
        sig_col = self.signal.column("signal")
        cnt_col = self.signal.column("samples")
        for read_id, rows in zip(found.column("read_id").to_pylist(), found.column("signal").to_pylist()):
            parts = [svb16_decode(self.dctx.decompress(sig_col[r].as_py()), cnt_col[r].as_py()) for r in rows]
            out[str(bytes(read_id).hex())] = np.concatenate(parts)
        return out


KEEP_FREED_MEMORY = {"MALLOC_TRIM_THRESHOLD_": "1000000000", "MALLOC_TOP_PAD_": "268435456"}
WARM_OURS = """
import sys, time, nerit_core as nc
path, ids = sys.argv[1], sys.argv[2:]
nc.read_pod5_batch(path, ids)
best = 1e9
for _ in range(5):
    t = time.perf_counter(); nc.read_pod5_batch(path, ids); best = min(best, time.perf_counter() - t)
print(best)
"""
FIRST_CALL_OURS = """
import sys, time, nerit_core as nc
t = time.perf_counter(); nc.read_pod5_batch(sys.argv[1], [sys.argv[2]]); print(time.perf_counter() - t)
"""
FIRST_CALL_PYARROW = """
import json, sys, time, pyarrow as pa
off, length = json.loads(sys.argv[2])
t = time.perf_counter()
whole = pa.memory_map(sys.argv[1]).read_buffer()
ids = pa.ipc.open_file(pa.BufferReader(whole.slice(off, length))).read_all().column("read_id")
assert len(ids) > 0
print(time.perf_counter() - t)
"""


def main():
    path, ids, embedded = random_walk_file()
    rng = np.random.default_rng(3)
    batch = [ids[i] for i in rng.choice(len(ids), 2000, replace=False)]
    base_reader = PyarrowReader(path, embedded)

    ours_result = nc.read_pod5_batch(str(path), batch)
    base_result = base_reader.read(batch)
    assert len(ours_result) == len(base_result) == 2000
    for k, (samples, _, _) in list(ours_result.items())[:50]:
        assert np.array_equal(samples, base_result[k.replace("-", "")])
    n_samples = sum(len(v[0]) for v in ours_result.values())

    ours = best_time(lambda: nc.read_pod5_batch(str(path), batch), repeat=3)
    base = best_time(lambda: base_reader.read(batch), repeat=2, min_time=0)
    report("bulk read, warm (2,000 of 20,000 reads)", ours, base, baseline_name="pyarrow+zstd+NumPy", target=10)
    print(f"{'':<44} ours {n_samples / ours / 1e6:,.0f} M samples/s, baseline {n_samples / base / 1e6:,.1f} M samples/s")

    # Most of the remaining cost is the kernel supplying fresh pages for the 80 MB of output that
    # the allocator returned to it when the previous batch was freed; a data loader can keep
    # that memory in the process instead (README, "Reading a batch of reads").
    kept = subprocess.run([sys.executable, "-c", WARM_OURS, str(path), *batch], check=True, capture_output=True,
                          text=True, env={**os.environ, **KEEP_FREED_MEMORY}).stdout
    report("  the same, freed memory kept by malloc", float(kept), base, baseline_name="pyarrow+zstd+NumPy",
           target=10)

    def first_call(script, *args):
        times = [float(subprocess.run([sys.executable, "-c", script, str(path), *args], check=True,
                                      capture_output=True, text=True).stdout) for _ in range(3)]
        return min(times)

    ours_first = first_call(FIRST_CALL_OURS, ids[0])
    base_first = first_call(FIRST_CALL_PYARROW, json.dumps(list(embedded[READS_TABLE])))
    report("first call in a new process (open + index)", ours_first, base_first,
           baseline_name="pyarrow id-column scan")


if __name__ == "__main__":
    main()
