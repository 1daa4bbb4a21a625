#!/usr/bin/env bash
# Runs the test suite on one interpreter against the installed wheel:
#   tools/ci-suite.sh PYTHON WHEELHOUSE VENV [REQUIREMENT...]
# Creates a fresh virtual environment VENV with PYTHON, takes this
# interpreter's wheel from WHEELHOUSE (building it there first if it is not
# there yet, so that each interpreter is built once), installs it with the
# test extra and the extra REQUIREMENTs (for example requests==2.25 to hold a
# dependency at its floor), then runs pytest from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$1 wheelhouse=$2 venv=$3
shift 3

# Nothing from the caller's environment may put another copy of the package
# (build/stage, a source tree) ahead of the installed one.
unset PYTHONPATH PYTHONHOME PYTHONSTARTUP

rm -rf "$venv"
"$python" -m venv "$venv"
py="$venv/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1

tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheels=("$wheelhouse"/*-"$tag"-"$tag"-*.whl)
if [ ! -f "${wheels[0]}" ]; then
  mkdir -p "$wheelhouse"
  "$py" -m pip wheel --quiet --no-deps . -w "$wheelhouse"
  wheels=("$wheelhouse"/*-"$tag"-"$tag"-*.whl)
fi
wheel=${wheels[0]}
echo "wheel: $(basename "$wheel")"

"$py" -m pip install --quiet "$wheel[test]" "$@"
"$py" -m pip list --format=freeze 2>/dev/null | grep -iE '^(requests|pydantic|pydantic.core|urllib3)==' |
  tr "\n" " " || true
echo

# pytest puts the repository root first on sys.path (tests/ is a package), so
# import the way it will and make sure the package comes from the wheel.
site=$("$py" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
where=$("$py" -c 'import os, sys; sys.path.insert(0, os.getcwd()); import trelvane_sdk; print(trelvane_sdk.__file__)')
case "$where" in
  "$site"/trelvane_sdk/*) ;;
  *)
    echo "error: trelvane_sdk imports from $where, not from the wheel installed in $site" >&2
    exit 1
    ;;
esac

"$py" -m pytest -q -p no:cacheprovider
