"""Runs the benchmarks: python bench/run.py [name ...] (names: the bench_<name>.py files)."""
import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

ORDER = ["signal_stats", "encoding", "vbz", "bulk_read", "extraction", "refine"]


def main(argv):
    names = argv or [n for n in ORDER if (HERE / f"bench_{n}.py").exists()]
    for name in names:
        print(f"--- {name}", flush=True)
        importlib.import_module(f"bench_{name}").main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
