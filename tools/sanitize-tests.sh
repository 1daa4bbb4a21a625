#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (into build/asan, with debug information so that reports name the source
# lines) and runs the test suite against it, then a longer pass of the
# hostile-object fuzzer (bench/fuzz_hostile.py). Python allocates through
# malloc here, so that the sanitizer sees every object's memory.
# Arguments go to pytest. The fuzzer pass runs HOSTILE_FUZZ_RUNS inputs
# (default 20000, a few minutes on two cores; 0 skips it) of seed
# HOSTILE_FUZZ_SEED (default 1) in HOSTILE_FUZZ_JOBS worker processes of
# HOSTILE_FUZZ_PER_WORKER inputs each (default 2000), from the families that
# HOSTILE_FAMILIES names (default all: see bench/fuzz_hostile.py);
# reproducers of its findings go to HOSTILE_FINDINGS (default: hostile-findings
# in the temporary directory). Fails when the suite or the fuzzer does, and
# before either when the extension that Python loads is not the instrumented one.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build/asan STAGE_DIR=build/asan-stage tools/dev-build.sh -DTRELVANE_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc

# The run proves its build: the trelvane_sdk that an interpreter set up as the runs below
# imports must be the instrumented extension staged in build/asan-stage, with the sanitizer
# in the process. An editable install's finder outranks PYTHONPATH and would hand out
# another build without a word: any other extension stops the run here.
PYTHONPATH="build/asan-stage:." python - <<'CHECK'
import os
import sys

import trelvane_sdk

stage = os.path.realpath("build/asan-stage")
loaded = os.path.realpath(trelvane_sdk.__file__)
problems = []
if os.path.commonpath([stage, loaded]) != stage:
    problems.append(f"trelvane_sdk was loaded from {loaded}, not from {stage}")
with open(loaded, "rb") as handle:
    if b"__asan_init" not in handle.read():
        problems.append(f"{loaded} is not built with AddressSanitizer (no __asan_init)")
with open("/proc/self/maps") as handle:
    maps = handle.read()
if "libasan" not in maps:
    problems.append("AddressSanitizer's runtime is not loaded in the process")
mapped = {line.split(None, 5)[5] for line in maps.splitlines() if len(line.split(None, 5)) == 6}
if loaded not in {os.path.realpath(path) for path in mapped if "trelvane_sdk" in path}:
    problems.append(f"{loaded} is not the extension mapped into the process")
if problems:
    print("sanitize-tests: not testing the instrumented build:", *problems, sep="\n  ",
          file=sys.stderr)
    sys.exit(1)
print(f"sanitize-tests: testing {loaded} (AddressSanitizer)")
CHECK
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
    --per-worker "${HOSTILE_FUZZ_PER_WORKER:-2000}" \
    ${findings[@]+"${findings[@]}"} || status=$?
fi
exit "$status"
