#!/usr/bin/env bash
# Checks that the repaired wheel of $PYTHON's version imports in each layout pip makes, in a fresh
# process that has not imported pyarrow, with pyarrow beside the package or elsewhere:
#
#   venv      a virtual environment holding the wheel and its dependencies
#   system    a --system-site-packages environment: the wheel in it, NumPy and pyarrow in the base
#   user      pip install --user (a scratch PYTHONUSERBASE), the dependencies in the base
#   target    pip install --target DIR on PYTHONPATH, the dependencies in the base
#
# The base is the interpreter behind $PYTHON, whose own site-packages must hold NumPy and pyarrow
# (the development environment has them). Uses the wheel in dist/ (make wheel); nothing is built.
set -euo pipefail
PYTHON=${PYTHON:-python3}
cd "$(dirname "$0")/.."
tag=$("$PYTHON" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel=$(ls -t dist/nerit_core-*-"$tag-$tag"-manylinux*.whl 2>/dev/null | head -n 1 || true)
if [ -z "$wheel" ]; then echo "no repaired $tag wheel in dist/ (make wheel)"; exit 1; fi
wheel=$PWD/$wheel
base=$("$PYTHON" -c 'import sys; print(sys._base_executable)')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "wheel  $wheel"

# Run from the scratch directory, so that nothing of the source tree can be imported instead.
# Arguments: the directory the wheel went to, and whether pyarrow must be inside it or outside.
cat > "$work/check.py" <<'PY'
import os
import sys

root, where = os.path.realpath(sys.argv[1]), sys.argv[2]
assert "pyarrow" not in sys.modules, "pyarrow was imported before nerit_core"
import numpy as np
import nerit_core as nc

import pyarrow

def inside(module):
    return os.path.realpath(module.__file__).startswith(root + os.sep)

assert inside(nc), f"nerit_core imported from {nc.__file__}, not from {root}"
assert inside(pyarrow) == (where == "inside"), f"pyarrow from {pyarrow.__file__}: want it {where} {root}"
means = nc.compute_signal_stats(np.arange(4, dtype=np.float32), np.array([0, 2, 4], np.int64))[0]
np.testing.assert_allclose(means, [0.5, 2.5])
print(f"  nerit_core {nc.__version__}, pyarrow {pyarrow.__version__} from {os.path.dirname(pyarrow.__file__)}")
PY
# check LAYOUT DIR inside|outside [VAR=VALUE...] INTERPRETER
check() {
  local layout=$1 root=$2 where=$3; shift 3
  echo "$layout"
  (cd "$work" && env "$@" "$work/check.py" "$root" "$where" | sed "s|$work|<tmp>|g")
}
export PYTHONNOUSERSITE=1 PIP_DISABLE_PIP_VERSION_CHECK=1
# --ignore-installed: a nerit-core in the base (make install) neither satisfies the request nor
# is uninstalled.

"$base" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
check venv "$work/venv" inside "$work/venv/bin/python"

"$base" -m venv --system-site-packages "$work/system"
"$work/system/bin/python" -m pip install -q --no-deps --ignore-installed "$wheel"
check system "$work/system" outside "$work/system/bin/python"

PYTHONNOUSERSITE= PYTHONUSERBASE="$work/user" "$base" -m pip install -q --user --no-deps --ignore-installed "$wheel"
check user "$work/user" outside PYTHONNOUSERSITE= PYTHONUSERBASE="$work/user" "$base"

"$base" -m pip install -q --no-deps --target "$work/target" "$wheel"
check target "$work/target" outside PYTHONPATH="$work/target" "$base"
