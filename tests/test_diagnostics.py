"""_test_process_read and _test_ref_to_signal: the production pipeline pieces run singly."""
import numpy as np
import pytest

import nerit_core as nc


def test_process_read_worked_example():
    signal, sig_map, dwell, feats = nc._test_process_read([0, 0, 0, 0], b"\x01\x00\x01\x00", 1, 0, 4, reverse_signal=False)
    np.testing.assert_array_equal(signal, [0, 0, 0, 0])
    np.testing.assert_array_equal(sig_map, [0, 2, 4])
    np.testing.assert_array_equal(dwell, [2, 2])
    assert feats.shape == (9, 2) and feats.dtype == np.float32
    np.testing.assert_array_equal(feats[0], [2, 2])
    assert signal.dtype == np.float32 and sig_map.dtype == np.int64


@pytest.mark.parametrize(
    "raw, moves, trim",
    [([1, 2, 3], b"\x01\x01", 3),      # trim offset at the signal length
     ([1, 2, 3, 4], b"\x00\x00", 0)],  # no move at all
)
def test_process_read_empty(raw, moves, trim):
    with pytest.raises(ValueError, match="^Empty signal after trimming$"):
        nc._test_process_read(raw, moves, 1, trim, len(raw))


def reference_process_read(raw, moves, stride, trim, num_samples, reverse):
    start, end = max(trim, 0), min(len(raw), num_samples)
    x = np.asarray(raw[start:end], np.float32)
    n = len(x)
    sig_map = [stride * i for i, m in enumerate(moves) if m == 1] + [num_samples - trim]
    sig_map = np.array(sig_map, np.int64)
    if reverse:
        x = x[::-1]
        sig_map = n - sig_map[::-1]
    med = np.float32(np.median(x))
    mad = np.float32(np.median(np.abs(x - med)))
    scale = np.float32(mad * np.float32(1.4826))
    x = (x - med) / scale if scale >= 1e-10 else x - med
    return x.astype(np.float32), sig_map


@pytest.mark.parametrize("seed", range(10))
def test_process_read_matches_numpy_model(seed):
    rng = np.random.default_rng(seed)
    stride = int(rng.integers(1, 6))
    moves = (rng.random(int(rng.integers(5, 80))) < 0.4).astype(np.uint8)
    moves[0] = 1
    num_samples = len(moves) * stride
    trim = int(rng.integers(0, 5))
    raw = rng.integers(-500, 1500, size=num_samples + trim + int(rng.integers(0, 4))).tolist()
    reverse = bool(seed % 2)
    want_sig, want_map = reference_process_read(raw, moves, stride, trim, num_samples + trim, reverse)
    signal, sig_map, dwell, feats = nc._test_process_read(raw, list(moves), stride, trim, num_samples + trim, reverse)
    # The same read with the move table as bytes gives identical results.
    again = nc._test_process_read(raw, bytes(moves), stride, trim, num_samples + trim, reverse)
    for a, b in zip((signal, sig_map, dwell, feats), again):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(signal, want_sig, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(sig_map, want_map)
    d = np.diff(want_map).astype(np.float32)
    np.testing.assert_array_equal(dwell, d)
    np.testing.assert_array_equal(feats[0], d)
    np.testing.assert_allclose(feats[1], np.log(d.astype(np.float64) + 1e-6), rtol=1e-5, atol=1e-5)  # dwell_log
    # level rows: mean, median, std, range of each base's samples
    for j in range(len(d)):
        a, b = np.clip(want_map[j : j + 2], 0, len(want_sig))
        seg = want_sig[a:b]
        if len(seg) == 0:
            continue
        np.testing.assert_allclose(feats[5, j], seg.mean(), rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(feats[6, j], np.median(seg), rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(feats[7, j], seg.std(), rtol=1e-3, atol=1e-4)
        np.testing.assert_allclose(feats[8, j], np.ptp(seg), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "query, cigar, want",
    [
        ([0, 10, 20, 30, 40], [(0, 2), (2, 1), (0, 2)], [0, 10, 15, 20, 30, 40]),
        ([], [(0, 5)], []),
        ([0, 10, 20, 30, 40], [(4, 1), (0, 2), (1, 1)], [10, 20, 30]),
    ],
)
def test_ref_to_signal(query, cigar, want):
    assert nc._test_ref_to_signal(query, cigar) == want
