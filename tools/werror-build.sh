#!/usr/bin/env bash
# Configures and builds the extension with one compiler, warnings as errors:
#   tools/werror-build.sh CXX BUILD_DIR
# (for example tools/werror-build.sh clang++ /tmp/build-clang). Needs cmake,
# ninja and a pybind11 that `python` imports.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=$1 build=$2
"$cxx" --version | head -n 1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
  -DTRELVANE_WERROR=ON -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')"
cmake --build "$build"
