#!/usr/bin/env bash
# Checks the repaired wheel in dist/ for one CPython version the way a user meets it: installed
# into a fresh virtual environment of that interpreter (no system site packages) with only its
# declared dependencies, it imports, reads, loads nothing but the C/C++ runtime from outside that
# environment, and passes the smoke test (scripts/smoke_test.py).
#
#     check_wheel.sh [X.Y]    # default: the version of $PYTHON
#
# $PYTHON is the development environment: it writes the POD5 files the fresh one reads.
set -euo pipefail
PYTHON=${PYTHON:-python3}
cd "$(dirname "$0")/.."
version=${1:-$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')}
tag=cp${version/./}
wheel=$(ls -t dist/nerit_core-*-"$tag-$tag"-manylinux*.whl 2>/dev/null | head -n 1 || true)
if [ -z "$wheel" ]; then echo "no repaired $tag wheel in dist/"; exit 1; fi
py=$(scripts/find_python.sh "$version")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The repair must keep Arrow's lookup in the installed pyarrow beside the vendored libraries.
(cd "$work" && "$PYTHON" -m zipfile -e "$OLDPWD/$wheel" unpacked)
rpath=$(readelf -d "$work"/unpacked/nerit_core/_native.*.so | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
echo "wheel  $wheel"
echo "RPATH  $rpath"
case ":$rpath:" in *':$ORIGIN/../pyarrow:'*) ;; *) echo "RPATH lost \$ORIGIN/../pyarrow"; exit 1 ;; esac

"$py" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
"$work/venv/bin/python" -m pip list --format=freeze | grep -v -E '^(pip|setuptools)=='

# Small POD5 directories written by the test writer of the development environment.
ids=$("$PYTHON" - "$work/pod5" <<'PY'
import sys
sys.path.insert(0, "tests")
import synthetic_reads as sr
reads = sr.synthetic_reads(6, seed=5, min_samples=1_000, max_samples=3_000)
sr.write_reads(sys.argv[1], reads, files=2)
print(" ".join(r.read_id for r in reads[:3]))
PY
)
"$PYTHON" scripts/smoke_test.py write "$work/smoke"
so=$(echo "$work"/venv/lib/python*/site-packages/nerit_core/_native.*.so)
ldd "$so" | sed "s|$work|<venv>|g"
if ldd "$so" | grep -v -E "$work|linux-vdso|ld-linux|lib(c|m|dl|rt|pthread|stdc\+\+|gcc_s)\.so" | grep .; then
  echo "the module links a library from outside the environment"; exit 1
fi
# Run from the scratch directory, so that nothing of the source tree can be imported instead.
# shellcheck disable=SC2086
(cd "$work" && "$work/venv/bin/python" "$OLDPWD/scripts/check_wheel.py" "$work/pod5" $ids)
(cd "$work" && "$work/venv/bin/python" "$OLDPWD/scripts/smoke_test.py" check "$work/smoke")
