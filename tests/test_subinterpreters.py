"""The package in sub-interpreters: refused at once, with an ImportError, on every kind of
sub-interpreter the running Python can make, and the main interpreter unharmed, whichever of
the two imports first.

Each case runs in a fresh interpreter with a timeout, since the faults this guards against
are crashes and hangs. Each is put through the same steps with a pure-Python module that
refuses sub-interpreters the ordinary way (by raising ImportError from its own top), and the
sub-interpreter sees the same outcome from both.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.test_package import fresh_environment

# The kinds of sub-interpreter, by what the running Python offers: "legacy" is
# Py_NewInterpreter (which reads no module-definition slot), "created" the interpreters
# module's own with the legacy settings, "isolated" one with its own GIL that checks each
# extension's slots (3.12 and later).
KINDS = ["legacy", "created", "isolated"]
HAS_ISOLATED = sys.version_info >= (3, 12)

# A module that refuses sub-interpreters the way a Python module would: the main
# interpreter's sys carries a marker that a sub-interpreter's own sys does not.
REFERENCE = """\
import sys

if not getattr(sys, "main_interpreter_marker", False):
    raise ImportError(f"{__name__} runs only in the main interpreter", name=__name__)
import requests, pydantic
"""

RUNNER = r'''
import json, os, socket, sys

kind, module, steps = json.loads(sys.argv[1])
sys.main_interpreter_marker = True

# What the sub-interpreter reports: how the import ended, every import the attempt asked
# the finders for, and the modules it left behind.
SUB = """
import json, os, sys
attempted = []
class Watch:
    def find_spec(self, name, path=None, target=None):
        attempted.append(name)
watch = Watch()
before = set(sys.modules)
sys.meta_path.insert(0, watch)
try:
    import MODULE
except BaseException as error:
    outcome = [type(error).__name__, str(error), getattr(error, "name", None)]
else:
    outcome = None
sys.meta_path.remove(watch)
report = {"outcome": outcome, "attempted": attempted,
          "left": sorted(set(sys.modules) - before)}
os.write(1, ("SUB " + json.dumps(report) + "\\n").encode())
""".replace("MODULE", module)


def run_in_sub(code):
    if kind == "legacy":
        import _testcapi
        assert _testcapi.run_in_subinterp(code) == 0
        return
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        interp = interpreters.create("isolated" if kind == "isolated" else "legacy")
    else:
        import _xxsubinterpreters as interpreters
        if sys.version_info >= (3, 12):
            interp = interpreters.create(isolated=kind == "isolated")
        else:
            interp = interpreters.create()
    try:
        assert interpreters.run_string(interp, code) is None
    finally:
        interpreters.destroy(interp)


def use_in_main():
    __import__(module)
    if module != "trelvane_sdk":
        return ["imported"]
    import trelvane_sdk
    # A library error on the way back: a loopback port that nothing listens on.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d" % probe.getsockname()[1]
    probe.close()
    client = trelvane_sdk.TrelvaneClient(api_key="k", api_url=url, proxy_url=url, timeout=5)
    failure = None
    try:
        client.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}])
    except trelvane_sdk.TrelvaneError as error:
        failure = type(error).__qualname__
    client.close()
    return [type(client).__name__, failure]


for step in steps:
    if step == "sub":
        run_in_sub(SUB)
    else:
        print("MAIN " + json.dumps(use_in_main()), flush=True)
'''


def run_steps(kind, module, steps, path=None):
    """Runs the steps in a fresh interpreter; returns what each step reported, in order."""
    env = fresh_environment()
    if path is not None:
        env["PYTHONPATH"] = str(path) + os.pathsep + env["PYTHONPATH"]
    try:
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(RUNNER), json.dumps([kind, module, steps])],
            capture_output=True, text=True, env=env, cwd=os.path.dirname(__file__), timeout=60,
        )
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"{steps} with a {kind} sub-interpreter hung: {hung.stdout!r}")
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    reports = []
    for line in result.stdout.splitlines():
        if line.startswith("SUB "):
            reports.append(("sub", json.loads(line[4:])))
        elif line.startswith("MAIN "):
            reports.append(("main", json.loads(line[5:])))
    assert [step for step, _ in reports] == steps, result.stdout
    return [report for _, report in reports]


def kind_param(kind):
    marks = []
    if kind == "isolated" and not HAS_ISOLATED:
        marks.append(pytest.mark.skip(reason="no isolated sub-interpreters before 3.12"))
    return pytest.param(kind, marks=marks, id=kind)


def normalized(report, module):
    """What a sub-interpreter saw, with the module's own name and text taken out."""
    outcome = report["outcome"]
    return {
        "raised": outcome and outcome[0],
        "attempted": ["<module>" if name == module else name for name in report["attempted"]],
        "left": report["left"],
    }


MAIN_RESULT = ["TrelvaneClient", "ConnectionError"]

ORDERS = [
    pytest.param(["sub", "main"], id="sub-first"),
    pytest.param(["main", "sub", "main"], id="main-first"),
    pytest.param(["sub", "main", "sub", "sub", "main"], id="interleaved"),
]


@pytest.fixture(scope="module")
def reference_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("reference")
    (path / "refusing_reference.py").write_text(REFERENCE)
    return path


@pytest.mark.parametrize("kind", [kind_param(k) for k in KINDS])
@pytest.mark.parametrize("steps", ORDERS)
def test_a_sub_interpreter_is_refused_and_the_main_one_works(kind, steps, reference_path):
    ours = run_steps(kind, "trelvane_sdk", steps)
    reference = run_steps(kind, "refusing_reference", steps, reference_path)
    for step, got, expected in zip(steps, ours, reference, strict=True):
        if step == "main":
            assert got == MAIN_RESULT
            continue
        # Refused before anything else is imported, and nothing left behind.
        assert normalized(got, "trelvane_sdk") == normalized(expected, "refusing_reference")
        assert normalized(got, "trelvane_sdk") == {
            "raised": "ImportError", "attempted": ["<module>"], "left": []}
        _, message, name = got["outcome"]
        if kind == "isolated":
            # Refused by the host, from the module definition's slot, before any of our code.
            assert "trelvane_sdk" in message and "subinterpreters" in message
        else:
            assert message == ("trelvane_sdk runs only in the main interpreter: "
                               "it cannot be imported in a sub-interpreter")
            assert name == "trelvane_sdk"


@pytest.mark.skipif(not HAS_ISOLATED, reason="no isolated sub-interpreters before 3.12")
def test_an_isolated_sub_interpreter_refuses_it_as_a_single_phase_module():
    # One refusal per process: 3.12.1 itself fails when it refuses a single-phase module a
    # second time.
    ours = run_steps("isolated", "trelvane_sdk", ["sub"])[0]
    host = run_steps("isolated", "_testsinglephase", ["sub"])[0]
    assert normalized(ours, "trelvane_sdk") == normalized(host, "_testsinglephase")
    assert ours["outcome"][1] == host["outcome"][1].replace("_testsinglephase", "trelvane_sdk")
