"""Objects whose methods run the caller's code at awkward moments.

A key's __eq__, a file's tell() or a collection in the middle of a call may
change or free what the native code is working with. Each script here runs in
a fresh interpreter, so that a crash shows as the failure it is, and the
native function is compared with a Python function put through the same.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest
import requests

import trelvane_sdk
from trelvane_sdk import TrelvaneClient


def run_isolated(script: str) -> str:
    """The output of `script` in a fresh interpreter; a crash fails the test."""
    location = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))
    env = {**os.environ, "PYTHONPATH": location, "PYTHONFAULTHANDLER": "1"}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                            text=True, env=env, timeout=120)
    if result.returncode < 0:
        pytest.fail(f"the interpreter died of {signal.Signals(-result.returncode).name}:\n"
                    + result.stderr)
    assert result.returncode == 0, result.stderr
    return result.stdout


# ---- signatures while a key's comparison changes the function -------------------------

SIGNATURE_SCRIPT = """
import gc, inspect
from trelvane_sdk import TrelvaneClient

def python_twin(self, api_key=None, api_url=None, proxy_url=None, timeout=60, max_retries=3,
                verify_ssl=True):
    pass

for f in (TrelvaneClient.__init__, python_twin):
    class Key:
        # collides with the parameter "self", so looking it up compares with this key
        def __hash__(self):
            return hash("self")

        def __eq__(self, other):
            {action}
            return False

    f.__annotations__ = {{Key(): int}}
    for _ in range(3):
        try:
            print(inspect.signature(f))
        except BaseException as error:
            print("raised", type(error).__name__, error)
    print("--")
"""

SIGNATURE_ACTIONS = {
    "drop defaults": "f.__defaults__ = None",
    "replace defaults": "f.__defaults__ = (1, 2)",
    "replace annotations": "f.__annotations__ = {'api_key': str}",
    "clear annotations": "f.__annotations__.clear()",
    "drop annotations": "del f.__annotations__",
    "set a signature": "f.__signature__ = inspect.Signature()",
    "collect garbage": "gc.collect()",
    "raise an error": "raise ValueError('from a key')",
    "raise an interrupt": "raise KeyboardInterrupt",
}


@pytest.mark.parametrize("action", SIGNATURE_ACTIONS.values(), ids=SIGNATURE_ACTIONS.keys())
def test_signature_survives_a_key_that_changes_the_function(action):
    native, twin, _ = run_isolated(SIGNATURE_SCRIPT.format(action=action)).split("--\n")
    assert native == twin


COPY_SCRIPT = """
import inspect
from trelvane_sdk import exceptions

def python_twin(self, message, http_status=None, error_code=None, details=None):
    pass

for f in (exceptions.TrelvaneError.__init__, python_twin):
    class Annotations(dict):
        # Copying a dict subclass with an iterator of its own runs keys() and
        # __getitem__, which replace the annotations being copied.
        def __iter__(self):
            return super().__iter__()

        def keys(self):
            f.__annotations__ = {}
            return super().keys()

        def __getitem__(self, key):
            f.__annotations__ = None
            return super().__getitem__(key)

    f.__annotations__ = Annotations({"message": str})
    for _ in range(2):
        print(inspect.signature(f))
    print("--")
"""


def test_signature_survives_annotations_whose_copy_replaces_them():
    output = run_isolated(COPY_SCRIPT)
    native, twin, _ = output.split("--\n")
    assert native == twin


def test_signature_cache_check_survives_a_key_that_changes_the_function():
    # The second request compares the annotations with those the signature was
    # built from; here that comparison is what runs the caller's code.
    output = run_isolated("""
        import inspect
        from trelvane_sdk import TrelvaneClient
        f = TrelvaneClient._get_base_url
        armed = []
        class Key:
            def __hash__(self):
                return hash("path")
            def __eq__(self, other):
                if armed:
                    f.__annotations__ = {}
                    f.__defaults__ = None
                return False
        original = Key()
        f.__annotations__ = {original: int, "path": str}
        print(inspect.signature(f))
        armed.append(1)
        f.__annotations__ = {Key(): int, "path": str}
        print(inspect.signature(f))
        print(inspect.signature(f))
    """)
    assert output.splitlines() == ["(self, path: str)", "(self, path: str)", "(self, path)"]


# ---- uploads whose file changes the mapping it came from ---------------------------------

UPLOAD_SCRIPT = """
import gc, requests
from trelvane_sdk import TrelvaneClient

seeks = []

class File:
    def tell(self):
        {action}
        return 7

    def seek(self, position):
        seeks.append(position)

class Answer:
    ok = True
    status_code = 200
    text = "{{}}"

    def json(self):
        return {{"uploaded": True}}

class Session:
    verify = True
    calls = 0

    def request(self, **kwargs):
        Session.calls += 1
        if Session.calls == 1:
            raise requests.exceptions.ConnectionError("dropped")
        return Answer()

files = {{"file": File()}}  # the mapping holds the only reference to the file
client = TrelvaneClient(api_key="k", max_retries=2)
client._session = Session()
print(client._request(method="POST", path="/api/v1/datasets/d/upload", files=files))
print(Session.calls, seeks)
"""

UPLOAD_ACTIONS = {
    "clear the mapping": "files.clear()",
    "replace the file": "files['file'] = None",
    "grow the mapping": "files.update({f'k{i}': None for i in range(64)})",
    "collect garbage": "gc.collect()",
    "clear and collect": "files.clear(); gc.collect()",
}


@pytest.mark.parametrize("action", UPLOAD_ACTIONS.values(), ids=UPLOAD_ACTIONS.keys())
def test_retried_upload_survives_a_file_that_changes_the_mapping(action):
    output = run_isolated(UPLOAD_SCRIPT.format(action=action))
    # the second attempt sends the file again from where it stood
    assert output.splitlines() == ["{'uploaded': True}", "2 [7]"]


class Interrupt(BaseException):
    """Neither an Exception nor one of the host's own."""


