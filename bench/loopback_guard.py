"""The loopback guard of the suite (tests/support/loopback.py) for the fuzzers and the
benchmarks under bench/, which do not import the tests package: one module per process,
shared with the copy that sitecustomize installs in a child of a guarded process."""

from __future__ import annotations

import importlib.util
import os
import sys

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests",
                    "support", "loopback.py")
NAME = "trelvane_loopback_guard"


def load():
    module = sys.modules.get(NAME)
    if module is None:
        spec = importlib.util.spec_from_file_location(NAME, PATH)
        module = importlib.util.module_from_spec(spec)
        sys.modules[NAME] = module
        spec.loader.exec_module(module)
    return module


def install() -> str:
    return load().install()


def checked_main(main) -> int:
    """main() under the guard; 1 when anything it or its children did left loopback."""
    return load().checked_main(main)
