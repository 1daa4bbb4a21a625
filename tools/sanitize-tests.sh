#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (into build/asan) and runs the test suite against it. Python allocates
# through malloc here, so that the sanitizer sees every object's memory.
# Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build/asan STAGE_DIR=build/asan-stage tools/dev-build.sh -DTRELVANE_SANITIZE=ON
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
PYTHONPATH="build/asan-stage:." python -m pytest -q -p no:cacheprovider "$@"
