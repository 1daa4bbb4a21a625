"""Installs the loopback guard (tests/support/loopback.py) in a Python process whose parent
had it installed: the parent puts this directory first on PYTHONPATH and the path of the
log of refusals in TRELVANE_LOOPBACK_GUARD. Then runs the sitecustomize this one hides,
if there is one further down the path."""

import os
import sys


def _install_guard():
    if not os.environ.get("TRELVANE_LOOPBACK_GUARD"):
        return
    module = sys.modules.get("trelvane_loopback_guard")
    if module is None:
        import importlib.machinery

        path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "loopback.py")
        loader = importlib.machinery.SourceFileLoader("trelvane_loopback_guard", path)
        module = type(sys)("trelvane_loopback_guard")
        module.__file__, module.__loader__ = path, loader
        sys.modules["trelvane_loopback_guard"] = module
        loader.exec_module(module)
    module.install()


def _next_sitecustomize():
    here = os.path.dirname(os.path.abspath(__file__))
    import importlib.machinery

    rest = [entry for entry in sys.path if os.path.abspath(entry or ".") != here]
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", rest)
    if spec is not None and spec.loader is not None:
        import importlib.util

        spec.loader.exec_module(importlib.util.module_from_spec(spec))


_install_guard()
_next_sitecustomize()
