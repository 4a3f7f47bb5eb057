#!/usr/bin/env bash
# Builds the repaired wheel for one CPython version into dist/:  build_wheel.sh X.Y
#
# Each version has its own build environment, build/pyX.Y/venv (a virtual environment of that
# interpreter holding the build requirements of pyproject.toml plus CMake and Ninja; nothing goes
# into the interpreter itself), and its own CMake tree, build/pyX.Y/cmake, so the versions never
# share objects compiled against another version's headers and rebuild incrementally.
# The repair uses auditwheel from $PYTHON (the development environment; `make setup` installs it):
# oneTBB and zstd go into the wheel, Arrow stays pyarrow's.
set -euo pipefail
version=${1:?usage: build_wheel.sh X.Y}
PYTHON=${PYTHON:-python3}
cd "$(dirname "$0")/.."

py=$(scripts/find_python.sh "$version")
dir=build/py$version
venv=$dir/venv
if ! "$venv/bin/python" -c '' 2>/dev/null; then
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi
# The build requirements as pyproject.toml states them (tomllib: Python 3.11 and later).
mapfile -t requires < <("$venv/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print(*tomllib.load(f)["build-system"]["requires"], sep="\n")')
requires+=("cmake>=3.24" "ninja")
# Quick, and without the network, when they are all present already.
"$venv/bin/python" -m pip install -q "${requires[@]}"

rm -rf "$dir/raw"
CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)} "$venv/bin/python" -m pip wheel -q --no-build-isolation \
  --no-deps -C build-dir="$dir/cmake" -w "$dir/raw" .
bindir=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
PATH="$bindir:$PATH" "$PYTHON" -m auditwheel repair --exclude 'libarrow*.so*' -w dist "$dir"/raw/nerit_core-*.whl
