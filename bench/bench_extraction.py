"""extract_inference_chunks with default settings on 512 reads (~20,000 samples, up to 10 motif
positions each), against the same pipeline written in vectorised NumPy (signals read with pyarrow
and zstandard), and the speed-up of our path from one core to two.

The NumPy pipeline is what a competent user would write: per read, whole-array operations only
(no loop over bases or samples): trimming, reversal, median/MAD normalisation, the move-table
map, the nine default feature rows over every base (rolling dwell window of 5; level mean and
std from prefix sums, range by reduceat, the per-base median from one sort of (base, value)
keys), then per motif position the signal window, the one-hot encoding and the feature window.
Every chunk of both sides is compared before anything is timed.
"""
import os

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import nerit_core as nc
import synthetic_reads as sr
from bench_bulk_read import PyarrowReader, embedded_tables
from datasets import synthetic_dir
from harness import Child, at_least, interleaved, line, report

N_READS = 512
# The settings a model of this kind uses; everything else is the entry point's default
# (reverse_signal=True, base_onehot, the default feature channels, context in samples).
SETTINGS = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
                compute_features=True)
F32 = np.float32


def dataset():
    root, reads = synthetic_dir(N_READS, min_samples=16_000, max_samples=24_000)
    return root, reads


def _sortable(x: np.ndarray) -> np.ndarray:
    """uint32 keys whose order is the order of the float32 values (no NaN in a read)."""
    b = x.view(np.uint32)
    return np.where(b >> 31, ~b, b | np.uint32(0x80000000))


_ONEHOT = np.zeros((256, 4), F32)
for _i, _b in enumerate(b"ACGT"):
    _ONEHOT[_b, _i] = _ONEHOT[ord(chr(_b).lower()), _i] = 1
_ONEHOT[ord("U"), 3] = _ONEHOT[ord("u"), 3] = 1


