"""The loopback guard (tests/support/loopback.py): what it refuses, that it reaches every
child process the suite, a fuzzer or a benchmark starts, and that a refusal fails the run
even when whoever met it swallowed it."""

import json
import multiprocessing
import os
import socket
import subprocess
import sys
import textwrap

import pytest
import requests

import trelvane_sdk
from tests.support import loopback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOCATION = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))


@pytest.fixture
def own_log(tmp_path):
    """Refusals made inside the test go to a log of its own (they are what it expects),
    not to the suite's, which would fail the test."""
    assert loopback.installed(), "nothing may try to leave loopback without the guard"
    path = str(tmp_path / "refusals.jsonl")
    with loopback.use_log(path):
        yield path


def records(path):
    if not os.path.exists(path):
        return []
    with open(path) as handle:
        return [json.loads(line) for line in handle]


@pytest.mark.parametrize("host, lookup, allowed", [
    ("127.0.0.1", False, True), ("127.3.4.5", False, True), ("::1", False, True),
    ("localhost", False, True), ("LOCALHOST.", False, True), ("::ffff:127.0.0.1", False, True),
    (b"127.0.0.1", False, True), (None, True, True), ("", True, True),
    (None, False, False), ("", False, False), ("0.0.0.0", False, False),
    ("10.0.0.1", False, False), ("api.trelvane.ai", True, False),
    ("proxy.trelvane.ai", False, False), ("localhost.trelvane.ai", True, False),
    ("127.0.0.1.nip.io", True, False), ("::ffff:10.0.0.1", False, False), (1, True, False),
])
def test_what_counts_as_loopback(host, lookup, allowed):
    assert loopback.is_loopback_host(host, lookup=lookup) is allowed


# What the attempts below aim at: a name under a reserved top-level domain, which no
# resolver answers, and documentation addresses, so that even a broken guard reaches
# nothing real.
BEYOND = "service.invalid"

REFUSED = [
    pytest.param(lambda: socket.getaddrinfo(BEYOND, 443), id="getaddrinfo"),
    pytest.param(lambda: socket.gethostbyname(BEYOND), id="gethostbyname"),
    pytest.param(lambda: socket.gethostbyname_ex(BEYOND), id="gethostbyname_ex"),
    pytest.param(lambda: socket.create_connection(("192.0.2.1", 80), timeout=1),
                 id="create_connection"),
    pytest.param(lambda: socket.socket().connect(("192.0.2.1", 80)), id="connect"),
    pytest.param(lambda: socket.socket().connect_ex((BEYOND, 80)), id="connect_ex"),
    pytest.param(lambda: socket.socket(type=socket.SOCK_DGRAM).sendto(b"x", ("192.0.2.1", 53)),
                 id="sendto"),
    pytest.param(lambda: socket.socket(socket.AF_INET6).connect(("2001:db8::1", 80)),
                 id="connect-ipv6"),
    pytest.param(lambda: requests.get(f"https://{BEYOND}/v1/models", timeout=1),
                 id="requests"),
]


@pytest.mark.parametrize("attempt", REFUSED)
def test_refuses_and_records_what_leaves_loopback(own_log, attempt):
    with pytest.raises(OSError):  # requests wraps it in its ConnectionError, an OSError
        attempt()
    found = records(own_log)
    assert len(found) == 1 and found[0]["pid"] == os.getpid()
    assert "test_loopback_guard.py" in found[0]["where"]


def test_lets_loopback_through(own_log, client, service):
    port = int(service.url.rstrip("/").rsplit(":", 1)[1])
    assert socket.getaddrinfo("localhost", port)
    for host in ("127.0.0.1", "localhost"):
        with socket.create_connection((host, port), timeout=10):
            pass
    assert isinstance(client.list_models(), list)
    assert records(own_log) == []


# ---- children: every way the suite starts one -------------------------------------------

CHILD = """
import json, os, socket, sys
state = sys.modules.get("_trelvane_loopback_state")
refused = None  # nothing is tried without the guard
if state and state.installed:
    try:
        socket.getaddrinfo("service.invalid", 443)
        refused = False
    except OSError:
        refused = True
print(json.dumps({"installed": bool(state and state.installed), "refused": refused,
                  "log": os.environ.get("TRELVANE_LOOPBACK_GUARD")}))
"""

