"""Runs the benchmarks: python bench/run.py [name ...] (names: the bench_<name>.py files)."""
import importlib
import subprocess
import sys
from pathlib import Path

# The module finds Arrow's shared library beside it when pyarrow shares its site-packages; in a
# virtual environment that sees pyarrow through the system site-packages, loading pyarrow first
# provides the library.
import pyarrow  # noqa: F401

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

# cold first: the others keep the files they read mapped, and mapped pages stay cached.
ORDER = ["cold", "signal_stats", "encoding", "vbz", "bulk_read", "scale", "extraction", "loader", "refine", "workers"]
# Kernels benchmarked by C++ programs that `make bench` builds into build/cpp/bench.
PROGRAMS = {"vbz": "bench_vbz"}


def run_program(name):
    exe = HERE.parent / "build" / "cpp" / "bench" / name
    if not exe.exists():
        print(f"{exe} is not built (make bench builds it)")
        return
    print(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.rstrip(), flush=True)


def main(argv):
    names = argv or ORDER
    for name in names:
        print(f"--- {name}", flush=True)
        if name in PROGRAMS:
            run_program(PROGRAMS[name])
        else:
            importlib.import_module(f"bench_{name}").main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
