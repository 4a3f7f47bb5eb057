"""extract_inference_chunks end to end on 512 reads (~20,000 samples, 10 motif positions each),
against the same pipeline written in NumPy (signal read with pyarrow and zstandard), and the
speed-up of our path from one to two cores.

The NumPy pipeline reproduces trimming, median/MAD normalisation, the move-table map, the nine
feature rows (dwell statistics over a rolling window of 5, level mean/median/std/range), the
chunk window and the one-hot encoding; its chunks are checked against ours before timing.
"""
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import nerit_core as nc
import synthetic_reads as sr
from bench_bulk_read import PyarrowReader
from datasets import synthetic_dir
from harness import report

N_READS = 512
SETTINGS = dict(signal_context_left=200, signal_context_right=200, kmer_context=2, signal_len=400,
                compute_features=True, reverse_signal=False)


def dataset():
    root, reads = synthetic_dir(N_READS, min_samples=16_000, max_samples=24_000)
    return root, reads


def numpy_pipeline(reader_for, reads):
    L, R, T, k = (SETTINGS[x] for x in ("signal_context_left", "signal_context_right", "signal_len", "kmer_context"))
    out = []
    signals = {}
    for path, reader in reader_for.items():
        signals.update(reader.read([r.read_id for r in reads]))
    for r in reads:
        raw = signals[r.read_id.replace("-", "")]
        x = raw[r.trim_offset: r.num_samples].astype(np.float32)
        med = np.float32(np.median(x))
        scale = np.float32(np.median(np.abs(x - med))) * np.float32(1.4826)
        x = (x - med) / scale if scale >= 1e-10 else x - med
        sig_map = np.append(np.flatnonzero(r.moves == 1) * r.stride, r.num_samples - r.trim_offset)
        d = np.diff(sig_map).astype(np.float32)
        B = len(d)
        padded = np.concatenate([np.full(2, d[0]), d, np.full(2, d[-1])])
        win = sliding_window_view(padded, 5)
        rmean = win.mean(axis=1, dtype=np.float32)
        rstd = np.sqrt(((win - rmean[:, None]) ** 2).mean(axis=1, dtype=np.float32))
        starts = np.clip(sig_map[:-1], 0, len(x))
        mean = np.add.reduceat(x.astype(np.float64), starts) / d
        sq = np.add.reduceat(x.astype(np.float64) ** 2, starts) / d
        std = np.sqrt(np.maximum(sq - mean ** 2, 0))
        rng_ = np.maximum.reduceat(x, starts) - np.minimum.reduceat(x, starts)
        median = np.array([np.median(x[a:b]) for a, b in zip(sig_map[:-1], sig_map[1:])], np.float32)
        feats = np.stack([d, np.log(d + np.float32(1e-6)), rmean, rstd, d / (rmean + np.float32(1e-6)),
                          mean, median, std, rng_]).astype(np.float32)
        padded_seq = "N" * k + r.sequence + "N" * k
        for p in r.motif_positions:
            a = int((sig_map[p] + sig_map[p + 1]) / 2)
            chunk = np.zeros(T, np.float32)
            lo, hi = max(a - L, 0), min(a + R, len(x))
            chunk[lo - (a - L): hi - (a - L)] = x[lo:hi]
            enc = np.zeros((4, 2 * k + 1), np.float32)
            for m, b in enumerate(padded_seq[p: p + 2 * k + 1]):
                if b in "ACGT":
                    enc["ACGT".index(b), m] = 1
            f = np.zeros((9, 2 * k + 1), np.float32)
            j0, j1 = max(p - k, 0), min(p + k + 1, B)
            f[:, j0 - (p - k): j1 - (p - k)] = feats[:, j0:j1]
            out.append((chunk, enc, f, r.read_id, p))
    return out


OURS_SCRIPT = """
import sys, time
sys.path[:0] = sys.argv[1:3]
import nerit_core as nc, synthetic_reads as sr
from bench_extraction import dataset, SETTINGS
root, reads = dataset()
kw = {**sr.extraction_inputs(reads), **SETTINGS}
nc.extract_inference_chunks(str(root), **kw)
best = min((lambda t: (nc.extract_inference_chunks(str(root), **kw), time.perf_counter() - t)[1])(time.perf_counter())
           for _ in range(5))
print(best)
"""


def ours_with_cpus(cpus):
    here = str(Path(__file__).resolve().parent)
    tests = str(Path(here).parent / "tests")
    out = subprocess.run([sys.executable, "-c", OURS_SCRIPT, here, tests], check=True, capture_output=True,
                         text=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return float(out.stdout)


def main():
    root, reads = dataset()
    kw = {**sr.extraction_inputs(reads), **SETTINGS}
    ours_chunks = nc.extract_inference_chunks(str(root), **kw)
    n_chunks = len(ours_chunks)

    from test_pod5_writer import open_container  # an independent container parser in Python

    readers = {}
    for path in sorted(Path(root).rglob("*.pod5")):
        # Embedded table offsets, as a user would find them with a container parser of their own.
        _, entries, _ = open_container(path)
        embedded = {ct: (off, size) for off, size, _, ct in reversed(entries)}
        readers[path] = PyarrowReader(path, embedded)
    t0 = time.perf_counter()
    base_chunks = numpy_pipeline(readers, reads)
    base = time.perf_counter() - t0
    assert len(base_chunks) == n_chunks
    for a, b in zip(ours_chunks[:200], base_chunks[:200]):
        assert a[3:] == b[3:]
        for x, y in zip(a[:3], b[:3]):
            np.testing.assert_allclose(x, y, rtol=1e-3, atol=1e-3)

    cpus = sorted(os.sched_getaffinity(0))
    two = ours_with_cpus(set(cpus[:2]))
    one = ours_with_cpus({cpus[0]})
    report(f"extract_inference_chunks ({N_READS} reads, {n_chunks} chunks)", two, base,
           baseline_name="NumPy pipeline", target=30)
    print(f"{'':<44} ours {n_chunks / two:,.0f} chunks/s, NumPy {n_chunks / base:,.0f} chunks/s")
    report("  the same on one core vs two", two, one, baseline_name="one core", target=1.7)


if __name__ == "__main__":
    main()