class Failing:
    def __init__(self, error):
        self.error = error

    def tell(self):
        raise self.error

    def seek(self, position):
        raise AssertionError("an unseekable file is never rewound")


class CountingSession:
    verify = True

    def __init__(self):
        self.calls = 0

    def request(self, **kwargs):
        self.calls += 1
        if self.calls == 1:
            raise requests.exceptions.ConnectionError("dropped")

        class Answer:
            ok = True
            status_code = 200
            text = "{}"

            def json(self):
                return {}

        return Answer()


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), Interrupt()],
                         ids=["KeyboardInterrupt", "SystemExit", "BaseException"])
def test_an_interrupt_in_a_files_tell_goes_on_to_the_caller(error):
    client = TrelvaneClient(api_key="k", max_retries=2)
    client._session = session = CountingSession()
    with pytest.raises(type(error)) as caught:
        client._request(method="POST", path="/api/v1/x", files={"file": Failing(error)})
    assert caught.value is error
    assert session.calls == 0


def test_a_file_whose_tell_fails_is_sent_as_it_comes():
    client = TrelvaneClient(api_key="k", max_retries=2)
    client._session = session = CountingSession()
    files = {"file": Failing(OSError("not seekable"))}
    assert client._request(method="POST", path="/api/v1/x", files=files) == {}
    assert session.calls == 2


# ---- an interrupt goes on even where the names that map failures are broken ------------


class Broken:
    """A module binding replaced by something that has none of the expected names."""


class Interrupting:
    """Stands in for `json` in the chat module: every decoding is interrupted."""

    def loads(self, text):
        raise KeyboardInterrupt


class InterruptedAnswer:
    ok = True
    status_code = 200
    text = "{}"

    def json(self):
        raise KeyboardInterrupt


class InterruptingSession:
    verify = True

    def __init__(self, answer=None):
        self.answer = answer

    def request(self, **kwargs):
        if self.answer is None:
            raise KeyboardInterrupt
        return self.answer

    def iter_lines(self):
        return iter([b'data: {"id": "a"}'])


INTERRUPTS = {
    # the failure of a request is mapped through trelvane_sdk.client.requests
    "request": ("trelvane_sdk.client", "requests", InterruptingSession(),
                lambda c: c.tenants.list()),
    # a body that is not JSON is told apart through trelvane_sdk.client.json
    "answer": ("trelvane_sdk.client", "json", InterruptingSession(InterruptedAnswer()),
               lambda c: c.tenants.list()),
    # an event that is not JSON is told apart through trelvane_sdk.chat.json
    "stream": ("trelvane_sdk.chat", "json", None,
               lambda c: next(c.chat.completions.create(model="m", messages=[], stream=True))),
}


@pytest.mark.parametrize(("module", "name", "session", "call"), INTERRUPTS.values(),
                         ids=INTERRUPTS.keys())
def test_an_interrupt_is_not_lost_to_a_broken_binding(monkeypatch, module, name, session, call):
    client = TrelvaneClient(api_key="k", max_retries=2)
    if session is None:
        stream_answer = InterruptingSession(InterruptedAnswer())
        monkeypatch.setattr(client, "_request_stream", lambda **kwargs: stream_answer)
        monkeypatch.setattr(sys.modules[module], name, Interrupting())
    else:
        client._session = session
        monkeypatch.setattr(sys.modules[module], name, Broken())
    with pytest.raises(KeyboardInterrupt):
        call(client)


class NotAnError:
    """What a rebound error class gives back: something no raise statement takes."""

    def __init__(self, *args, **kwargs):
        pass


REBOUND = {
    "chat message refused": ("trelvane_sdk.chat", "InvalidRequestError", None,
                             lambda c: c.chat.completions.create(model="m", messages=[1])),
    "rating refused": ("trelvane_sdk.feedback", "InvalidRequestError", None,
                       lambda c: c.feedback.create("r", 5)),
    "error answer": ("trelvane_sdk.client", "NotFoundError", 404, lambda c: c.tenants.get("t")),
}


@pytest.mark.parametrize(("module", "name", "status", "call"), REBOUND.values(),
                         ids=REBOUND.keys())
def test_a_rebound_error_class_that_makes_no_exception(monkeypatch, module, name, status, call):
    # As `raise obj` refuses an object that is no exception: a TypeError, no SystemError.
    with pytest.raises(TypeError) as python:
        raise NotAnError()
    client = TrelvaneClient(api_key="k")
    if status is not None:
        client._session = InterruptingSession(type("Answer", (), {
            "ok": False, "status_code": status, "text": "", "headers": {},
            "json": lambda self: {"detail": "missing"}})())
    monkeypatch.setattr(sys.modules[module], name, NotAnError)
    with pytest.raises(TypeError) as caught:
        call(client)
    assert str(caught.value) == str(python.value)


def test_a_failure_while_mapping_a_failure_keeps_it_as_context(monkeypatch):
    # As in an except clause: the mapping fails (the binding it needs is
    # broken), and the failure it was mapping becomes the new error's context.
    class Refusing:
        verify = True

        def request(self, **kwargs):
            raise requests.exceptions.ConnectionError("refused")

    client = TrelvaneClient(api_key="k", max_retries=1)
    client._session = Refusing()
    monkeypatch.setattr(sys.modules["trelvane_sdk.client"], "requests", Broken())
    with pytest.raises(AttributeError) as caught:
        client.tenants.list()
    assert isinstance(caught.value.__context__, requests.exceptions.ConnectionError)
