#!/usr/bin/env bash
# Developer loop: builds only the named extension modules into a private
# staging tree (build/stage-NAME) next to the package's Python files, and
# prints that tree's path.  Use it as PYTHONPATH so several people can work on
# different modules at once without one unfinished module breaking the others:
#   stage=$(tools/devbuild.sh me api) && PYTHONPATH=$stage .venv/bin/python -m pytest tests/test_api.py
# With no module named, every module is built.
set -euo pipefail
name=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build/dev-$name
stage=$root/build/stage-$name
modules=$(IFS=';'; echo "$*")
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$root/.venv/bin/python" -DKELVANE_MODULES="$modules" >/dev/null
cmake --build "$build_dir" -j 2 >&2
rm -rf "$stage" && mkdir -p "$stage"
cp -r "$root/src/kelvane_data" "$stage/"
cmake --install "$build_dir" --prefix "$stage" >/dev/null
echo "$stage"
