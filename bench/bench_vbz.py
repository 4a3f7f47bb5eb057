"""VBZ decode throughput: every signal row of 2,000 reads decoded by the module, against zstd alone.

The baseline is the raw cost of the outer stage only: the same zstd frames decompressed one by
one with the zstandard package (no SVB16 decode, no delta sums, no file or table work). The
module's time includes finding the rows in the signal table, zstd, the SVB16 decode and building
the result arrays, on all cores; a ratio near or above 1 means the inner stage and the bookkeeping
cost little next to zstd itself.
"""
import numpy as np
import pyarrow as pa
import zstandard

import nerit_core as nc
from datasets import random_walk_file
from harness import best_time, report
from pod5_writer import READS_TABLE, SIGNAL_TABLE


def frames_of(path, embedded, ids):
    """The VBZ frames of the given reads, read with pyarrow (outside the timed region)."""
    whole = pa.memory_map(str(path)).read_buffer()

    def table(kind):
        off, length = embedded[kind]
        return pa.ipc.open_file(pa.BufferReader(whole.slice(off, length))).read_all()

    reads, signal = table(READS_TABLE), table(SIGNAL_TABLE)
    wanted = {bytes.fromhex(i.replace("-", "")) for i in ids}
    rows = [r for rid, rs in zip(reads.column("read_id").cast(pa.binary(16)).to_pylist(),
                                 reads.column("signal").to_pylist()) if rid in wanted for r in rs]
    column = signal.column("signal")
    return [column[r].as_py() for r in rows]


def main():
    path, ids, embedded = random_walk_file()
    rng = np.random.default_rng(5)
    batch = [ids[i] for i in rng.choice(len(ids), 2000, replace=False)]
    frames = frames_of(path, embedded, batch)
    dctx = zstandard.ZstdDecompressor()

    def zstd_alone():
        for f in frames:
            dctx.decompress(f)

    result = nc.read_pod5_batch(str(path), batch)
    assert len(result) == len(batch)
    n_samples = sum(len(v[0]) for v in result.values())
    compressed = sum(len(f) for f in frames)

    ours = best_time(lambda: nc.read_pod5_batch(str(path), batch), repeat=3)
    base = best_time(zstd_alone, repeat=3)
    report("VBZ decode (2,000 reads, all stages)", ours, base, baseline_name="zstd alone")
    print(f"{'':<44} ours {n_samples / ours / 1e6:,.0f} M samples/s, zstd alone "
          f"{n_samples / base / 1e6:,.0f} M samples/s, {compressed / 1e6:,.1f} MB compressed")


if __name__ == "__main__":
    main()
