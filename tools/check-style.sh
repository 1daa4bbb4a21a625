#!/usr/bin/env bash
# Fails when the C++ is not clang-formatted or the Python is not ruff-clean.
# Needs the pinned tools: pip install clang-format==18.1.8 ruff
set -euo pipefail
cd "$(dirname "$0")/.."
clang-format --dry-run --Werror $(git ls-files 'src/*.cpp' 'src/*.h')
ruff check tests bench examples tools
