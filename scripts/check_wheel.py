"""Run by the interpreter of a fresh virtual environment that holds only the repaired wheel and
its declared dependencies: read a few reads, then check that every shared object that importing
and using nerit_core added to the process comes from that environment or is the C/C++ runtime.
What the interpreter, NumPy and pyarrow load by themselves is listed for information.

    check_wheel.py POD5_DIR READ_ID...
"""
import importlib
import os
import sys

import numpy as np
import pyarrow  # noqa: F401  (a dependency: loaded before the snapshot, like NumPy)

RUNTIME = ("libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux", "libpthread.so",
           "libdl.so", "librt.so")


def mapped_objects() -> set:
    with open("/proc/self/maps") as f:
        fields = (line.split() for line in f)
        return {os.path.realpath(x[-1]) for x in fields
                if len(x) == 6 and x[-1].startswith("/") and ".so" in x[-1]}


def outside(paths, venv) -> list:
    return sorted(p for p in paths
                  if not p.startswith(venv + os.sep) and not os.path.basename(p).startswith(RUNTIME))


def main() -> int:
    root, ids = sys.argv[1], sys.argv[2:]
    before = mapped_objects()
    nc = importlib.import_module("nerit_core")
    got = nc.read_pod5_batch(root, ids)
    assert sorted(got) == sorted(ids), (sorted(got), ids)
    samples, _, _ = got[ids[0]]
    assert samples.dtype == np.int16 and len(samples) > 0
    # A call spread over the worker pool, so that its library is loaded and used.
    enc = nc.encode_signal_kmer_batch(np.zeros((4, 3), np.int8), np.full((4, 4), 8, np.int32), 8, 1, 1)
    assert enc.shape == (4, 12, 8)
    added = mapped_objects() - before

    venv = os.path.realpath(sys.prefix)
    print(f"nerit_core {nc.__version__} from {nc.__file__}: {len(got)} reads read")
    print("added by nerit_core:", *sorted(p.replace(venv, "<venv>") for p in added), sep="\n  ")
    print("loaded before it by the interpreter, NumPy and pyarrow from outside the environment:",
          ", ".join(os.path.basename(p) for p in outside(before, venv)) or "nothing")
    bad = outside(added, venv)
    if bad:
        print("nerit_core loaded from outside the environment:", *bad, sep="\n  ")
        return 1
    print("nerit_core loaded nothing but the C/C++ runtime from outside the environment")
    return 0


if __name__ == "__main__":
    sys.exit(main())
