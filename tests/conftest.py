import sys
from pathlib import Path

import pytest

# The POD5 writer and the synthetic reads live next to the tests.
sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture(scope="session")
def dataset(tmp_path_factory):
    """A few hundred realistic reads spread over several files of a nested directory."""
    import synthetic_reads as sr

    root = tmp_path_factory.mktemp("dataset")
    reads = sr.synthetic_reads(120, seed=11, min_samples=2_000, max_samples=12_000)
    sr.write_reads(root, reads, files=4, nested=True, batch_rows=16)
    return root, reads
