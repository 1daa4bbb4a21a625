#!/usr/bin/env bash
# Incremental development build: compiles into build/dev and stages the
# extension, with the type stubs, under build/stage/trelvane_sdk, so that
#   PYTHONPATH=build/stage:. python -m pytest
# runs the tests against it without reinstalling. Extra arguments go to cmake
# at configure time (for example -DTRELVANE_SANITIZE=ON with BUILD_DIR=build/asan).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/dev}"
stage="${STAGE_DIR:-build/stage}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" "$@" >/dev/null
fi
cmake --build "$build"
mkdir -p "$stage/trelvane_sdk"
for lib in "$build"/__init__*.so; do
  # Replace by rename, so that running interpreters keep the file they loaded.
  cp "$lib" "$stage/trelvane_sdk/.tmp.so"
  mv "$stage/trelvane_sdk/.tmp.so" "$stage/trelvane_sdk/$(basename "$lib")"
done
# The type stubs and the PEP 561 marker go beside the extension, as in the wheel.
for stub in stubs/trelvane_sdk/*.pyi stubs/trelvane_sdk/py.typed; do
  cp "$stub" "$stage/trelvane_sdk/.tmp.stub"
  mv "$stage/trelvane_sdk/.tmp.stub" "$stage/trelvane_sdk/$(basename "$stub")"
done