def feature_rows(x: np.ndarray, sig_map: np.ndarray) -> np.ndarray:
    """The nine default per-base feature rows of one read (B columns)."""
    B = len(sig_map) - 1
    S = len(x)
    d = np.diff(sig_map).astype(F32)
    padded = np.concatenate([np.repeat(d[:1], 2), d, np.repeat(d[-1:], 2)])
    win = sliding_window_view(padded, 5)
    rmean = win.sum(axis=1, dtype=F32) / F32(5)
    rstd = np.sqrt(((win - rmean[:, None]) ** 2).sum(axis=1, dtype=F32) / F32(5))

    starts = np.clip(sig_map[:-1], 0, S)
    ends = np.clip(sig_map[1:], 0, S)
    n = np.maximum(ends - starts, 0)
    lo = starts.min()
    P = np.concatenate([[0.0], np.cumsum(x[lo:].astype(np.float64))])
    Q = np.concatenate([[0.0], np.cumsum(x[lo:].astype(np.float64) ** 2)])
    a, b = starts - lo, np.maximum(ends, starts) - lo
    nn = np.maximum(n, 1)
    mean = (P[b] - P[a]) / nn
    var = (Q[b] - Q[a]) / nn - mean * mean
    std = np.where(var > 0, np.sqrt(np.maximum(var, 0)), 0).astype(F32)

    keep = n > 0
    # Bases own consecutive sample runs: one sort of (base, value) keys orders every base's
    # values at once, and each median is read at its base's offset.
    base_of = np.repeat(np.arange(B, dtype=np.uint64), n)
    vals = x[starts[0]:starts[0] + n.sum()]  # the map is ascending: bases own consecutive runs
    keys = np.sort((base_of << np.uint64(32)) | _sortable(vals).astype(np.uint64))
    srt = (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    srt = np.where(srt >> 31, srt & np.uint32(0x7FFFFFFF), ~srt).view(F32)
    off = np.concatenate([[0], np.cumsum(n)[:-1]])
    upper = srt[np.minimum(off + n // 2, len(srt) - 1)]
    lower = srt[np.minimum(off + np.maximum(n // 2 - 1, 0), len(srt) - 1)]
    median = np.where(n % 2 == 1, upper, (lower + upper) * F32(0.5))
    rng = srt[np.maximum(off + n - 1, 0)] - srt[np.minimum(off, len(srt) - 1)]

    rows = np.stack([d, np.log(d + F32(1e-6)), rmean, rstd, d / (rmean + F32(1e-6)),
                     mean.astype(F32), median, std, rng]).astype(F32)
    rows[5:, ~keep] = 0
    return rows


def numpy_pipeline(readers, reads):
    L, R, T, k = (SETTINGS[x] for x in ("signal_context_left", "signal_context_right", "signal_len",
                                       "kmer_context"))
    signals = {}
    for reader in readers:
        signals.update(reader.read([r.read_id for r in reads]))
    out = []
    for r in reads:
        raw = signals.get(r.read_id)
        if raw is None:
            continue
        end = min(len(raw), r.num_samples)
        x = raw[max(r.trim_offset, 0):end][::-1].astype(F32)
        sig_map = np.append(np.flatnonzero(r.moves == 1) * r.stride, r.num_samples - r.trim_offset)
        sig_map = len(x) - sig_map[::-1]
        med = np.median(x)
        scale = np.median(np.abs(x - med)) * F32(1.4826)
        x = (x - med) / scale if scale >= 1e-10 else x - med
        rows = feature_rows(x, sig_map)
        B = len(sig_map) - 1
        seq = np.frombuffer(("N" * k + r.sequence + "N" * k).encode(), np.uint8)
        for p in r.motif_positions:
            if not 0 <= p < B:
                continue
            a = int(sig_map[p] + sig_map[p + 1]) // 2
            chunk = np.zeros(T, F32)
            lo, hi = max(a - L, 0), min(a + R, len(x))
            if lo < hi:
                chunk[lo - (a - L): hi - (a - L)] = x[lo:hi]
            enc = np.ascontiguousarray(_ONEHOT[seq[p: p + 2 * k + 1]].T)
            f = np.zeros((9, 2 * k + 1), F32)
            j0, j1 = max(p - k, 0), min(p + k + 1, B)
            f[:, j0 - (p - k): j1 - (p - k)] = rows[:, j0:j1]
            out.append((chunk, enc, f, r.read_id, p))
    return out


def check_equal(ours, base):
    assert len(ours) == len(base), (len(ours), len(base))
    for a, b in zip(ours, base):
        assert a[3:] == b[3:]
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
        # dwell_log comes from two log implementations (libm's and NumPy's): equal to an ulp.
        np.testing.assert_array_equal(np.delete(a[2], 1, axis=0), np.delete(b[2], 1, axis=0))
        np.testing.assert_allclose(a[2][1], b[2][1], rtol=2e-7, atol=0)


CHILD_SETUP = """
import nerit_core as nc, synthetic_reads as sr
from bench_extraction import dataset, SETTINGS
root, reads = dataset()
kw = {**sr.extraction_inputs(reads), **SETTINGS}
"""
CHILD_CALL = "nc.extract_inference_chunks(str(root), **kw)"


def main():
    root, reads = dataset()
    kw = {**sr.extraction_inputs(reads), **SETTINGS}
    readers = [PyarrowReader(path, embedded_tables(path)) for path in sorted(root.rglob("*.pod5"))]

    ours_chunks = nc.extract_inference_chunks(str(root), **kw)
    check_equal(ours_chunks, numpy_pipeline(readers, reads))
    n_chunks = len(ours_chunks)

    cpu = {}
    t = interleaved({"ours": lambda: nc.extract_inference_chunks(str(root), **kw),
                     "numpy": lambda: numpy_pipeline(readers, reads)}, rounds=5, cpu_times=cpu)
    report(f"extraction, {N_READS} reads, {n_chunks} chunks", t["ours"], t["numpy"],
           baseline_name="vectorised NumPy pipeline", goal=at_least(25))
    print(f"{'':<52}ours {n_chunks / t['ours']:,.0f} chunks/s, NumPy {n_chunks / t['numpy']:,.0f} chunks/s; "
          f"CPU time ours {cpu['ours'] * 1e3:.1f} ms (both threads), NumPy {cpu['numpy'] * 1e3:.0f} ms",
          flush=True)

    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        print("extraction, 1 core -> 2 cores: needs two processors")
        return
    with Child(CHILD_SETUP, CHILD_CALL, cpus={cpus[0]}) as one, \
            Child(CHILD_SETUP, CHILD_CALL, cpus=set(cpus[:2])) as two:
        s = interleaved({"one": one, "two": two})
    line("extraction, 1 core -> 2 cores", s["one"] / s["two"], at_least(1.85),
         f"one core {s['one'] * 1e3:.1f} ms, two cores {s['two'] * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
