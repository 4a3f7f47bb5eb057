"""compute_signal_stats against NumPy and SciPy on random reads and maps."""
import numpy as np
import pytest
from scipy import stats

import nerit_core as nc
from test_encoding import misaligned


def reference(signal, sig_map):
    n = len(signal)
    rows = []
    for i in range(max(len(sig_map) - 1, 0)):
        a = min(max(int(sig_map[i]), 0), n)
        b = min(max(int(sig_map[i + 1]), 0), n)
        x = signal[a:b].astype(np.float64)
        if len(x) == 0:
            rows.append([0.0] * 6)
            continue
        rows.append([
            np.mean(x), np.median(x), np.std(x), np.ptp(x),
            stats.skew(x, bias=True) if np.std(x) > 0 else 0.0,
            stats.kurtosis(x, bias=True) if np.std(x) > 0 else 0.0,
        ])
    return np.array(rows, dtype=np.float64).reshape(-1, 6).T


@pytest.mark.parametrize("seed", range(8))
def test_matches_numpy_and_scipy(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(0, 400))
    signal = (rng.normal(size=n) * rng.uniform(0.5, 50) + rng.uniform(-100, 100)).astype(np.float32)
    bases = int(rng.integers(0, 60))
    # Random maps, mostly ascending, with entries below 0 and beyond the signal, and empty spans.
    sig_map = np.sort(rng.integers(-20, n + 20, size=bases + 1)).astype(np.int64)
    if bases > 3:
        sig_map[rng.integers(0, bases)] = sig_map[0] - 5  # a descending step: an empty span
    got = nc.compute_signal_stats(signal, sig_map)
    assert all(a.dtype == np.float32 and a.shape == (max(len(sig_map) - 1, 0),) for a in got)
    want = reference(signal, sig_map)
    names = ["mean", "median", "std", "range", "skew", "kurtosis"]
    for k, name in enumerate(names):
        np.testing.assert_allclose(got[k], want[k], rtol=2e-3, atol=2e-3 * (1 + np.abs(want[k]).max(initial=0)),
                                   err_msg=name)


@pytest.mark.parametrize("sig_map", [[], [5]])
def test_fewer_than_two_map_entries_gives_empty_arrays(sig_map):
    out = nc.compute_signal_stats(np.arange(10, dtype=np.float32), np.array(sig_map, np.int64))
    assert len(out) == 6 and all(a.shape == (0,) and a.dtype == np.float32 for a in out)


def test_clamped_and_empty_spans():
    signal = np.array([1, 2, 3, 4, 5, 6], np.float32)
    mean, median, std, rng_, skew, kurt = nc.compute_signal_stats(signal, np.array([-5, 2, 2, 100, 200], np.int64))
    np.testing.assert_allclose(mean, [1.5, 0.0, 4.5, 0.0])
    np.testing.assert_allclose(rng_, [1.0, 0.0, 3.0, 0.0])
    for a in (median, std, skew, kurt):
        assert a[1] == 0.0 and a[3] == 0.0


def test_layout_rules():
    sig = np.arange(10, dtype=np.float32)
    m = np.array([0, 4, 10], np.int64)
    with pytest.raises(BaseException, match="^sig_map must be contiguous$") as info:
        nc.compute_signal_stats(sig, np.array([0, 0, 4, 4, 10, 10], np.int64)[::2])
    assert not isinstance(info.value, Exception)
    # A one-element strided view is fine.
    one = np.arange(10, dtype=np.float32)[3:4:2]
    assert nc.compute_signal_stats(one, np.array([0, 1], np.int64))[0][0] == 3.0
    # Results own their memory and are writeable.
    out = nc.compute_signal_stats(sig, m)
    assert all(a.flags.writeable and a.flags.c_contiguous for a in out)


def test_contiguous_but_misaligned_inputs_give_the_aligned_results():
    rng = np.random.default_rng(3)
    signal = rng.normal(size=50).astype(np.float32)
    sig_map = np.array([0, 3, 9, 9, 20, 33, 50], np.int64)
    want = nc.compute_signal_stats(signal, sig_map)
    for sig_in, map_in in [(misaligned(signal, np.float32), sig_map), (signal, misaligned(sig_map, np.int64)),
                           (misaligned(signal, np.float32), misaligned(sig_map, np.int64))]:
        got = nc.compute_signal_stats(sig_in, map_in)
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)
