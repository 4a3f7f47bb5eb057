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
#    qemu-aarch64, with the aarch64 wheels of the runtime and test requirements of
#    pyproject.toml installed by the host's pip.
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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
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

# The Python environment. bin/python starts the arm64 interpreter of the sysroot under qemu-aarch64
# with itself as argv[0]: the interpreter then takes this directory for a virtual environment
# (pyvenv.cfg) and sys.executable is the script, so that a test starting sys.executable in a
# subprocess gets an emulated interpreter of this environment too. The emulator's options:
#   -R 64G  reserves the guest's address space up front. Without it qemu 7.2 puts every new
#           mapping at a fresh address and keeps its page bookkeeping for the old ones: a test
#           that maps and unmaps a file in a loop grew by 150 MB a second until it was killed.
#   -L      the sysroot, where the emulated loader and libraries are looked for first.
#   -E      sets NERIT_EMULATOR in the emulated process only: tests that emulation cannot run
#           skip on it.
# The toolchain file (cmake/aarch64-linux-gnu.cmake) starts the C++ tests the same way.
qemu=$(command -v qemu-aarch64)
site=$venv/lib/python3.11/site-packages
mkdir -p "$venv/bin" "$site"
printf 'home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11\n' >"$venv/pyvenv.cfg"
cat >"$venv/bin/python" <<EOF
#!/bin/sh
exec "$qemu" -R 64G -L "$sysroot" -E NERIT_EMULATOR=qemu-aarch64 -0 "\$0" "$sysroot/usr/bin/python3.11" "\$@"
EOF
chmod +x "$venv/bin/python"
ln -sf python "$venv/bin/python3"

# Wheels: the run-time and test requirements as pyproject.toml states them, the same pins as on
# x86, plus the second Arrow writer of the tests; aarch64 builds only, never an sdist. Given a
# platform, pip takes that tag alone, so every manylinux tag the sysroot's glibc (2.36) runs is
# named: the wheels a pip on an arm64 Debian 12 would choose (some projects ship aarch64 wheels
# only for manylinux_2_24, say).
mapfile -t requires < <("$PYTHON" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
print(*project["dependencies"], *project["optional-dependencies"]["test"], sep="\n")')
requires+=(arro3-io)
stamp=$(printf '%s\n' "${requires[@]}" glibc-2.36)
if [ ! -f "$site/.requirements" ] || [ "$(cat "$site/.requirements")" != "$stamp" ]; then
  echo "installing aarch64 wheels into $site: ${requires[*]}"
  # Afresh: pip --target would leave the metadata of replaced versions behind.
  rm -rf "$site" && mkdir -p "$site"
  "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore --target "$site" \
    $(for minor in $(seq 17 36); do echo "--platform manylinux_2_${minor}_aarch64"; done) \
    --implementation cp --python-version 3.11 --abi cp311 \
    --only-binary=:all: "${requires[@]}"
  echo "$stamp" >"$site/.requirements"
fi
