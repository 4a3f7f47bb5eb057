#!/usr/bin/env bash
# Makes DIR an arm64 Python environment that runs under qemu-aarch64 on this x86_64 machine, with
# REQUIREMENTS installed (pip requirements or wheel files; a second run with the same ones does
# nothing):
#
#     aarch64_env.sh DIR REQUIREMENTS...
#
# The interpreter is the arm64 CPython 3.11 of build/aarch64/sysroot (scripts/setup_aarch64.sh).
# DIR/bin/python starts it under qemu-aarch64 with itself as argv[0]: the interpreter then takes
# DIR for a virtual environment (pyvenv.cfg, without the system's site packages) and
# sys.executable is the script, so that a test starting sys.executable in a subprocess gets an
# emulated interpreter of the same environment. The emulator's options:
#   -R 64G  reserves the guest's address space up front. Without it qemu 7.2 puts every new
#           mapping at a fresh address and keeps its page bookkeeping for the old ones: a test
#           that maps and unmaps a file in a loop grew by 150 MB a second until it was killed.
#   -L      the sysroot, where the emulated loader and libraries are looked for first.
#   -E      sets NERIT_EMULATOR in the emulated process only: tests that emulation cannot run
#           skip on it.
# The toolchain file (cmake/aarch64-linux-gnu.cmake) starts the C++ tests the same way.
#
# Packages are installed by the host's pip ($PYTHON), aarch64 wheels only, never an sdist. Given
# a platform, pip takes that tag alone, so every manylinux tag the sysroot's glibc (2.36) runs is
# named: the wheels a pip on an arm64 Debian 12 would choose (some projects ship aarch64 wheels
# only for manylinux_2_24, say).
set -euo pipefail
PYTHON=${PYTHON:-python3}
env_dir=${1:?usage: aarch64_env.sh DIR REQUIREMENTS...}
shift
cd "$(dirname "$0")/.."
sysroot=$PWD/build/aarch64/sysroot
mkdir -p "$env_dir"
env_dir=$(cd "$env_dir" && pwd)
site=$env_dir/lib/python3.11/site-packages
qemu=$(command -v qemu-aarch64)

mkdir -p "$env_dir/bin" "$site"
printf 'home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11\n' >"$env_dir/pyvenv.cfg"
cat >"$env_dir/bin/python" <<EOF
#!/bin/sh
exec "$qemu" -R 64G -L "$sysroot" -E NERIT_EMULATOR=qemu-aarch64 -0 "\$0" "$sysroot/usr/bin/python3.11" "\$@"
EOF
chmod +x "$env_dir/bin/python"
ln -sf python "$env_dir/bin/python3"

stamp=$(printf '%s\n' "$@" glibc-2.36)
if [ ! -f "$site/.requirements" ] || [ "$(cat "$site/.requirements")" != "$stamp" ]; then
  echo "installing aarch64 wheels into $site: $*"
  # Afresh: pip --target would leave the metadata of replaced versions behind.
  rm -rf "$site" && mkdir -p "$site"
  "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore --target "$site" \
    $(for minor in $(seq 17 36); do echo "--platform manylinux_2_${minor}_aarch64"; done) \
    --implementation cp --python-version 3.11 --abi cp311 --only-binary=:all: "$@"
  echo "$stamp" >"$site/.requirements"
fi
