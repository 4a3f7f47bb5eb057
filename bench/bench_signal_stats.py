"""compute_signal_stats on a 50,000-sample read with 5,000 bases, against vectorised NumPy.

The baseline computes all six statistics for every base at once: mean and std from running sums,
median and range from one sort of (base, value) keys, skew and kurtosis from per-sample deviations
summed per base with reduceat. Its results are compared with ours before timing: exactly, except
skew and kurtosis, whose per-base sums NumPy forms in another order (to float32 rounding).
"""
import numpy as np

import nerit_core as nc
from bench_extraction import _sortable
from harness import interleaved, report

F32 = np.float32


def numpy_stats(x: np.ndarray, sig_map: np.ndarray):
    """The six rows for a map that starts at 0 and ascends strictly inside the signal."""
    n = np.diff(sig_map)
    B = len(n)
    xd = x.astype(np.float64)
    P = np.concatenate([[0.0], np.cumsum(xd)])
    Q = np.concatenate([[0.0], np.cumsum(xd * xd)])
    a, b = sig_map[:-1], sig_map[1:]
    mean64 = (P[b] - P[a]) / n
    var = (Q[b] - Q[a]) / n - mean64 * mean64
    std = np.where(var > 0, np.sqrt(np.maximum(var, 0)), 0).astype(F32)

    base_of = np.repeat(np.arange(B, dtype=np.uint64), n)
    keys = np.sort((base_of << np.uint64(32)) | _sortable(x[:n.sum()]).astype(np.uint64))
    srt = (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    srt = np.where(srt >> 31, srt & np.uint32(0x7FFFFFFF), ~srt).view(F32)
    off = sig_map[:-1]
    median = np.where(n % 2 == 1, srt[off + n // 2], (srt[off + np.maximum(n // 2 - 1, 0)] + srt[off + n // 2]) * F32(0.5))
    rng = srt[off + n - 1] - srt[off]

    mu = np.add.reduceat(xd, off) / n
    d = xd - np.repeat(mu, n)
    d2 = d * d
    m2 = np.add.reduceat(d2, off) / n
    m3 = np.add.reduceat(d2 * d, off) / n
    m4 = np.add.reduceat(d2 * d2, off) / n
    ok = m2 > 0
    safe = np.where(ok, m2, 1)
    skew = np.where(ok, m3 / (safe * np.sqrt(safe)), 0)
    kurt = np.where(ok, m4 / (safe * safe) - 3, 0)
    return (mean64.astype(F32), median.astype(F32), std, rng.astype(F32), skew.astype(F32), kurt.astype(F32))


def main():
    rng = np.random.default_rng(0)
    signal = rng.normal(size=50_000).astype(np.float32)
    sig_map = np.concatenate([[0], np.sort(rng.choice(np.arange(1, 50_000), 4_999, replace=False)), [50_000]])
    sig_map = sig_map.astype(np.int64)
    ours_out = nc.compute_signal_stats(signal, sig_map)
    base_out = numpy_stats(signal, sig_map)
    for k, (a, b) in enumerate(zip(ours_out, base_out)):
        if k < 4:
            np.testing.assert_array_equal(a, b)
        else:
            np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)
    t = interleaved({"ours": lambda: nc.compute_signal_stats(signal, sig_map),
                     "numpy": lambda: numpy_stats(signal, sig_map)}, min_time=0.05)
    report("compute_signal_stats (50k samples, 5k bases)", t["ours"], t["numpy"],
           baseline_name="vectorised NumPy", goal=None)


if __name__ == "__main__":
    main()
