"""The KmerLevels handle."""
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