ENVIRONMENTS = [
    pytest.param(lambda: None, id="inherited"),
    pytest.param(lambda: {**os.environ, "PYTHONPATH": LOCATION}, id="PYTHONPATH-replaced"),
    pytest.param(lambda: {"PATH": os.environ.get("PATH", "")}, id="environment-replaced"),
    pytest.param(lambda: {**os.environ, "TRELVANE_LOOPBACK_GUARD": ""}, id="guard-emptied"),
]


@pytest.mark.parametrize("environment", ENVIRONMENTS)
def test_a_child_of_the_suite_inherits_the_guard(own_log, environment):
    result = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                            env=environment(), timeout=60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen == {"installed": True, "refused": True, "log": own_log}
    assert [entry["what"] for entry in records(own_log)] == ["name lookup"]


def _spawned(queue):
    if not getattr(socket.getaddrinfo, "_loopback_guard", False):
        queue.put("unguarded")
        return
    try:
        socket.getaddrinfo(BEYOND, 443)
        queue.put("reached")
    except OSError:
        queue.put("refused")


def test_a_spawned_multiprocessing_child_inherits_the_guard(own_log):
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=_spawned, args=(queue,))
    process.start()
    assert queue.get(timeout=60) == "refused"
    process.join(60)
    assert len(records(own_log)) == 1


def test_an_exec_d_grandchild_inherits_the_guard(own_log):
    script = f"import os, sys; os.execve(sys.executable, [sys.executable, '-c', {CHILD!r}], " \
             "{'PATH': '/usr/bin'})"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env={"PATH": "/usr/bin"}, timeout=60)
    assert json.loads(result.stdout)["refused"] is True, result.stderr
    assert len(records(own_log)) == 1


# ---- a regression fails at once ------------------------------------------------------------

INNER = """
import subprocess
import sys

DEFAULT_URLS = '''
import socket
assert getattr(socket.getaddrinfo, "_loopback_guard", False), "not tried without the guard"
import trelvane_sdk
client = trelvane_sdk.TrelvaneClient(api_key="k", max_retries=1)
try:
    client.list_models()
except Exception:
    pass  # the refusal is swallowed: the run must fail all the same
'''


def test_client_with_the_default_urls_in_a_child():
    subprocess.run([sys.executable, "-c", DEFAULT_URLS], timeout=60)


def test_client_with_the_default_urls_here():
    exec(DEFAULT_URLS, {})


def test_loopback_only(service):
    import trelvane_sdk

    client = trelvane_sdk.TrelvaneClient(api_key="k", api_url=service.url,
                                         proxy_url=service.url)
    assert isinstance(client.list_models(), list)
"""


def test_a_swallowed_refusal_fails_the_test_that_caused_it(own_log, tmp_path):
    (tmp_path / "test_inner.py").write_text(INNER)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([LOCATION, ROOT]),
           "TRELVANE_LOOPBACK_GUARD": own_log}
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "tests.conftest", "-p", "no:cacheprovider",
         "-rA", "-q", str(tmp_path / "test_inner.py")],
        capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=300)
    outcomes = {line.split("::")[-1].split(" ")[0]: line.split(" ")[0]
                for line in result.stdout.splitlines()
                if line.startswith(("PASSED", "FAILED", "ERROR"))}
    assert outcomes == {"test_client_with_the_default_urls_in_a_child": "ERROR",
                        "test_client_with_the_default_urls_here": "ERROR",
                        "test_loopback_only": "PASSED"}, result.stdout[-4000:]
    assert "attempt(s) to leave loopback were refused" in result.stdout
    assert "proxy.trelvane.ai" in result.stdout or "api.trelvane.ai" in result.stdout
    assert result.returncode != 0


def test_a_refusal_in_a_child_fails_a_bench_run(own_log):
    script = textwrap.dedent(f"""
        import subprocess, sys
        sys.path.insert(0, {os.path.join(ROOT, "bench")!r})
        import loopback_guard

        def main():
            subprocess.run([sys.executable, "-c",
                            "import socket\\ntry: socket.getaddrinfo('service.invalid', 443)\\n"
                            "except OSError: pass"])
            return 0

        sys.exit(loopback_guard.checked_main(main))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env={"PATH": "/usr/bin"}, timeout=60)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "loopback: 1 refused" in result.stdout
