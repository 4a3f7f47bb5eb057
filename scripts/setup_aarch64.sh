#!/usr/bin/env bash
# Sets up what building for aarch64 and running the result under user-mode emulation need, on an
# x86_64 Debian machine. Quiet and quick when everything is present.
#
#  - host tools (Debian): the cross compiler and qemu-aarch64;
#  - build/aarch64/sysroot: Debian's arm64 packages of our dependencies (oneTBB, zstd, {fmt},
#    GoogleTest) and of CPython 3.11, unpacked into a directory of their own rather than
#    installed beside the host's packages, so that nothing of the host changes version and the
#    emulator (-L) finds the arm64 loader and libraries there;
#  - build/aarch64/venv: an arm64 Python environment whose bin/python runs that CPython under
#    qemu-aarch64, with the aarch64 wheels of the run-time and test requirements of
#    pyproject.toml (scripts/aarch64_env.sh).
#
# The Makefile's aarch64 targets call it; it needs root (or sudo) for apt-get only.
set -euo pipefail
PYTHON=${PYTHON:-python3}
cd "$(dirname "$0")/.."
top=$PWD/build/aarch64
sysroot=$top/sysroot
venv=$top/venv
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"

# Host tools.
missing=()
for p in g++-aarch64-linux-gnu qemu-user; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# apt-get download of arm64 packages needs arm64 among dpkg's architectures (it installs none).
arm64_known=1
dpkg --print-foreign-architectures | grep -qx arm64 || arm64_known=0
if ((${#missing[@]})) || ((!arm64_known)); then
  ((arm64_known)) || { echo "adding arm64 to dpkg's architectures"; $sudo dpkg --add-architecture arm64; }
  $sudo apt-get update -qq
  if ((${#missing[@]})); then
    echo "installing Debian packages: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# The sysroot: the run-time packages with everything they depend on, and the development packages
# alone (their headers, static libraries and CMake files: the C library's headers come from the
# cross compiler, which must not see a second copy).
runtime=(libtbb12 libzstd1 libfmt9 libstdc++6 python3.11-minimal libpython3.11-stdlib)
devel=(libtbb-dev libzstd-dev libfmt-dev libgtest-dev libpython3.11-dev)
# Package tools, not libraries, that the run-time closure drags in.
skip='^(dpkg|install-info|tar|perl-base|debconf)$'
mapfile -t closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${runtime[@]/%/:arm64}" 2>/dev/null |
  sed -n 's/^\([^ <][^ ]*\):arm64$/\1/p' | grep -Ev "$skip" | sort -u)
wanted=$(printf '%s\n' "${closure[@]}" "${devel[@]}" | sort -u)
# package=version, so that an update of any of them rebuilds the sysroot.
manifest=$(apt-cache policy $(sed 's/$/:arm64/' <<<"$wanted") |
  awk '/^[^ ].*:$/ { p = $1; sub(/:arm64:$/, "", p) } /^  Candidate:/ { print p "=" $2 }')
if [ ! -f "$sysroot/.manifest" ] || [ "$(cat "$sysroot/.manifest")" != "$manifest" ]; then
  echo "unpacking $(wc -l <<<"$manifest") arm64 packages into $sysroot"
  mkdir -p "$top/debs"
  (cd "$top/debs" && rm -f ./*.deb && apt-get download -qq -o APT::Sandbox::User=root $(sed 's/=\(.*\)/:arm64=\1/' <<<"$manifest"))
  rm -rf "$sysroot"
  for deb in "$top"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  echo "$manifest" >"$sysroot/.manifest"
fi

# The development environment: the run-time and test requirements as pyproject.toml states them,
# the same pins as on x86, plus the second Arrow writer of the tests.
mapfile -t requires < <("$PYTHON" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
print(*project["dependencies"], *project["optional-dependencies"]["test"], sep="\n")')
PYTHON=$PYTHON scripts/aarch64_env.sh "$venv" "${requires[@]}" arro3-io
