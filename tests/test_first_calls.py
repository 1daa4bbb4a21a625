"""Two threads making the first call of a method at once, while a collection lets
the GIL go.

The objects a method needs at each call (keyword-name tuples, the fixed header
map, ...) are built on its first call. Building one allocates, an allocation can
collect garbage, and a finaliser run by that collection can release the GIL
(sleep, I/O, the switch interval). A second thread that then reaches the same
method must not wait, holding the GIL, for the first to finish building: each
case runs in a fresh interpreter, where a deadlock shows as a timeout.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import trelvane_sdk

SCRIPT = """
import gc, sys, threading, time
from trelvane_sdk import TrelvaneClient


class Answer:
    ok = True
    status_code = 200
    text = "{}"

    def json(self):
        return {"models": [], "id": "f1", "tenant_id": "t1", "request_id": "r1", "rating": 1,
                "created_at": "2026-01-01T00:00:00"}

    def iter_lines(self):
        return iter(['data: {"id": "c1"}', "data: [DONE]"])

    def close(self):
        pass


class Session:
    verify = True

    def request(self, **kwargs):
        return Answer()


client = TrelvaneClient(api_key="k", api_url="http://127.0.0.1:9", proxy_url="http://127.0.0.1:9")
client._session = Session()
FIRST_CALLS = {
    "request": lambda: client._request("GET", "/x"),
    "list_models": lambda: client.list_models(),
    "stream": lambda: list(client.chat.completions.create(model="m", messages=[], stream=True)),
    "tenants": lambda: client.tenants.list(),
    "feedback": lambda: client.feedback.create("r1", rating=1),
}
first_call = FIRST_CALLS[sys.argv[1]]
parity = int(sys.argv[2])
main = threading.get_ident()
state = {"armed": False, "released": False}


def on_collection(phase, info):
    # the first collection inside the main thread's first call lets the GIL go
    if phase == "start" and state["armed"] and threading.get_ident() == main:
        state["armed"] = False
        state["released"] = True
        time.sleep(0.3)


def second_thread():
    while not state["released"]:
        time.sleep(0.001)
    first_call()


thread = threading.Thread(target=second_thread, daemon=True)
thread.start()
gc.callbacks.append(on_collection)
# Empty the free lists, so that each new dict and tuple is a fresh allocation
# that counts towards a collection; then collect at every second allocation,
# the first or the second after this point as `parity` says, so that the two
# runs of a call between them collect at each of its allocations.
drained = [{} for _ in range(200)] + [(None,) * n for n in range(1, 21) for _ in range(2100)]
gc.collect()
gc.set_threshold(1)
if parity:
    shifted = []
state["armed"] = True
try:
    first_call()
finally:
    state["armed"] = False
    state["released"] = True
thread.join()
print("both calls returned")
"""


@pytest.mark.parametrize("parity", [0, 1])
@pytest.mark.parametrize("first_call", ["request", "list_models", "stream", "tenants",
                                        "feedback"])
def test_first_calls_racing_a_collection_that_releases_the_gil(first_call, parity):
    location = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))
    env = {**os.environ, "PYTHONPATH": location, "PYTHONFAULTHANDLER": "1"}
    try:
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(SCRIPT), first_call, str(parity)],
            capture_output=True, text=True, env=env, timeout=15)
    except subprocess.TimeoutExpired:
        pytest.fail("deadlock: the two threads never finished their first calls")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "both calls returned"
