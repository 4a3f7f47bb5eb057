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
