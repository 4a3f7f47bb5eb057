"""Small timing harness: best-of-N wall time, and a line per comparison with the ratio."""
from __future__ import annotations

import time


def best_time(fn, *, repeat: int = 5, min_time: float = 0.2) -> float:
    """Best per-call time over `repeat` rounds, each running fn enough times to last min_time."""
    fn()  # warm up (caches, first-call costs)
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time or n >= 1 << 20:
            break
        n *= 2
    best = dt / n
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def report(name: str, ours: float, baseline: float, *, baseline_name: str, target: float | None = None,
           unit: str = "s") -> float:
    ratio = baseline / ours
    verdict = "" if target is None else ("  (target ≥ %g×: %s)" % (target, "met" if ratio >= target else "NOT met"))
    print(f"{name:<44} ours {fmt(ours, unit):>12}   {baseline_name} {fmt(baseline, unit):>12}   "
          f"ratio {ratio:8.1f}×{verdict}", flush=True)
    return ratio


def fmt(seconds: float, unit: str) -> str:
    if unit != "s":
        return f"{seconds:.3g} {unit}"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"
