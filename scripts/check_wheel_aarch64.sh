#!/usr/bin/env bash
# Checks the repaired aarch64 wheel in dist/ under qemu-aarch64, as check_wheel.sh checks an x86
# one: installed into a fresh arm64 environment (scripts/aarch64_env.sh) with its declared
# dependencies and its test extra (pytest and the POD5 writer's libraries, for the golden test),
# its Arrow lookup still goes to the installed pyarrow, it loads nothing but the C/C++ runtime from
# outside that environment, and it passes scripts/check_wheel.py, the smoke test and the golden
# digests (tests/test_golden.py).
#
# $PYTHON is the development environment: it installs the wheels and writes the POD5 files the
# fresh environment reads.
set -euo pipefail
PYTHON=${PYTHON:-python3}
cd "$(dirname "$0")/.."
sysroot=$PWD/build/aarch64/sysroot
wheel=$(ls -t dist/nerit_core-*-cp311-cp311-manylinux*_aarch64.whl 2>/dev/null | head -n 1 || true)
if [ -z "$wheel" ]; then echo "no repaired aarch64 wheel in dist/"; exit 1; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && "$PYTHON" -m zipfile -e "$OLDPWD/$wheel" unpacked)
rpath=$(readelf -d "$work"/unpacked/nerit_core/_native.*.so | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
echo "wheel  $wheel"
echo "RPATH  $rpath"
case ":$rpath:" in *':$ORIGIN/../pyarrow:'*) ;; *) echo "RPATH lost \$ORIGIN/../pyarrow"; exit 1 ;; esac

PYTHON=$PYTHON scripts/aarch64_env.sh "$work/env" "$PWD/$wheel[test]"
py=$work/env/bin/python
ls "$work"/env/lib/python3.11/site-packages | sed -n 's/\.dist-info$//p' | tr '\n' ' '; echo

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

# The emulated loader lists what the module needs and where it finds it (paths as the emulated
# process sees them: the sysroot's libraries appear under /lib and /usr/lib).
so=$(echo "$work"/env/lib/python3.11/site-packages/nerit_core/_native.*.so)
list=$(qemu-aarch64 -R 64G -L "$sysroot" "$sysroot/lib/ld-linux-aarch64.so.1" --list "$so")
sed "s|$work|<env>|g" <<<"$list"
# (The line without a name is the vDSO.)
if grep -v -E "$work|ld-linux|lib(c|m|dl|rt|pthread|stdc\+\+|gcc_s)\.so|^[[:space:]]*\(0x" <<<"$list" | grep .; then
  echo "the module links a library from outside the environment"; exit 1
fi
# Run from the scratch directory, so that nothing of the source tree can be imported instead.
# shellcheck disable=SC2086
(cd "$work" && "$py" "$OLDPWD/scripts/check_wheel.py" "$work/pod5" $ids)
(cd "$work" && "$py" "$OLDPWD/scripts/smoke_test.py" check "$work/smoke")
(cd "$work" && "$py" -m pytest -q -p no:cacheprovider "$OLDPWD/tests/test_golden.py")
