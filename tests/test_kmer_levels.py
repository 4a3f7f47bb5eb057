"""The KmerLevels handle."""
import numpy as np
import pytest

import nerit_core as nc


def test_construction_and_length():
    assert len(nc.KmerLevels({})) == 0
    table = {"ACGTACGTA": 1, "CCCCCCCCC": 2.5, "x": True}
    assert len(nc.KmerLevels(table)) == 3
    assert len(nc.KmerLevels(table=table)) == 3
    assert nc.KmerLevels.__text_signature__ == "(table)"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (({"ACG": "high"},), {}),          # value not convertible to float
        (({1: 1.0},), {}),                 # key not a str
        (([("ACG", 1.0)],), {}),           # pairs instead of a dict
    ],
)
def test_bad_tables_name_the_parameter(args, kwargs):
    with pytest.raises(TypeError, match="^argument 'table': "):
        nc.KmerLevels(*args, **kwargs)


def test_argument_matching():
    with pytest.raises(TypeError):
        nc.KmerLevels()
    with pytest.raises(TypeError):
        nc.KmerLevels({}, {})
    with pytest.raises(TypeError):
        nc.KmerLevels({}, table={})


def test_frozen():
    h = nc.KmerLevels({"A": 1.0})
    with pytest.raises((AttributeError, TypeError)):
        h.table = {}
    with pytest.raises(TypeError):
        nc.KmerLevels.extra = 1


class Meddles:
    """A level whose float conversion changes the dict being converted."""

    def __init__(self, change):
        self.change = change
        self.table = None

    def __float__(self):
        if self.table is not None:
            table, self.table = self.table, None
            self.change(table)
        return 1.0


def _swap_key(t):  # same size, another key
    del t["CCCCC"]
    t["TTTTT"] = 3.0


@pytest.mark.parametrize(
    "change, message",
    [
        (_swap_key, "dictionary changed during iteration"),
        (lambda t: t.update(GGGGG=4.0), "dictionary changed size during iteration"),
        (lambda t: t.pop("CCCCC"), "dictionary changed size during iteration"),
        (lambda t: t.__setitem__("CCCCC", 9.0), "dictionary changed during iteration"),  # a new value
        (lambda t: (t.clear(), t.update({f"{i}": float(i) for i in range(3)})), "dictionary changed during iteration"),
    ],
)
def test_a_dict_changed_by_a_level_conversion_fails_the_call(change, message):
    level = Meddles(change)
    table = {"AAAAA": level, "CCCCC": 2.0, "GGGTT": 5.0}
    level.table = table
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        nc.KmerLevels(table)
    assert level.table is None  # the change did happen
    # A hook that leaves the dict alone is fine.
    assert len(nc.KmerLevels({"AAAAA": Meddles(None), "CCCCC": 2.0})) == 2


def pickled_levels(table):
    """{kmer: the level's 8 bytes} from a handle's pickle state."""
    texts, lengths, levels = table.__reduce__()[1][0]
    ends = np.cumsum(np.frombuffer(lengths, "<u4"), dtype=np.int64)
    keys = [texts[e - n:e].decode() for e, n in zip(ends, np.frombuffer(lengths, "<u4"))]
    return dict(zip(keys, (levels[i:i + 8] for i in range(0, len(levels), 8))))


def test_pickles_to_an_equal_table(dataset):
    """A handle crosses a process boundary with the same levels bit for bit (NaN and -0.0
    included), the same keys (any text) and the same extraction results."""
    import copy
    import pickle
    import struct

    import synthetic_reads as sr

    root, reads = dataset
    levels = sr.kmer_table(5, 11)
    levels.update({"": 1.5, "ÅCGT\x00": -0.0, "NNNNN": float("nan"), "ACGTU" * 4: 1e308})
    table = nc.KmerLevels(levels)
    want_levels = {k: struct.pack("<d", v) for k, v in levels.items()}

    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(table, protocol))
        assert type(again) is nc.KmerLevels and len(again) == len(table)
        assert pickled_levels(again) == want_levels
    assert pickled_levels(copy.deepcopy(table)) == want_levels

    inputs = sr.extraction_inputs(reads[:12])
    settings = dict(signal_context_left=60, signal_context_right=90, kmer_context=2, signal_len=150,
                    compute_features=True, reverse_signal=False, refine_signal_map=True, kmer_len=5,
                    signal_in_channels=2)
    want = nc.extract_inference_chunks(str(root), **inputs, **settings, kmer_table=table)
    got = nc.extract_inference_chunks(str(root), **inputs, **settings,
                                      kmer_table=pickle.loads(pickle.dumps(table)))
    assert len(want) == len(got) > 0
    for w, g in zip(want, got):
        assert w[3:] == g[3:]
        for a, b in zip(w[:3], g[:3]):
            np.testing.assert_array_equal(a, b)


U32, F64 = np.uint32, np.float64


@pytest.mark.parametrize("state, error", [
    ((b"", b"", b""), None),
    ((b"ACGA", U32([3, 1, 0]).tobytes(), F64([1, 2, 3]).tobytes()), None),
    ((b"AC", U32([2]).tobytes(), F64([1, 2]).tobytes()), ValueError),     # counts differ
    ((b"AC", U32([1]).tobytes(), F64([1]).tobytes()), ValueError),        # lengths short of the text
    ((b"AC", U32([3]).tobytes(), F64([1]).tobytes()), ValueError),        # lengths beyond the text
    ((b"AC", U32([2]).tobytes()[:3], b""), ValueError),                   # part of a length
    (("\u00c5".encode(), U32([1, 1]).tobytes(), F64([1, 2]).tobytes()), ValueError),  # split character
    ((b"\xff", U32([1]).tobytes(), F64([1]).tobytes()), ValueError),      # not UTF-8
    ((b"A", U32([1]).tobytes()), TypeError),
    (["A", U32([1]).tobytes(), F64([1]).tobytes()], TypeError),
    (("A", U32([1]).tobytes(), F64([1]).tobytes()), TypeError),
])
def test_a_pickled_table_is_checked_when_rebuilt(state, error):
    if error is not None:
        with pytest.raises(error):
            nc.KmerLevels._from_pickle(state)
        return
    table = nc.KmerLevels._from_pickle(state)
    assert len(table) == len(state[1]) // 4
    assert pickled_levels(table) == {k: v for k, v in zip(
        ["ACG", "A", ""][:len(table)], [F64([x]).tobytes() for x in (1, 2, 3)])}
