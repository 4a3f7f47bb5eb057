"""compute_signal_stats on a 50,000-sample read with 5,000 bases, against a NumPy loop.

The baseline computes the moments with NumPy directly (SciPy's skew and kurtosis would add
per-call overhead and flatter the ratio)."""
import numpy as np

import nerit_core as nc
from harness import best_time, report


def numpy_loop(signal, sig_map):
    n = len(sig_map) - 1
    out = np.zeros((6, n), np.float32)
    for i in range(n):
        x = signal[max(sig_map[i], 0): max(sig_map[i + 1], 0)].astype(np.float64)
        if len(x) == 0:
            continue
        mu = x.mean()
        d = x - mu
        m2 = (d * d).mean()
        skew = (d ** 3).mean() / m2 ** 1.5 if m2 > 0 else 0.0
        kurt = (d ** 4).mean() / m2 ** 2 - 3 if m2 > 0 else 0.0
        out[:, i] = (mu, np.median(x), np.sqrt(m2), np.ptp(x), skew, kurt)
    return out


def main():
    rng = np.random.default_rng(0)
    signal = rng.normal(size=50_000).astype(np.float32)
    sig_map = np.concatenate([[0], np.sort(rng.choice(np.arange(1, 50_000), 4_999, replace=False)), [50_000]])
    sig_map = sig_map.astype(np.int64)
    ours = best_time(lambda: nc.compute_signal_stats(signal, sig_map))
    base = best_time(lambda: numpy_loop(signal, sig_map), repeat=2, min_time=0)
    report("compute_signal_stats (50k samples, 5k bases)", ours, base, baseline_name="NumPy loop", target=50)


if __name__ == "__main__":
    main()
