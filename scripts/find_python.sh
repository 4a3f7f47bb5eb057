#!/usr/bin/env bash
# Prints the path of a CPython interpreter of version X.Y (the argument): python X.Y on PATH if it
# really is that version (a pyenv shim of an inactive version is not), else the newest pyenv
# installation of it. Fails, saying how to get one, when there is none: a wheel of a supported
# version is never silently left out.
set -euo pipefail
want=${1:?usage: find_python.sh X.Y}

is_version() {
  "$1" -c "import sys; sys.exit(0 if '%d.%d' % sys.version_info[:2] == '$want' else 1)" >/dev/null 2>&1
}

candidates=()
if command -v "python$want" >/dev/null 2>&1; then candidates+=("$(command -v "python$want")"); fi
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
# Newest patch release first.
while IFS= read -r dir; do
  candidates+=("$dir/bin/python$want")
done < <(ls -d "$root/versions/$want".* 2>/dev/null | grep -E "/$want\.[0-9]+$" | sort -t. -k3,3nr)

for py in "${candidates[@]}"; do
  if [ -x "$py" ] && is_version "$py"; then
    "$py" -c 'import sys; print(sys.executable)'  # the interpreter itself, not a shim
    exit 0
  fi
done
echo "error: no CPython $want interpreter found (neither python$want on PATH nor one under $root/versions)." >&2
echo "       Install it, e.g. 'pyenv install $want', or leave $want out with PY_VERSIONS=..." >&2
exit 1
