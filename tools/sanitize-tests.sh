#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (into build/asan, with debug information so that reports name the source
# lines) and runs the test suite against it, then a longer pass of the
# hostile-object fuzzer (bench/fuzz_hostile.py). Python allocates through
# malloc here, so that the sanitizer sees every object's memory.
# Arguments go to pytest. The fuzzer pass runs HOSTILE_FUZZ_RUNS inputs
# (default 20000, a few minutes on two cores; 0 skips it) of seed
# HOSTILE_FUZZ_SEED (default 1) in HOSTILE_FUZZ_JOBS worker processes;
# reproducers of its findings go to HOSTILE_FINDINGS (default: hostile-findings
# in the temporary directory). Fails when the suite or the fuzzer does.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build/asan STAGE_DIR=build/asan-stage tools/dev-build.sh -DTRELVANE_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
status=0
PYTHONPATH="build/asan-stage:." python -m pytest -q -p no:cacheprovider "$@" || status=$?

runs="${HOSTILE_FUZZ_RUNS:-20000}"
if [ "$runs" -gt 0 ]; then
  findings=()
  if [ -n "${HOSTILE_FINDINGS:-}" ]; then
    findings=(--findings "$HOSTILE_FINDINGS")
  fi
  PYTHONPATH="build/asan-stage:." python bench/fuzz_hostile.py --runs "$runs" \
    --seed "${HOSTILE_FUZZ_SEED:-1}" --jobs "${HOSTILE_FUZZ_JOBS:-$(nproc)}" \
    ${findings[@]+"${findings[@]}"} || status=$?
fi
exit "$status"
