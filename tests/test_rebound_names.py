"""Exception names that the library looks up when it catches, rebound by the caller.

The library catches the HTTP library's failures and json's decoding error by
looking the classes up at each call, as `except requests.exceptions.Timeout:`
does in Python code. Whatever the caller binds there, the library must behave as
that except clause: a class or a tuple of classes matches as the clause matches,
and anything else (a non-class, a tuple holding one, a nested tuple of any
depth) raises the host's TypeError with the guarded exception as its context.
Each site runs next to a Python twin in one fresh interpreter, so that a crash
is the failure it is.
"""

import json

import pytest

from tests.test_hostile_objects import run_isolated

SCRIPT = r"""
import functools, json, sys
import requests
from trelvane_sdk import TrelvaneClient

REFUSED = requests.exceptions.ConnectionError  # the class, before any rebinding
DEEP = functools.reduce(lambda t, _: (t,), range(10**6), ValueError)
TARGETS = {
    "int": 42,
    "instance": ValueError("not a class"),
    "deep-tuple": DEEP,
    "tuple-with-int": (KeyError, 42),
    "non-matching-classes": (KeyError, LookupError),
    "connection-error": REFUSED,
    "matching-tuple": None,  # filled per site: (LookupError, <the genuine class>)
    "genuine": None,
}


def qualified(error):
    return None if error is None else f"{type(error).__module__}.{type(error).__qualname__}"


def outcome(thunk):
    try:
        return ["returned", repr(thunk())[:60]]
    except BaseException as error:
        return ["raised", qualified(error), str(error)[:80], qualified(error.__context__)]


class Lines:
    ok = True
    status_code = 200
    def iter_lines(self):
        return iter(["data: {not json", 'data: {"id": "c1"}', "data: [DONE]"])
    def close(self):
        pass


class NotJson:
    ok = True
    status_code = 200
    text = "plain text"
    def json(self):
        return json.loads("{not json")


class Session:
    verify = True
    answer = None
    error = None
    def request(self, **kwargs):
        if self.error is not None:
            raise self.error
        return self.answer


def client_with(answer=None, error=None):
    client = TrelvaneClient(api_key="k", api_url="http://127.0.0.1:9",
                            proxy_url="http://127.0.0.1:9", max_retries=1)
    client._session = Session()
    client._session.answer, client._session.error = answer, error
    return client


def stream_site():
    chunks = client_with(Lines()).chat.completions.create(model="m", messages=[], stream=True)
    return [chunk.id for chunk in chunks]


def stream_twin():
    ids = []
    for line in Lines().iter_lines():
        if line == "data: [DONE]":
            break
        try:
            ids.append(json.loads(line[6:]).get("id"))
        except json.JSONDecodeError:
            continue
    return ids


def response_site():
    return client_with(NotJson())._handle_response(NotJson())


def response_twin():
    try:
        return NotJson().json()
    except json.JSONDecodeError:
        return NotJson().text


def transport_site():
    return client_with(error=REFUSED("refused")).tenants.list()


def transport_twin():
    try:
        raise REFUSED("refused")
    except requests.exceptions.Timeout:
        return "timeout"
    except requests.exceptions.ConnectionError:
        return "connection"
    except requests.exceptions.RequestException:
        return "failed"


SITES = {
    "stream": (json, "JSONDecodeError", stream_site, stream_twin),
    "response": (json, "JSONDecodeError", response_site, response_twin),
    "transport-timeout": (requests.exceptions, "Timeout", transport_site, transport_twin),
    "transport-connection": (requests.exceptions, "ConnectionError", transport_site,
                             transport_twin),
    "transport-request": (requests.exceptions, "RequestException", transport_site,
                          transport_twin),
}

results = {}
for site, (owner, name, library, twin) in SITES.items():
    genuine = getattr(owner, name)
    for target, value in TARGETS.items():
        if target == "genuine":
            value = genuine
        elif target == "matching-tuple":
            value = (LookupError, genuine)
        setattr(owner, name, value)
        try:
            results[f"{site}/{target}"] = [outcome(library), outcome(twin)]
        finally:
            setattr(owner, name, genuine)
print(json.dumps(results))
"""

SITES = ["stream", "response", "transport-timeout", "transport-connection", "transport-request"]
TARGETS = ["int", "instance", "deep-tuple", "tuple-with-int", "non-matching-classes",
           "connection-error", "matching-tuple", "genuine"]
INVALID = {"int", "instance", "deep-tuple", "tuple-with-int"}


@pytest.fixture(scope="module")
def outcomes():
    return json.loads(run_isolated(SCRIPT))


# what the library raises where the twin's clause returned
RAISED_FOR = {"'timeout'": "trelvane_sdk.exceptions.TimeoutError",
              "'connection'": "trelvane_sdk.exceptions.ConnectionError",
              "'failed'": "trelvane_sdk.exceptions.TrelvaneError"}


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("site", SITES)
def test_the_library_catches_as_an_except_clause_does(outcomes, site, target):
    library, twin = outcomes[f"{site}/{target}"]
    if target in INVALID and site != "transport-request":
        # the clause's own refusal, raised while the guarded failure is handled
        # (the last transport clause is never reached: an earlier one matches)
        assert twin[:3] == ["raised", "builtins.TypeError",
                            "catching classes that do not inherit from BaseException is not "
                            "allowed"]
    if site.startswith("transport") and twin[0] == "returned":
        assert library[:2] == ["raised", RAISED_FOR[twin[1]]]
    else:
        assert library == twin


@pytest.mark.parametrize(
    "site, target, expected",
    [
        # the first clause that matches wins
        ("transport-timeout", "connection-error", "trelvane_sdk.exceptions.TimeoutError"),
        ("transport-timeout", "genuine", "trelvane_sdk.exceptions.ConnectionError"),
        ("transport-connection", "non-matching-classes", "trelvane_sdk.exceptions.TrelvaneError"),
        # no clause matches: the failure goes on unchanged
        ("stream", "connection-error", "json.decoder.JSONDecodeError"),
        ("stream", "deep-tuple", "builtins.TypeError"),
    ],
)
def test_the_clause_that_matches_decides(outcomes, site, target, expected):
    library, _ = outcomes[f"{site}/{target}"]
    assert library[:2] == ["raised", expected]
