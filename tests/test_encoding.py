"""encode_signal_kmer and encode_signal_kmer_batch against a few-line NumPy model."""
import numpy as np
import pytest

import nerit_core as nc


def model(seq_ints, sig_map, signal_len, before, after):
    width = before + after + 1
    out = np.zeros((4 * width, signal_len), np.float32)
    for i in range(width):
        for j in range(max(len(sig_map) - 1, 0)):
            k = j + i
            if k >= len(seq_ints) or seq_ints[k] < 0:
                continue
            s, e = np.clip([sig_map[j], sig_map[j + 1]], 0, signal_len)
            out[4 * i + seq_ints[k], s:e] = 1.0
    return out


def random_row(rng, signal_len, before, after):
    bases = int(rng.integers(0, 30))
    seq = rng.integers(-1, 4, size=bases + before + after).astype(np.int8)
    sig_map = np.sort(rng.integers(-5, signal_len + 5, size=bases + 1)).astype(np.int64)
    if bases and rng.random() < 0.3:
        rng.shuffle(sig_map)  # out-of-order spans just merge
    return seq, sig_map


@pytest.mark.parametrize("seed", range(6))
def test_single_matches_model(seed):
    rng = np.random.default_rng(seed)
    before, after = int(rng.integers(0, 4)), int(rng.integers(0, 4))
    signal_len = int(rng.integers(0, 120))
    seq, sig_map = random_row(rng, signal_len, before, after)
    got = nc.encode_signal_kmer(seq, sig_map, signal_len, before, after)
    assert got.dtype == np.float32 and got.shape == (4 * (before + after + 1), signal_len)
    np.testing.assert_array_equal(got, model(seq, sig_map, signal_len, before, after))


def test_worked_example():
    got = nc.encode_signal_kmer(np.array([0, 1, 2, 3], np.int8), np.array([0, 2, 5], np.int64), 5, 1, 1)
    want = np.zeros((12, 5), np.float32)
    want[0, :2] = want[1, 2:] = 1   # previous base: A then C
    want[5, :2] = want[6, 2:] = 1   # the base: C then G
    want[10, :2] = want[11, 2:] = 1  # next base: G then T
    np.testing.assert_array_equal(got, want)


def misaligned(values, dtype):
    """A contiguous view of `values` at an address that is not a multiple of the item size."""
    values = np.asarray(values, dtype)
    buf = np.zeros(values.nbytes + 1, np.uint8)
    buf[1:] = values.view(np.uint8)
    out = np.frombuffer(buf, dtype=dtype, offset=1)
    assert out.flags.c_contiguous and not out.flags.aligned
    return out


def test_single_refuses_non_contiguous_or_misaligned_input():
    seq = np.zeros(8, np.int8)
    sig_map = np.array([0, 1], np.int64)
    for args in [(seq[::2], sig_map), (seq, np.array([0, 0, 1, 1], np.int64)[::2]), (seq, misaligned([0, 1], np.int64))]:
        with pytest.raises(TypeError) as info:
            nc.encode_signal_kmer(*args, 4, 0, 0)
        assert str(info.value) == "The given array is not contiguous or is misaligned."
    assert nc.encode_signal_kmer(seq, sig_map, 0, 0, 0).shape == (4, 0)


def test_single_layout_error_comes_after_every_argument_is_converted():
    with pytest.raises(TypeError, match="^argument 'kmer_after': "):
        nc.encode_signal_kmer(np.zeros(8, np.int8)[::2], np.array([0, 1], np.int64), 4, 0, "x")
    with pytest.raises(OverflowError):
        nc.encode_signal_kmer(np.zeros(8, np.int8)[::2], np.array([0, 1], np.int64), 4, -1, 0)


def test_single_reads_the_arrays_only_after_every_argument_is_converted():
    seq = np.ones(1 << 20, np.int8)  # big enough that freeing it unmaps the memory
    sig_map = np.array([0, 4], np.int64)

    class ShrinksSequence:
        def __index__(self):
            seq.resize(0, refcheck=False)  # frees the buffer given as sequence_ints
            return 4

    got = nc.encode_signal_kmer(seq, sig_map, ShrinksSequence(), 0, 0)
    assert len(seq) == 0
    np.testing.assert_array_equal(got, nc.encode_signal_kmer(np.zeros(0, np.int8), sig_map, 4, 0, 0))


def padded_batch(rng, rows, signal_len, before, after):
    seqs, maps = zip(*(random_row(rng, signal_len, before, after) for _ in range(rows)))
    maps = [np.append(np.clip(m, 0, signal_len - 1), signal_len) if len(m) else m for m in maps]
    w1 = max(len(s) for s in seqs) + 2
    w2 = max(len(m) for m in maps) + 2
    seq_pad = np.full((rows, w1), -1, np.int8)
    map_pad = np.full((rows, w2), signal_len, np.int32)
    for r, (s, m) in enumerate(zip(seqs, maps)):
        seq_pad[r, : len(s)] = s
        map_pad[r, : len(m)] = m
        if len(m) == 0:
            map_pad[r, 0] = 0
    return seqs, maps, seq_pad, map_pad


def test_batch_rows_equal_unpadded_single_rows_in_any_layout():
    rng = np.random.default_rng(7)
    before, after, signal_len = 2, 3, 64
    seqs, maps, seq_pad, map_pad = padded_batch(rng, 40, signal_len, before, after)
    got = nc.encode_signal_kmer_batch(seq_pad, map_pad, signal_len, before, after)
    assert got.shape == (40, 4 * 6, signal_len) and got.dtype == np.float32
    for r in range(40):
        want = nc.encode_signal_kmer(seqs[r], maps[r].astype(np.int64), signal_len, before, after)
        np.testing.assert_array_equal(got[r], want, err_msg=f"row {r}")
    layouts = [
        (np.asfortranarray(seq_pad), np.asfortranarray(map_pad)),
        (np.repeat(seq_pad, 2, axis=1)[:, ::2], np.repeat(map_pad, 3, axis=0)[::3]),
    ]
    for s, m in layouts:
        assert not (s.flags.c_contiguous and m.flags.c_contiguous)
        np.testing.assert_array_equal(nc.encode_signal_kmer_batch(s, m, signal_len, before, after), got)


def test_batch_edge_cases():
    empty = nc.encode_signal_kmer_batch(np.zeros((0, 5), np.int8), np.zeros((0, 3), np.int32), 10, 1, 1)
    assert empty.shape == (0, 12, 10)
    with pytest.raises(ValueError, match="^sequence_ints has 2 rows but seq_to_sig_map has 3$"):
        nc.encode_signal_kmer_batch(np.zeros((2, 5), np.int8), np.zeros((3, 3), np.int32), 10, 1, 1)
    with pytest.raises(BaseException, match="^chunk_size must not be zero$") as info:
        nc.encode_signal_kmer_batch(np.zeros((2, 5), np.int8), np.zeros((2, 3), np.int32), 0, 1, 1)
    assert not isinstance(info.value, Exception)
    with pytest.raises(TypeError, match="^argument 'seq_to_sig_map'"):
        nc.encode_signal_kmer_batch(np.zeros((2, 5), np.int8), np.zeros((2, 3), np.int64), 10, 1, 1)
