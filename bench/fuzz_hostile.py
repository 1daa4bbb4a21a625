"""Fuzzes the native layer with hostile objects: arguments and stand-ins whose
methods run Python code at the worst moment -- while the C++ may hold a
borrowed reference, iterate a container, or have an error pending.

    python bench/fuzz_hostile.py --runs 200000 --seed 1 --jobs 8 --findings DIR
    python bench/fuzz_hostile.py --show 1:1234      # the program of one input
    python bench/fuzz_hostile.py --replay 1:1234    # run it here, in this process
    python bench/fuzz_hostile.py --write 1:1234     # print it as a stand-alone script

Every input is a small Python program, generated from a seeded random source
(input N of seed S always gives the same program): hostile classes, a setup
that builds a client with a stand-in session, arguments, patched module
names and function attributes, then one or more steps that use the library.
A hostile method misbehaves only inside a step, on the call the program
chose: it mutates what it came from (clears the dict or list that holds it,
reassigns a function's __defaults__ or __annotations__, replaces
client._session, deletes attributes, runs gc.collect(), re-enters the
library), raises an Exception, raises a BaseException that is not an
Exception, or returns a value of the wrong kind.

Four more families cover other classes of fault (HOSTILE_FAMILIES or
--families picks among them and "classic", the eight above; a run of every
family gives them a few per cent of its inputs, drawn so that the other
inputs stay what they always were):
  rebind     a name the library catches under (json.JSONDecodeError,
             requests' Timeout, ConnectionError, RequestException) rebound,
             through the module or the library's binding, to a non-class, a
             deeply nested tuple, a tuple of classes...; then a use that raises
             what it guards. The library must do what Python's `except NAME:`
             does, computed by Python itself next to it: a finding "differs".
  reimport   a key planted ahead of a name that the library looks up in a
             module's dict, or a finaliser run by a collection mid-call, that
             deletes what the library captured, reloads json or imports the
             library afresh (such an input runs in a forked child).
  race       in a fresh interpreter, threads that make the first calls of one
             method while a collection inside the first lets the GIL go.
  subinterp  in a fresh interpreter, sub-interpreters (legacy, isolated, and
             3.12's configured ones) and the main one import the library in
             some order: each sub-interpreter's import must end with
             ImportError, the main interpreter's library must go on working.
A fresh interpreter that crashes, hangs or prints a FINDING is a finding
"child", unless the same script with a Python function in place of the
library (TWIN=1) does so too.

A finding is: a worker that dies (a signal, an ASan or UBSan report, an
interpreter fatal error, a hang), a SystemError, or a BaseException that the
hostile code raised and that did not come out of the step (swallowed, or
replaced by something else), a step that tried to leave loopback (the guard of
tests/support/loopback.py refuses it), or one of the families' own findings
above. Ordinary exceptions are outcomes.

Each distinct finding is replayed alone, shrunk (every decision of the
program set to its plainest choice while the finding stays the same) and
written as a stand-alone script to --findings (default: hostile-findings in
the temporary directory). Workers run with PYTHONMALLOC=debug unless
PYTHONMALLOC is set, so that a use of freed memory crashes rather than
reads stale data. Exit status 1 when there is a crash or a finding.
"""

from __future__ import annotations

import argparse
import ast
import collections
import faulthandler
import json
import os
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import loopback_guard  # noqa: E402
from fuzz_runner import (  # noqa: E402
    add_run_arguments,
    plan_batches,
    report_and_status,
    run_batches,
)

PER_WORKER = 2000  # inputs per worker process
INPUT_TIMEOUT = 30  # seconds before an input counts as a hang

# ---- the prelude of every program -------------------------------------------------------
#
# Blocks of code that the programs use; a reproducer gets only the blocks it needs.

CORE = '''
import copy
import datetime
import functools
import gc
import inspect
import io
import json
import os
import pickle
import pydoc
import sys
import tempfile
import typing

import pydantic
import requests

import trelvane_sdk
from trelvane_sdk import TrelvaneClient
from trelvane_sdk.models import ChatMessage

RAISED = []  # (exception, method, caller) for what hostile code raised in the current step
FINDINGS = []  # (kind, step, detail, where, how the step ended)
OUTCOMES = []  # how each step ended
_armed = [False]
_calls = {}
_hooks = {"progress": None, "protected": set()}


def fire(key, when):
    """Whether hostile method `key` misbehaves now: on its `when`-th call during
    the steps (counted from 0), or on every call when `when` is -1."""
    if not _armed[0]:
        return False
    count = _calls.get(key, 0)
    _calls[key] = count + 1
    return when < 0 or count == when


def failure(kind, *args):
    """An exception for hostile code to raise, remembered so that its fate is judged."""
    error = kind(*args) if args else kind("hostile")
    RAISED.append((error, sys._getframe(1).f_code.co_name, sys._getframe(2)))
    return error


class Interrupt(BaseException):
    """Neither an Exception nor anything the library could know about."""


_depth = [0]


def reenter(use):
    """Uses the library again from inside hostile code; not from inside such a use."""
    if _depth[0]:
        return
    _depth[0] += 1
    try:
        use()
    finally:
        _depth[0] -= 1


class step:
    """One use of the library: hostile methods misbehave only inside, and the
    way it ends is judged."""

    def __init__(self, label):
        self.label = label

    def __enter__(self):
        RAISED.clear()
        if _hooks["progress"] is not None:
            _hooks["progress"](self.label)
        self.refused = len(_refused())
        _armed[0] = True

    def __exit__(self, kind, error, traceback):
        _armed[0] = False
        judge(self.label, error)
        for entry in _refused()[self.refused:]:
            FINDINGS.append(("loopback", self.label, f"{entry['what']} {entry['target']}", "",
                             "no exception" if error is None else _text(error)))
        return True


def _refused():
    """What the loopback guard (tests/support/loopback.py) refused in this process."""
    state = sys.modules.get("_trelvane_loopback_state")
    return state.refused if state is not None else []


def _text(error):
    try:
        return repr(error)[:300]
    except Exception:
        return type(error).__name__


def _ours(error):
    return any(error is raised for raised, _, _ in RAISED)


def _passed(error, frame):
    """Whether the error came back to `frame` on its way up."""
    traceback = error.__traceback__
    while traceback is not None:
        if traceback.tb_frame is frame:
            return True
        traceback = traceback.tb_next
    return False


def _carries_interrupt(error):
    # The interrupt itself, or an error raised while it went on (the exit of a with
    # block, a finally clause, an except clause that failed), which has it as context.
    for _ in range(20):
        if error is None:
            return False
        if not isinstance(error, Exception) and _ours(error):
            return True
        error = error.__context__
    return False


def judge(label, error):
    OUTCOMES.append("ok" if error is None else type(error).__name__)
    ended = "no exception" if error is None else _text(error)
    if isinstance(error, SystemError) and not _ours(error):
        FINDINGS.append(("SystemError", label, ended, "", ended))
    interrupts = [entry for entry in RAISED if not isinstance(entry[0], Exception)]
    if not interrupts or _carries_interrupt(error):
        return
    raised, where, caller = interrupts[0]
    if isinstance(error, pydantic.ValidationError) or (
            caller is not None and caller.f_globals.get("__name__", "").startswith("pydantic")
            and not _passed(raised, caller)):
        # pydantic's validators and serializers turn what an input's methods raise,
        # interrupts too, into validation errors or fallbacks: pydantic's doing
        OUTCOMES[-1] = "interrupt swallowed inside pydantic"
        return
    if (sys.version_info < (3, 11) and where in ("__str__", "__repr__")
            and type(error) is TypeError and not error.args):
        # 3.10's PyErr_Format loses what a %S or %R argument raised and leaves a bare
        # TypeError: so it does for a Python function's "unexpected keyword" too
        OUTCOMES[-1] = "interrupt lost by the host's error formatting"
        return
    FINDINGS.append(("swallowed", label,
                     f"{_text(raised)} raised in {where}(); the step ended with {ended}",
                     where, ended))


def report():
    """Prints the findings; the exit status of a reproducer (3 when there is one)."""
    for kind, label, detail, _, _ in FINDINGS:
        print(f"FINDING {kind} in {label!r}: {detail}")
    return 3 if FINDINGS else 0
'''

PATCH = '''
_patches = []
_missing = object()


def patch(owner, name, value):
    """setattr(owner, name, value), undone by unpatch()."""
    _patches.append((owner, name, vars(owner).get(name, _missing)))
    setattr(owner, name, value)


_undo = []  # what else a program changed, undone by unpatch(): callables


def unpatch():
    while _patches:
        owner, name, value = _patches.pop()
        if value is _missing:
            if name in vars(owner):
                delattr(owner, name)
        else:
            setattr(owner, name, value)
    while _undo:
        _undo.pop()()
'''

CLEAR = '''
def clear_referrers(obj):
    """Empties every list and dict that holds obj, but for namespaces of modules,
    classes and this program."""
    for holder in gc.get_referrers(obj):
        if id(holder) in _hooks["protected"]:
            continue
        if type(holder) is list:
            holder.clear()
        elif type(holder) is dict and not any(
                type(key) is str and key in ("__name__", "__module__", "__builtins__")
                for key in list(holder)[:64]):
            holder.clear()
'''

STANDINS = '''
class Response:
    """What the library reads of a requests.Response."""

    def __init__(self, status=200, body=None, text="", headers=None, lines=()):
        self._status = status
        self._body = body
        self._text = text
        self._headers = {} if headers is None else headers
        self._lines = lines

    @property
    def ok(self):
        return self._status < 400

    @property
    def status_code(self):
        return self._status

    @property
    def headers(self):
        return self._headers

    @property
    def text(self):
        return self._text

    def json(self):
        if self._body is None:
            raise json.JSONDecodeError("Expecting value", str(self._text), 0)
        return self._body

    def iter_lines(self, *args, **kwargs):
        return iter(self._lines)

    def close(self):
        pass


class Session:
    """Stands in for requests.Session: fails the first `failures` requests with
    `error`, then answers `response`."""

    def __init__(self, response=None, failures=0, error=requests.exceptions.ConnectionError):
        self.response = Response(200, {}) if response is None else response
        self.failures = failures
        self.error = error

    def request(self, method, url, **kwargs):
        if self.failures > 0:
            self.failures -= 1
            raise self.error("connection refused")
        return self.response

    def close(self):
        pass


def offline(client):
    """The client with a stand-in session in place of the one its constructor made (set
    past any __setattr__ of a subclass), so that nothing it sends leaves the process."""
    object.__setattr__(client, "_session", Session())
    return client


def make_client(session=None, retries=1, cls=TrelvaneClient):
    client = cls(api_key="key", api_url="http://127.0.0.1:9", proxy_url="http://127.0.0.1:9",
                 max_retries=retries)
    client._session = Session() if session is None else session
    return client
'''

MAPPING = '''
class Mapping:
    """A mapping that is not a dict."""

    def __init__(self, data):
        self._data = data

    def keys(self):
        return list(self._data)

    def __getitem__(self, key):
        return self._data[key]

    def get(self, key, default=None):
        return self._data.get(key, default)

    def items(self):
        return list(self._data.items())

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __contains__(self, key):
        return key in self._data

    def pop(self, key, *default):
        return self._data.pop(key, *default)
'''

ITEMS = '''
class Items:
    """An iterable that is not a list."""

    def __init__(self, items):
        self._items = list(items)

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]
'''

FILE = '''
class File(io.BytesIO):
    """A file in memory that is not closed when it is collected (the host's finalizer
    would call a hostile close() and print what it raises, whatever the library did)."""

    def __del__(self):
        pass
'''

ITERATOR = '''
class Iterator:
    """An iterator that is not a list iterator."""

    def __init__(self, items):
        self._it = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._it)
'''

CALLABLE = '''
class Callable:
    """Stands in for a function or a class: answers `result`."""

    def __init__(self, result=None):
        self.result = result

    def __call__(self, *args, **kwargs):
        return self.result
'''

GETENV = '''
class Getenv:
    """Stands in for os.getenv."""

    def __init__(self, values):
        self.values = values

    def __call__(self, name, default=None):
        return self.values.get(name, default)
'''

NAMESPACE = '''
class Namespace:
    """Stands in for a module: os, json, requests."""

    def __init__(self, **names):
        self.__dict__.update(names)
'''

RECORDER = '''
class Recorder:
    """Stands in for the client of a namespace: every request answers `answer`."""

    def __init__(self, answer=None):
        self.answer = answer

    def _request(self, *args, **kwargs):
        return self.answer
'''

TRUTHLESS = '''
class Truthless:
    """A result whose truth test raises, as a comparison may return."""

    def __bool__(self):
        raise failure(ValueError, "no truth value")
'''

ANSWERS = '''
NOW = "2024-01-01T00:00:00"
TENANT = {"id": "t1", "name": "n", "slug": "s", "created_at": NOW}
FEEDBACK = {"id": "f1", "tenant_id": "t1", "request_id": "r1", "rating": 1, "created_at": NOW}
STATS = {"total_count": 1, "positive_count": 1, "negative_count": 0, "neutral_count": 0,
         "positive_rate": 1.0}
JOB = {"id": "j1", "tenant_id": "t1", "status": "queued", "training_type": "sft",
       "base_model": "m", "created_at": NOW}
DATASET = {"id": "d1", "tenant_id": "t1", "name": "n", "dataset_type": "sft", "created_at": NOW}
MODEL = {"id": "m1", "name": "n"}
MESSAGE = {"role": "assistant", "content": "hi"}
CHOICE = {"index": 0, "message": MESSAGE, "finish_reason": "stop"}
USAGE = {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}
COMPLETION = {"id": "c1", "created": 1, "model": "m", "choices": [CHOICE], "usage": USAGE}
CHUNK = 'data: {"id": "c1", "created": 1, "model": "m", "choices": [{"delta": {"content": "hi"}}]}'
'''

UPLOAD = '''
DATA_PATH = os.path.join(tempfile.gettempdir(), "hostile-upload.jsonl")
if not os.path.exists(DATA_PATH):
    with open(DATA_PATH, "w") as handle:
        handle.write('{"prompt": "a", "completion": "b"}\\n')
'''

TWIN = '''
def python_twin(owner, name):
    """Puts a Python function in place of the native method `name` of `owner`, with
    the same parameters, names, defaults, annotations and doc; returns it."""
    native = vars(owner)[name]
    parameters = [("**" if p.kind == p.VAR_KEYWORD else "") + p.name
                  for p in inspect.signature(native).parameters.values()]
    namespace = {}
    exec(f"def {native.__name__}({', '.join(parameters)}):\\n    pass\\n", namespace)
    twin = namespace[native.__name__]
    twin.__defaults__ = native.__defaults__
    twin.__annotations__ = dict(native.__annotations__)
    twin.__qualname__ = native.__qualname__
    twin.__module__ = native.__module__
    twin.__doc__ = native.__doc__
    patch(owner, name, twin)
    return twin
'''

REBIND = '''
GENUINE = {"JSONDecodeError": json.JSONDecodeError, "Timeout": requests.exceptions.Timeout,
           "ConnectionError": requests.exceptions.ConnectionError,
           "RequestException": requests.exceptions.RequestException}
# The library's clauses for a failure of the HTTP library, in their order, and its error
# for each.
TRANSPORT_CLAUSES = [("Timeout", "trelvane_sdk.exceptions.TimeoutError"),
                     ("ConnectionError", "trelvane_sdk.exceptions.ConnectionError"),
                     ("RequestException", "trelvane_sdk.exceptions.TrelvaneError")]


def nested(depth, inner=ValueError):
    """A tuple holding a tuple ... `depth` deep, holding `inner`."""
    return functools.reduce(lambda t, _: (t,), range(depth), inner)


def module_copy(module, **names):
    """A module like `module` with `names` bound differently (what a caller may bind)."""
    copy = type(module)(module.__name__)
    copy.__dict__.update(vars(module))
    copy.__dict__.update(names)
    return copy


def _qualified(error):
    return "" if error is None else f"{type(error).__module__}.{type(error).__qualname__}"


def clause(error, target):
    """What `except target:` does with `error`: "match", "no match", or what it raises."""
    try:
        try:
            raise error
        except target:
            return "match"
    except BaseException as raised:  # noqa: B036 - the clause's own error included
        return "no match" if raised is error else raised


def ending(use):
    """How a use ends: ("returned", ""), or ("raised", its type, and for a TypeError its
    text and the type of its context). Interrupts go on, to be judged."""
    try:
        use()
    except Exception as error:
        if type(error) is TypeError:
            return ("raised", _qualified(error), str(error)[:90], _qualified(error.__context__))
        return ("raised", _qualified(error), "", "")
    return ("returned", "", "", "")


def _as_clause_ends(verdict, matched):
    if verdict == "match":
        return matched
    if isinstance(verdict, BaseException):
        return ("raised", _qualified(verdict), str(verdict)[:90], _qualified(verdict.__context__))
    return None


def decoding_expected(target, baseline):
    """What the library must do where it catches json's decoding error under `target`: as
    with the genuine class when the clause matches; else the clause's TypeError, or the
    decoding error going on."""
    error = GENUINE["JSONDecodeError"]("Expecting value", "{not json", 0)
    verdict = clause(error, target)
    return _as_clause_ends(verdict, baseline) or ("raised", _qualified(error), "", "")


def transport_expected(kind, exceptions):
    """What the library must raise for a transport failure of class `kind` with the
    clauses' names read from `exceptions` (as the library reads them, in its order)."""
    error = kind("refused")
    for name, raised in TRANSPORT_CLAUSES:
        verdict = clause(error, getattr(exceptions, name))
        ends = _as_clause_ends(verdict, ("raised", raised, "", ""))
        if ends is not None:
            return ends
    return ("raised", _qualified(error), "", "")


def same_as_except(what, got, expected):
    """A finding when the library did otherwise than the except clause it stands for."""
    if got is None or expected is None:
        return
    compared = 4 if expected[2] else 2
    if tuple(got[:compared]) != tuple(expected[:compared]):
        # told apart by what the library did, too: a shrunk program that fails otherwise
        # (a name left undefined, say) is not the same finding
        did = got[1] or got[0]
        FINDINGS.append(("differs", what, f"{what}, the library {did}: the library "
                         f"{got[:compared]}, the except clause {expected[:compared]}", "",
                         str(got)))


class NotJson(Response):
    """An answer whose body is not JSON: json() raises the genuine decoding error,
    whatever json.JSONDecodeError is bound to now."""

    def json(self):
        raise GENUINE["JSONDecodeError"]("Expecting value", str(self._text), 0)
'''

PLANT = '''
def plant(namespace, key, name):
    """Puts `key` (whose hash is that of `name`) into the dict `namespace` ahead of the
    entry `name`, so that a lookup of `name` compares with `key` first."""
    value = namespace.pop(name, _missing)
    namespace[key] = None
    if value is not _missing:
        namespace[name] = value
    _undo.append(lambda: unplant(namespace, key))


def unplant(namespace, key):
    for held in list(dict.keys(namespace)):
        if held is key:  # by identity: no comparison runs the key's __eq__
            del namespace[key]
            break


def fresh_import(name):
    """Imports `name` afresh: the package and its submodules out of sys.modules first
    (the fuzzer puts the old ones back after the input)."""
    import importlib

    for held in [m for m in list(sys.modules) if m == name or m.startswith(name + ".")]:
        del sys.modules[held]
    return importlib.import_module(name)


def reload(module):
    import importlib

    return importlib.reload(module)


class Finalizer:
    """Runs `action` from its __del__ when it is collected during a step."""

    def __init__(self, key, action):
        self.key = key
        self.action = action
        self.cycle = self

    def __del__(self):
        if fire(self.key, -1):
            self.action()


def finalizers(count, key, action):
    for _ in range(count):
        Finalizer(key, action)


def collect_often(threshold):
    """gc collects after every `threshold` allocations until unpatch()."""
    saved = gc.get_threshold()
    _undo.append(lambda: gc.set_threshold(*saved))
    gc.set_threshold(threshold, 1, 1)
'''

FRESH = '''
def _child_kind(returncode, stderr):
    if "ERROR: AddressSanitizer:" in stderr:
        return "asan:" + stderr.split("ERROR: AddressSanitizer:", 1)[1].split()[0]
    if "runtime error:" in stderr:
        return "ubsan"
    if "Timeout (" in stderr:
        return "hang"
    if "Fatal Python error:" in stderr:
        return "fatal:" + stderr.split("Fatal Python error:", 1)[1].strip().split(":")[0][:40]
    if returncode is None:
        return "hang"
    if returncode < 0:
        return f"signal:{-returncode}"
    return f"exit:{returncode}" if returncode else ""


def in_fresh_process(what, script, timeout, twin=None):
    """Runs `script` in a new interpreter (with the same trelvane_sdk) that must print
    "done" and exit 0 within `timeout` seconds: a crash, a hang, or a line "FINDING ..."
    it printed is a finding. A hang or crash that the same script shows with `twin` (a
    Python stand-in for the library, as TWIN=1 chooses) is the harness's, not one."""
    import subprocess

    def run(twin_mode):
        location = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))
        env = dict(os.environ, TWIN="1" if twin_mode else "0", PYTHONFAULTHANDLER="1")
        env["PYTHONPATH"] = os.pathsep.join([location, os.environ.get("PYTHONPATH", "")])
        try:
            result = subprocess.run([sys.executable, "-c", script], capture_output=True,
                                    text=True, errors="replace", timeout=timeout + 10,
                                    env=env, stdin=subprocess.DEVNULL)
            return result.returncode, result.stdout, result.stderr
        except subprocess.TimeoutExpired as expired:
            out = expired.stdout or ""
            return None, out if isinstance(out, str) else out.decode("utf-8", "replace"), ""

    returncode, stdout, stderr = run(False)
    kind = _child_kind(returncode, stderr)
    if not kind and "done" not in stdout.split():
        kind = "no answer"
    if kind and twin is not None and _child_kind(*run(True)[::2]):
        OUTCOMES.append(f"{what}: {kind} in the Python twin as well")
        return
    if kind:
        tail = [line for line in stderr.splitlines() if line.strip()][-12:]
        FINDINGS.append(("child", what, f"{what} {kind}: " + " / ".join(tail)[:600], "",
                         kind))
    for line in stdout.splitlines():
        if line.startswith("FINDING "):
            FINDINGS.append(("child", what, line[8:600], "", line[8:]))
    OUTCOMES.append(f"{what}: {kind or 'ok'}")
'''

BLOCKS = [CORE, PATCH, CLEAR, STANDINS, MAPPING, ITEMS, FILE, ITERATOR, CALLABLE, GETENV,
          NAMESPACE, RECORDER, TRUTHLESS, ANSWERS, UPLOAD, TWIN, REBIND, PLANT, FRESH]

REEXEC = '''
import os
import sys

# A use of freed memory shows as a crash when freed memory is overwritten.
if "PYTHONMALLOC" not in os.environ:
    os.environ["PYTHONMALLOC"] = "debug"
    os.execv(sys.executable, [sys.executable, *sys.argv])
'''


def _defined(block: str) -> set:
    names = set()
    for node in ast.parse(block).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


BLOCK_NAMES = [_defined(block) for block in BLOCKS]


def needed_prelude(body: str) -> str:
    """The blocks whose names the body uses, and the blocks those use in turn."""
    chosen = {0, 1}  # the core and patch(): every program's harness
    text = body
    changed = True
    while changed:
        changed = False
        for index, names in enumerate(BLOCK_NAMES):
            if index not in chosen and any(re.search(rf"\b{name}\b", text) for name in names):
                chosen.add(index)
                text += BLOCKS[index]
                changed = True
    return "".join(BLOCKS[index] for index in sorted(chosen))


# ---- decisions ----------------------------------------------------------------------------

class Choices:
    """The decisions that make one program: drawn at random, or replayed from a
    list (past its end every decision is 0, the plainest option)."""

    def __init__(self, rng=None, fixed=None):
        self.rng = rng
        self.fixed = fixed
        self.drawn = []

    def below(self, n, weights=None):
        if n <= 1:
            return 0
        if self.fixed is not None:
            index = len(self.drawn)
            value = min(self.fixed[index] if index < len(self.fixed) else 0, n - 1)
        elif weights:
            value = self.rng.choices(range(n), weights)[0]
        else:
            value = self.rng.randrange(n)
        self.drawn.append(value)
        return value

    def chance(self, p):
        return self.below(2, [1 - p, p]) == 1

    def pick(self, options, weights=None):
        return options[self.below(len(options), weights)]


# ---- hostile methods --------------------------------------------------------------------------
#
# name: (parameters after self, what a call of the base class passes on, the result of
# a plain object, odd results)
METHODS = {
    "__eq__": ("other", "other", "self is other", ["NotImplemented", "True", "Truthless()"]),
    "__ne__": ("other", "other", "self is not other", ["NotImplemented", "True", "Truthless()"]),
    "__lt__": ("other", "other", "NotImplemented", ["True", "Truthless()"]),
    "__ge__": ("other", "other", "NotImplemented", ["True", "Truthless()"]),
    "__hash__": ("", "", "object.__hash__(self)", ["-1", "2 ** 64", "0"]),
    "__str__": ("", "", '"text"', ["1", "None"]),
    "__repr__": ("", "", '"H()"', ["1", "None"]),
    "__format__": ("format_spec", "format_spec", '"segment"', ["1", '"."', '""', "None"]),
    "__bool__": ("", "", "True", ["1", "None"]),
    "__index__": ("", "", "1", ["2 ** 70", "-1", "1.5"]),
    "__int__": ("", "", "1", ["2 ** 70", "1.5"]),
    "__float__": ("", "", "0.5", ['float("nan")', '"x"', "1"]),
    "__len__": ("", "", "0", ["-1", "2 ** 63", "1.5"]),
    "__iter__": ("", "", "iter(())", ["None", "1", "iter([self])"]),
    "__next__": ("", "", "raise StopIteration", ["None", "self", "1"]),
    "__getitem__": ("key", "key", "raise KeyError(key)", ["None", "self"]),
    "__contains__": ("key", "key", "False", ["Truthless()", "None"]),
    "__call__": ("*args, **kwargs", "*args, **kwargs", "None", ["self", "1"]),
    "__getattr__": ("name", "name", "raise AttributeError(name)", ["None", "self"]),
    "__fspath__": ("", "", "DATA_PATH", ["None", "1", 'b"x"']),
    "__add__": ("other", "other", "NotImplemented", ["None", "1", "self"]),
    "__radd__": ("other", "other", "NotImplemented", ["None", "1", "self"]),
    "keys": ("", "", "[]", ["None", "[self]", "1"]),
    "get": ("key, default=None", "key, default", "default", ["self", "None", "Truthless()"]),
    "items": ("", "", "[]", ["None", "[(self, self)]", "1"]),
    "values": ("", "", "[]", ["None", "[self]"]),
    "pop": ("key, *default", "key, *default", "None", ["self", "1"]),
    "copy": ("", "", "self", ["None", "[]", "1"]),
    "clear": ("", "", "None", ["1"]),
    "startswith": ("*args", "*args", "False", ["Truthless()", "None"]),
    "strip": ("*args", "*args", '"text"', ["None", "1", "self"]),
    "rstrip": ("*args", "*args", '"text"', ["None", "1", "self"]),
    "decode": ("*args, **kwargs", "*args, **kwargs", '"text"', ["None", "1", "self"]),
    "encode": ("*args, **kwargs", "*args, **kwargs", 'b"text"', ["None", "1", "self"]),
    "isoformat": ("*args", "*args", '"2024-01-01T00:00:00"', ["None", "1", "self"]),
    "tell": ("", "", "0", ["-1", "None", '"0"', "2 ** 70"]),
    "seek": ("*args", "*args", "0", ["None", "-1", "self"]),
    "read": ("*args", "*args", 'b""', ["None", '"text"', "1"]),
    "readable": ("", "", "True", ["Truthless()", "None"]),
    "seekable": ("", "", "True", ["Truthless()", "None"]),
    "fileno": ("", "", "raise OSError('no descriptor')", ["-1", "None"]),
    "close": ("", "", "None", ["1"]),
    "__enter__": ("", "", "self", ["None", "1"]),
    "__exit__": ("*args", "*args", "None", ["True", "Truthless()"]),
    "model_dump": ("*args, **kwargs", "*args, **kwargs", "{}", ["None", "self", "[]"]),
    "__init__": ("*args, **kwargs", "*args, **kwargs", "None", ["1"]),
    "__setattr__": ("name, value", "name, value", "object.__setattr__(self, name, value)",
                    ["None"]),
    "__getattribute__": ("name", "name", "object.__getattribute__(self, name)",
                         ["None", "self"]),
    "request": ("method, url, **kwargs", "method, url, **kwargs", "None", ["None", "1", "self"]),
    "_request": ("*args, **kwargs", "*args, **kwargs", "None", ["None", "[]", '"text"', "1"]),
    "_get_headers": ("", "", "{}", ["None", "[]", 'Mapping({"Content-Type": "x"})', "1"]),
    "_get_base_url": ("path", "path", '""', ["None", "1", 'b"http://x"']),
    "_handle_response": ("response, raw=False", "response, raw", "None", ["None", "self"]),
    "_handle_error": ("response", "response", "None", ["None", "self"]),
    "iter_lines": ("*args, **kwargs", "*args, **kwargs", "iter(())", ["None", "1", "iter([1])"]),
    "json": ("*args, **kwargs", "*args, **kwargs", "{}", ["None", "[]", '"text"', "self"]),
    "loads": ("*args, **kwargs", "*args, **kwargs", "{}", ["None", "[]", '"text"', "self"]),
}

# Properties a stand-in response may override: odd values.
PROPERTIES = {
    "ok": ["None", "Truthless()", "1"],
    "status_code": ["None", '"200"', "2 ** 70", "Truthless()"],
    "headers": ["None", "[]", "1"],
    "text": ["None", "1", 'b"text"'],
}

# How the class statement names each base, and what a hostile subclass may override
# (the first entries are drawn more often).
BASES = {
    "object": ("object", ["__eq__", "__hash__", "__str__", "__repr__", "__format__", "__bool__",
                          "__index__", "__int__", "__float__", "__call__", "__getattr__"]),
    "str": ("str", ["__eq__", "__hash__", "__str__", "__format__", "__repr__", "startswith",
                    "strip", "rstrip", "__add__", "__radd__", "__len__", "__getitem__",
                    "__bool__", "encode", "__ne__"]),
    "int": ("int", ["__index__", "__eq__", "__hash__", "__int__", "__bool__", "__str__",
                    "__format__", "__lt__", "__ge__", "__float__", "__repr__", "__ne__"]),
    "float": ("float", ["__float__", "__eq__", "__ne__", "__hash__", "__bool__", "__str__",
                        "__format__", "__repr__"]),
    "bytes": ("bytes", ["startswith", "decode", "__eq__", "__hash__", "__len__", "__getitem__",
                        "__bool__", "strip"]),
    "dict": ("dict", ["__getitem__", "get", "keys", "items", "__iter__", "__len__",
                      "__contains__", "copy", "pop", "__eq__", "__bool__", "values", "clear"]),
    "list": ("list", ["__iter__", "__len__", "__getitem__", "__bool__", "__eq__",
                      "__contains__", "copy"]),
    "tuple": ("tuple", ["__iter__", "__len__", "__getitem__", "__eq__", "__hash__", "__bool__"]),
    "mapping": ("Mapping", ["keys", "__getitem__", "get", "items", "__iter__", "__len__",
                            "__contains__", "pop"]),
    "items": ("Items", ["__iter__", "__len__", "__getitem__", "__bool__"]),
    "iterator": ("Iterator", ["__next__", "__iter__"]),
    "file": ("File", ["tell", "seek", "read", "__enter__", "__exit__", "close",
                            "fileno", "readable", "seekable", "__bool__", "__len__",
                            "__iter__"]),
    "path": ("object", ["__fspath__", "__str__", "__format__", "__eq__", "__hash__"]),
    "datetime": ("datetime.datetime", ["isoformat", "__str__", "__format__", "__eq__",
                                       "__hash__", "__bool__"]),
    "callable": ("Callable", ["__call__"]),
    "getenv": ("Getenv", ["__call__"]),
    "session": ("Session", ["request", "close", "__getattribute__"]),
    "recorder": ("Recorder", ["_request"]),
    "client": ("TrelvaneClient", ["_get_headers", "_get_base_url", "_handle_response",
                                  "_handle_error", "__getattribute__", "__setattr__", "_request",
                                  "close"]),
    "error": ("Exception", ["__init__", "__str__", "__repr__", "__eq__"]),
    "json": ("Namespace", ["loads", "__getattribute__"]),
}

# The attributes whose lookup a hostile __getattribute__ or __setattr__ watches.
ATTRIBUTES = {
    "client": ["_session", "timeout", "max_retries", "api_key", "_handle_response",
               "_get_headers", "proxy_url"],
    "session": ["request", "close"],
    "json": ["loads", "JSONDecodeError"],
}

# What a hostile subclass does where its base has no such method to call.
NO_SUPER = {("str", "__radd__"): "NotImplemented", ("str", "__bool__"): "len(self) > 0",
            ("bytes", "__bool__"): "len(self) > 0", ("dict", "__bool__"): "len(self) > 0",
            ("list", "__bool__"): "len(self) > 0", ("tuple", "__bool__"): "len(self) > 0",
            ("items", "__bool__"): "len(self) > 0", ("file", "__bool__"): "True",
            ("file", "__len__"): "len(self.getvalue())", ("datetime", "__bool__"): "True",
            ("json", "loads"): "json.loads(*args, **kwargs)",
            # a text that converts to a number the way int() and float() read it
            ("str", "__index__"): "int(str.__str__(self))",
            ("str", "__int__"): "int(str.__str__(self))",
            ("str", "__float__"): "float(str.__str__(self))"}

# What a hostile dict key or keyword name overrides.
KEY_METHODS = ["__eq__", "__hash__", "__str__", "__repr__", "__format__"]

# Bases whose methods a hostile subclass reaches through super().
SUBCLASSED = {"str", "int", "float", "bytes", "dict", "list", "tuple", "mapping", "items",
              "iterator", "file", "datetime", "callable", "getenv", "session", "recorder",
              "client", "error", "json"}

EXCEPTIONS = ["ValueError", "TypeError", "KeyError", "AttributeError", "RuntimeError",
              "StopIteration", "LookupError", "OSError"]
TRANSPORT_EXCEPTIONS = ["requests.exceptions.ConnectionError", "requests.exceptions.Timeout",
                        "requests.exceptions.RequestException"]
INTERRUPTS = ["KeyboardInterrupt", "SystemExit", "Interrupt", "GeneratorExit"]

# Always available to hostile code: (code, may raise).
COMMON_MUTATIONS = [("gc.collect()", False), ("clear_referrers(self)", False)]

# ---- the values a hint stands for -----------------------------------------------------------
#
# hint: (plain value, bases of a hostile stand-in, other plain values)
HINTS = {
    "text": ('"text"', ["str", "object"], ['""', "None", "1", '"."']),
    "id": ('"t1"', ["str", "object", "int"], ['""', '"a/b c"', '".."', "None", "1"]),
    "url": ('"http://127.0.0.1:9/"', ["str", "object"], ['""', "None", "1"]),
    "method": ('"POST"', ["str", "object"], ['"GET"', "None"]),
    "path": ('"/api/v1/tenants"', ["str", "str", "object"],
             ['"/v1/chat/completions"', '"/v1/models"', '""', "None"]),
    "name": ('"name"', ["str"], []),
    "int": ("1", ["int", "object"], ["0", "-1", "2 ** 70", "None", '"1"', "1.5", "True"]),
    "retries": ("2", ["int", "object"], ["0", "-1", "None", '"2"', "2.5"]),
    "float": ("0.5", ["float", "int", "object"], ["0.0", "1.0", 'float("nan")', "None", '"x"']),
    "bool": ("True", ["int", "object"], ["False", "None", "0", '"x"']),
    "optbool": ("None", ["int", "object"], ["True", "False", "0"]),
    "optid": ("None", ["str", "object"], ['"t1"', '""', '".."']),
    "opttext": ("None", ["str", "object"], ['"text"', '""']),
    "dict": ("{}", ["dict", "mapping", "object"], ["None", "[]", '{"a": 1}']),
    "params": ('{"limit": 1}', ["dict", "mapping"], ["None", "{}", "[]"]),
    "payload": ('{"model": "m", "messages": []}', ["dict", "mapping"], ["{}", "None", "[]"]),
    "files": ('{"file": io.BytesIO(b"data")}', ["dict", "mapping"],
              ["None", "{}", '{"file": ("a.jsonl", io.BytesIO(b"data"))}']),
    "file": ('io.BytesIO(b"data")', ["file", "object"],
             ['("a.jsonl", io.BytesIO(b"data"))', 'b"data"', "None"]),
    "messages": ('[{"role": "user", "content": "hi"}]', ["list", "tuple", "items"],
                 ["[]", "None", '[ChatMessage(role="user", content="hi")]', '["hi"]']),
    "message": ('{"role": "user", "content": "hi"}', ["dict", "mapping", "object"],
                ['ChatMessage(role="user", content="hi")', '"hi"', "None"]),
    "tags": ('["a"]', ["list", "items"], ["[]", "None", '"a"', "[1]"]),
    "datetime": ("datetime.datetime(2024, 1, 1)", ["datetime", "object"],
                 ["None", '"2024-01-01"']),
    "any": ("None", ["object", "str", "int", "dict", "list"], ["1", '"x"', "[]", "{}"]),
    "annotation": ("int", ["object", "str"], ["None", '"str"', "typing.Optional[int]", "1"]),
    "file_path": ("DATA_PATH", ["path", "str"], ['"missing/file.jsonl"', "None", 'b"x"']),
    "line": ("CHUNK", ["str", "bytes", "object"],
             ["CHUNK.encode()", '"data: [DONE]"', '""', '": keep-alive"', '"data: not json"',
              'b""', '"data: [1, 2]"', '"data: {\\"id\\": 1}"', "None"]),
    "training_type": ('"sft"', ["str", "object"], ['"dpo"', '"other"', "None"]),
}

# How often a value is plain, hostile, a plain container of generated values, or another
# plain value (when not [4, 4, 2, 1]).
WAYS = {"files": [2, 3, 5, 1], "file": [2, 5, 2, 1], "messages": [3, 3, 4, 1],
        "path": [5, 4, 0, 1], "method": [5, 4, 0, 1]}

# The hint of each parameter of the library's methods, by name.
PARAM_HINTS = {
    "api_key": "text", "api_url": "url", "proxy_url": "url", "timeout": "int",
    "max_retries": "retries", "verify_ssl": "bool", "method": "method", "path": "path",
    "params": "params", "json": "payload", "files": "files", "raw_response": "bool",
    "raw": "bool", "response": "any", "exc_type": "any", "exc_val": "any", "exc_tb": "any",
    "model": "text", "messages": "messages", "temperature": "float", "max_tokens": "int",
    "stream": "optbool", "n": "int", "stop": "text", "presence_penalty": "float",
    "frequency_penalty": "float", "top_p": "float", "rerank_tier": "opttext",
    "rerank_k": "int", "tenant_id": "optid", "payload": "payload", "limit": "int",
    "offset": "int", "is_active": "optbool", "name": "text", "slug": "opttext", "plan": "text",
    "metadata": "dict", "request_id": "id", "rating": "int", "comment": "opttext",
    "tags": "tags", "prompt": "opttext", "start_date": "datetime", "end_date": "datetime",
    "feedback_id": "id", "format": "text", "training_type": "training_type",
    "base_model": "text", "dataset_id": "id", "config": "dict", "num_gpus": "int",
    "priority": "text", "job_id": "id", "reason": "opttext", "tail": "int",
    "description": "opttext", "dataset_type": "text", "file_path": "file_path",
    "dataset_name": "text", "min_rating": "int", "status": "opttext", "message": "text",
    "http_status": "int", "error_code": "opttext", "details": "dict", "retry_after": "int",
    "client": "any",
}

# The answer each method's request gets: a body expression.
ANSWER_OF = {
    ("tenants", "list"): ("list", "TENANT", "tenants"), ("tenants", "get"): "TENANT",
    ("tenants", "create"): "TENANT", ("tenants", "update"): "TENANT",
    ("tenants", "delete"): "{}", ("tenants", "get_usage"): '{"tokens": 1}',
    ("tenants", "regenerate_api_key"): '{"api_key": "k2"}',
    ("feedback", "create"): "FEEDBACK", ("feedback", "get"): "FEEDBACK",
    ("feedback", "list"): ("list", "FEEDBACK", "feedbacks"), ("feedback", "delete"): "{}",
    ("feedback", "stats"): "STATS", ("feedback", "export"): "{}",
    ("training", "create"): "JOB", ("training", "get"): "JOB", ("training", "cancel"): "JOB",
    ("training", "list"): ("list", "JOB", "jobs"), ("training", "get_logs"): '{"logs": "x"}',
    ("training", "get_metrics"): "{}", ("training", "create_dataset"): "DATASET",
    ("training", "get_dataset"): "DATASET", ("training", "upload_dataset"): "DATASET",
    ("training", "generate_from_feedback"): "DATASET",
    ("training", "list_datasets"): ("list", "DATASET", "datasets"),
    ("training", "delete_dataset"): "{}",
}

RECORD_FIELDS = {"TENANT": ["id", "name", "slug"], "FEEDBACK": ["id", "tenant_id", "rating"],
                 "STATS": ["total_count", "positive_rate"], "JOB": ["id", "status"],
                 "DATASET": ["id", "name"], "MODEL": ["id", "name"],
                 "COMPLETION": ["id", "model", "created", "object", "rerank_tier"],
                 "USAGE": ["prompt_tokens", "total_tokens"], "MESSAGE": ["role", "content"]}


def catalog():
    """Every native function of the package: (expression, owner, parameters)."""
    import inspect

    import trelvane_sdk

    kind = type(trelvane_sdk.TrelvaneClient.__init__)
    found, seen = [], set()
    for module_name in ("exceptions", "client", "chat", "tenants", "feedback", "training"):
        module = getattr(trelvane_sdk, module_name)
        for class_name, cls in vars(module).items():
            if not isinstance(cls, type) or cls.__module__ != module.__name__:
                continue
            for name, function in vars(cls).items():
                if type(function) is not kind or id(function) in seen:
                    continue
                seen.add(id(function))
                parameters = [(p.name, p.default is not p.empty, p.kind == p.VAR_KEYWORD)
                              for p in inspect.signature(function).parameters.values()]
                found.append((f"trelvane_sdk.{module_name}.{class_name}.{name}", class_name,
                              parameters))
    return found


OWNERS = {"TrelvaneClient": "client", "Chat": "client.chat",
          "ChatCompletions": "client.chat.completions", "TenantManager": "client.tenants",
          "FeedbackManager": "client.feedback", "TrainingManager": "client.training"}


class Builder:
    """Writes one program from a stream of decisions."""

    def __init__(self, choices: Choices):
        self.c = choices
        self.classes = []
        self.setup = []
        self.steps = []
        self.tags = set()
        self.count = 0
        self.fires = 0
        self.mutations = []
        self.hash_names = ["self"]
        self.forced_hash = None
        self.scenario = ""

    # -- hostile classes

    def stand_in(self, base, args="", menu=None, depth=0, statement=None):
        """A new hostile subclass of `base`; returns the expression of an instance."""
        self.count += 1
        name = f"H{self.count}"
        base_statement, methods = BASES[base]
        statement = statement or base_statement
        methods = menu or methods
        weights = [max(1, 8 - index) for index in range(len(methods))]
        chosen = []
        for _ in range(1 + self.c.below(3, [6, 3, 1])):
            method = self.c.pick(methods, weights)
            if method not in chosen:
                chosen.append(method)
        if "__eq__" in chosen and "__hash__" not in chosen and base not in ("dict", "list"):
            chosen.append("__hash__")  # a class with __eq__ alone is not hashable
        lines = [f"class {name}({statement}):"]
        for method in chosen:
            lines += self.method(base, method)
        self.classes.append("\n".join(lines))
        return f"{name}({args})"

    def benign(self, base, method):
        parameters, passes, plain, _ = METHODS[method]
        if method == "__hash__" and base not in SUBCLASSED:
            if self.forced_hash is not None:
                return f"hash({self.forced_hash!r})"
            text = self.c.pick([None] + self.hash_names)
            return "object.__hash__(self)" if text is None else f"hash({text!r})"
        if (base, method) in NO_SUPER:
            return NO_SUPER[base, method]
        if base in SUBCLASSED:
            return f"super().{method}({passes})"
        return plain

    def ending(self, base, method, benign, odd, when=0):
        """The statements of a method that misbehaves: a mutation, then a raise or a
        return. Tagged "base.method@when:mutation:ending"."""
        code, lines = self.mutation()
        way = self.c.below(4, [5, 2, 2, 1]) if lines else self.c.below(4, [0, 2, 3, 2])
        if way == 0:
            end = "return"
            lines.append(self.result(benign))
        elif way == 1:
            kinds = TRANSPORT_EXCEPTIONS + EXCEPTIONS if method == "request" else EXCEPTIONS
            kind = self.c.pick(kinds)
            end = f"raise {kind}"
            lines.append(f"raise failure({kind})")
        elif way == 2:
            kind = self.c.pick(INTERRUPTS)
            end = f"interrupt {kind}"
            lines.append(f"raise failure({kind})")
        else:
            result = self.c.pick(odd)
            end = f"return {result}"
            lines.append(f"return {result}")
        self.tags.add(f"{base}.{method}@{when}:{code}:{end}")
        return lines

    @staticmethod
    def result(benign):
        return benign if benign.startswith("raise") else f"return {benign}"

    def method(self, base, method):
        parameters, _, _, odd = METHODS[method]
        benign = self.benign(base, method)
        self.fires += 1
        # an iterator that misbehaves on every step would never end
        when = self.c.pick([0, 1, -1, 2], [6, 2, 0 if method == "__next__" else 2, 1])
        condition = f"fire({self.fires}, {when})"
        if method in ("__getattribute__", "__setattr__"):
            attribute = self.c.pick(ATTRIBUTES.get(base, ATTRIBUTES["client"]))
            condition = f"name == {attribute!r} and {condition}"
        signature = f"self, {parameters}" if parameters else "self"
        body = self.ending(base, method, benign, odd, when)
        lines = [f"    def {method}({signature}):", f"        if {condition}:"]
        lines += [f"            {line}" for body_line in body for line in body_line.split("\n")]
        lines.append(f"        {self.result(benign)}")
        return lines

    def mutation(self):
        """("", []) or a mutation: (its code, the statements that run it)."""
        table = self.mutations + COMMON_MUTATIONS
        if not self.c.chance(0.65):
            return "", []
        code, risky = self.c.pick(table, [max(2, 8 - index) for index in range(len(table))])
        if not risky:
            return code, code.split("\n")
        return code, ["try:", f"    {code}", "except Exception:", "    pass"]

    def response_class(self, args):
        """A stand-in response whose properties or methods misbehave."""
        self.count += 1
        name = f"H{self.count}"
        lines = [f"class {name}(Response):"]
        options = list(PROPERTIES) + ["json", "iter_lines", "close"]
        chosen = []
        for _ in range(1 + self.c.below(2, [3, 1])):
            option = self.c.pick(options)
            if option in chosen:
                continue
            chosen.append(option)
            self.fires += 1
            when = self.c.pick([0, 1, -1], [6, 2, 2])
            if option in PROPERTIES:
                benign = f"super().{option}"
                body = self.ending("response", option, benign, PROPERTIES[option], when)
                lines += ["    @property", f"    def {option}(self):"]
            else:
                parameters, passes, _, odd = METHODS[option]
                benign = f"super().{option}({passes})"
                body = self.ending("response", option, benign, odd, when)
                lines.append(f"    def {option}(self{', ' + parameters if parameters else ''}):")
            lines.append(f"        if fire({self.fires}, {when}):")
            lines += [f"            {line}" for body_line in body for line in body_line.split("\n")]
            lines.append(f"        return {benign}")
        self.classes.append("\n".join(lines))
        return f"{name}({args})"

    # -- values

    def value(self, hint, depth=0):
        plain, bases, others = HINTS[hint]
        if depth >= 2:
            return plain
        way = self.c.below(4, WAYS.get(hint, [4, 4, 2, 1]))
        if way == 0:
            return plain
        if way == 1:
            return self.hostile(hint, depth)
        if way == 2:
            nested = self.nested(hint, depth)
            if nested is not None:
                return nested
            return self.hostile(hint, depth)
        return self.c.pick(others) if others else plain

    def key(self, text_options, depth=0):
        """A dict key: a text, or a hostile text or object whose hash is that of one."""
        text = self.c.pick(text_options)
        way = self.c.below(3, [2, 4, 1])
        if way == 0 or depth >= 2:
            return repr(text)
        if way == 1:
            self.tags.add("key:str")
            return self.stand_in("str", repr(text), KEY_METHODS, depth=depth + 1)
        self.forced_hash = text
        self.tags.add("key:object")
        expression = self.stand_in("object", "", KEY_METHODS, depth=depth + 1)
        self.forced_hash = None
        return expression

    def nested(self, hint, depth):
        """A plain container holding generated values."""
        if hint == "files":
            return "{%s: %s}" % (self.key(["file", "data"], depth), self.value("file", depth + 1))
        if hint == "file":
            return '("a.jsonl", %s)' % self.value("file", depth + 1)
        if hint == "messages":
            count = self.c.below(3, [1, 3, 1])
            return "[%s]" % ", ".join(self.value("message", depth + 1) for _ in range(count))
        if hint == "message":
            return '{"role": %s, "content": %s}' % (self.value("text", depth + 1),
                                                    self.value("text", depth + 1))
        if hint in ("dict", "params", "payload", "any"):
            texts = {"params": ["limit", "offset"], "payload": ["model", "messages", "stream"],
                     }.get(hint, ["a", "model", "http_status"])
            entries = ", ".join("%s: %s" % (self.key(texts, depth), self.value("any", depth + 1))
                                for _ in range(1 + self.c.below(2)))
            base = {"payload": '"model": "m", "messages": [], '}.get(hint, "")
            return "{%s%s}" % (base, entries)
        if hint == "tags":
            return "[%s]" % self.value("text", depth + 1)
        return None

    def hostile(self, hint, depth):
        plain, bases, _ = HINTS[hint]
        base = self.c.pick(bases, [3] + [1] * (len(bases) - 1))
        if base == "object":
            return self.stand_in("object", depth=depth)
        if base in ("str", "int", "float", "bytes"):
            literal = plain if base == "str" else {"int": "1", "float": "0.5",
                                                   "bytes": "CHUNK.encode()"}[base]
            if base == "str" and not plain.startswith('"'):
                literal = {"CHUNK": "CHUNK", "DATA_PATH": "DATA_PATH"}.get(plain, '"text"')
            if base == "int" and plain in ("True", "False", "None"):
                literal = "1" if plain == "True" else "0"
            return self.stand_in(base, literal, depth=depth)
        if base in ("dict", "mapping"):
            content = self.nested(hint if hint != "files" else "files", depth) or plain
            if not content.startswith("{"):
                content = "{}"
            return self.stand_in(base, content, depth=depth)
        if base in ("list", "tuple", "items"):
            content = self.nested(hint, depth) or plain
            if not content.startswith("["):
                content = "[]"
            if base == "tuple":
                content = f"tuple({content})"
            return self.stand_in(base, content, depth=depth)
        if base == "file":
            return self.stand_in("file", 'b"data"', depth=depth)
        if base == "path":
            return self.stand_in("path", depth=depth)
        if base == "datetime":
            return self.stand_in("datetime", "2024, 1, 1", depth=depth)
        return plain

    def answer(self, kind, depth=0):
        """A body the service could answer, or a twisted one."""
        if isinstance(kind, tuple):
            _, record, key = kind
            item = self.answer(record, depth + 1)
            return self.c.pick(["{%r: [%s]}" % (key, item), "[%s]" % item,
                                "{%r: %s}" % (key, self.value("any", depth + 1)),
                                "{%r: [%s, %s]}" % (key, item, self.value("any", depth + 1))],
                               [4, 2, 1, 1])
        if kind not in RECORD_FIELDS or depth >= 2:
            return kind if kind not in RECORD_FIELDS else f"dict({kind})"
        way = self.c.below(4, [4, 3, 1, 1])
        if way == 0:
            return f"dict({kind})"
        if way == 1:
            field = self.c.pick(RECORD_FIELDS[kind])
            return "{**%s, %s: %s}" % (kind, self.key([field], depth),
                                       self.value("any" if self.c.chance(0.3) else "text",
                                                  depth + 1))
        if way == 2:
            return self.stand_in("mapping", f"dict({kind})", depth=depth)
        return self.stand_in("dict", f"dict({kind})", depth=depth)

    def response(self, body, lines=None):
        status = self.c.pick(["200", "400", "401", "404", "429", "500", "503", "302", "None"],
                             [10, 1, 1, 1, 2, 1, 1, 1, 1])
        if status not in ("200", "302") and self.c.chance(0.5):
            body = self.c.pick(['{"detail": "no"}', '{"message": "slow"}',
                                '{"detail": [{"msg": "bad"}]}', "None", body])
        if self.c.chance(0.2):
            status = self.stand_in("int", status if status != "None" else "200")
        text = self.value("text") if self.c.chance(0.3) else '""'
        headers = "None"
        if status == "429" or self.c.chance(0.2):
            retry = self.c.pick(['"30"', '"1.5"', '"Wed, 21 Oct 2015 07:28:00 GMT"', '"soon"'])
            if self.c.chance(0.5):
                retry = self.stand_in("str", retry, ["__index__", "__int__", "__float__",
                                                     "__eq__", "__bool__", "strip"]) \
                    if self.c.chance(0.5) else self.stand_in(
                        "object", "", ["__index__", "__int__", "__float__", "__bool__",
                                       "__str__"])
            headers = self.c.pick(['{"Retry-After": %s}' % retry,
                                   self.stand_in("mapping", '{"Retry-After": %s}' % retry)])
        args = f"{status}, {body}, {text}, {headers}"
        if lines is not None:
            args += f", {lines}"
        if self.c.chance(0.35):
            return self.response_class(args)
        return f"Response({args})"

    def session(self, response):
        failures = self.c.pick(["0", "1", "2"], [5, 2, 1])
        error = self.c.pick(["", ", requests.exceptions.Timeout",
                             ", requests.exceptions.RequestException"], [6, 1, 1])
        args = f"{response}, {failures}{error}"
        self.tags.add(f"session:failures={failures}")
        if self.c.chance(0.3):
            return self.stand_in("session", args)
        return f"Session({args})"

    def client(self, response, retries=None):
        """The setup of `session` and `client`."""
        self.setup.append(f"session = {self.session(response)}")
        retries = retries or self.c.pick(["1", "2", "3"], [3, 3, 1])
        cls = ""
        if self.c.chance(0.25):
            expression = self.stand_in("client")
            cls_name = expression.split("(")[0]
            cls = f", cls={cls_name}"
        self.setup.append(f"client = make_client(session, {retries}{cls})")
        self.tags.add(f"client:retries={retries}")

    def arguments(self, parameters, skip=1, keywords=True):
        """Arguments for a call: every parameter without a default, some with one."""
        pieces, named = [], set()
        for name, has_default, collector in parameters[skip:]:
            if collector:
                if self.c.chance(0.4):
                    # a name given as a keyword already would be refused by the
                    # interpreter before the call: the names left reach the library
                    key = self.key([name for name, _, _ in parameters[skip:]
                                    if name not in named] + ["extra"])
                    pieces.append("**{%s: %s}" % (key, self.value("any")))
                continue
            if has_default and not self.c.chance(0.35):
                continue
            value = self.value(PARAM_HINTS.get(name, "any"))
            if keywords or has_default:
                named.add(name)
                pieces.append(f"{name}={value}")
            else:
                pieces.append(value)
        return ", ".join(pieces)

    def add_step(self, statement):
        self.steps.append(statement)

    def program(self):
        body = "\n\n\n".join(self.classes)
        body += "\n\n\n" if self.classes else ""
        body += "\n".join(self.setup) + "\n"
        for statement in self.steps:
            lines = statement.split("\n")
            body += f"with step({lines[0]!r}):\n" + "".join(f"    {line}\n" for line in lines)
        return body


# ---- scenarios --------------------------------------------------------------------------

_CATALOG = []


def native_functions():
    if not _CATALOG:
        _CATALOG.extend(catalog())
    return _CATALOG


ERROR_ARGS = {"TrainingJobNotFoundError": '"j1"'}


def owner_instance(b: Builder, owner):
    """The expression of an instance to bind the function to (set up when needed)."""
    if owner in OWNERS:
        return OWNERS[owner]
    b.setup.append(f"err = trelvane_sdk.exceptions.{owner}({ERROR_ARGS.get(owner, repr('m'))})")
    return "err"


def scenario_function(b: Builder):
    """A native function's settable attributes, then what reads them."""
    expression, owner, parameters = b.c.pick(native_functions())
    b.tags.add(f"function:{expression.rsplit('.', 2)[-2]}.{expression.rsplit('.', 1)[-1]}")
    names = [name for name, _, _ in parameters]
    npos = len([1 for _, _, collector in parameters if not collector])
    ndefaults = len([1 for _, has_default, collector in parameters
                     if has_default and not collector])
    b.hash_names = names + ["return"]
    b.mutations = [
        ("f.__defaults__ = None", False), ("f.__defaults__ = ()", False),
        (f"f.__defaults__ = (None,) * {max(0, ndefaults - 1)}", False),
        (f"f.__defaults__ = (None,) * {npos}", False),
        ("f.__annotations__ = {}", False), ("f.__annotations__.clear()", False),
        ("f.__annotations__ = None", False), ("f.__kwdefaults__ = None", False),
        ("del f.__signature__", False), ("f.__signature__ = None", False),
        ("f.__name__ = 'renamed'", False), ("f.__qualname__ = 'Renamed.renamed'", False),
        ("f.__module__ = None", False), ("f.__dict__.clear()", False),
        ("f.__doc__ = None", False), ("reenter(lambda: inspect.signature(f))", True),
        ("reenter(lambda: repr(f))", True),
    ]
    b.setup.append("client = make_client(Session(Response(200, {})))")
    instance = owner_instance(b, owner)
    b.setup.append(f"f = {expression}")
    for _ in range(1 + b.c.below(3, [5, 3, 1])):
        what = b.c.pick(["__annotations__", "__defaults__", "__annotations__[]",
                         "__kwdefaults__", "__signature__", "__name__", "__qualname__",
                         "__module__", "__doc__", "__dict__", "__wrapped__"],
                        [8, 6, 3, 2, 2, 2, 2, 2, 1, 1, 1])
        b.tags.add(f"set:{what}")
        if what == "__annotations__":
            entries = ", ".join("%s: %s" % (b.key(b.hash_names), b.value("annotation"))
                                for _ in range(1 + b.c.below(3, [3, 2, 1])))
            container = "{%s}" % entries
            if b.c.chance(0.15):
                container = b.stand_in("dict", container)
            b.add_step(f"f.__annotations__ = {container}")
        elif what == "__annotations__[]":
            b.add_step(f"f.__annotations__[{b.key(b.hash_names)}] = "
                           f"{b.value('annotation')}")
        elif what == "__defaults__":
            count = b.c.below(npos + 1)
            values = [b.value(PARAM_HINTS.get(name, "any"))
                      for name, _, _ in parameters[npos - count:npos]]
            container = "(%s)" % "".join(f"{value}, " for value in values)
            way = b.c.below(4, [8, 1, 1, 1])
            if way == 1:
                container = b.stand_in("tuple", container)
            elif way == 2:
                container = "None"
            elif way == 3:
                container = "[%s]" % ", ".join(values)
            b.add_step(f"f.__defaults__ = {container}")
        elif what == "__kwdefaults__":
            b.add_step("f.__kwdefaults__ = {%s: %s}" % (b.key(b.hash_names),
                                                            b.value("any")))
        elif what == "__signature__":
            b.add_step("f.__signature__ = %s" % b.c.pick(
                ["None", "inspect.Signature()", b.value("any")]))
        elif what in ("__name__", "__qualname__", "__module__", "__doc__"):
            b.add_step(f"f.{what} = {b.value('text')}")
        elif what == "__dict__":
            b.add_step("f.__dict__ = {%s: %s}" % (b.key(["__wrapped__", "extra"]),
                                                      b.value("any")))
        else:
            # another native function: one that wraps itself would send
            # typing.get_type_hints round for ever, a Python function as much
            other = ("trelvane_sdk.TrelvaneClient.__enter__" if expression.endswith(
                "TrelvaneClient.close") else "trelvane_sdk.TrelvaneClient.close")
            b.add_step("f.__wrapped__ = %s" % b.c.pick(
                [b.value("any"), other, b.stand_in("callable")]))
    readers = [
        "inspect.signature(f)", "str(inspect.signature(f))", "f.__signature__", "CALL",
        "CALL_KW", "repr(f)", "pydoc.render_doc(f)", "pickle.dumps(f)",
        "typing.get_type_hints(f)", "functools.update_wrapper(lambda *a, **k: None, f)",
        f"inspect.signature(f.__get__({instance}))", "BOUND", "copy.deepcopy(f)",
        "inspect.getdoc(f)", "dir(f)", f"pydoc.render_doc(type({instance}))",
    ]
    for _ in range(1 + b.c.below(3, [4, 3, 1])):
        reader = b.c.pick(readers, [10, 4, 4, 6, 3, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1])
        b.tags.add(f"read:{reader}")
        if reader == "CALL":
            arguments = b.arguments(parameters, keywords=b.c.chance(0.5))
            b.add_step(f"f({instance}{', ' + arguments if arguments else ''})")
        elif reader == "CALL_KW":
            required = [name for name, has_default, collector in parameters[1:]
                        if not has_default and not collector]
            key = b.key(names[1:] + ["unknown"])
            positional = "".join(f", {HINTS[PARAM_HINTS.get(name, 'any')][0]}"
                                 for name in required)
            b.add_step("f(%s%s, **{%s: %s})" % (instance, positional, key, b.value("any")))
        elif reader == "BOUND":
            arguments = b.arguments(parameters)
            name = expression.rsplit(".", 1)[1]
            b.add_step(f"getattr({instance}, {name!r})({arguments})")
        else:
            b.add_step(reader)


def scenario_request(b: Builder):
    """_request with hostile arguments, files, session and answer."""
    b.mutations = [
        ("files.clear()", True), ("files.pop('file', None)", True),
        ("files['extra'] = io.BytesIO(b'x')", True), ("params.clear()", True),
        ("payload.clear()", True), ("client._session = Session()", False),
        ("client._session = None", False), ("client.__dict__.clear()", False),
        ("del client.timeout", True), ("client.max_retries = 0", False),
        ("client.api_key = None", False), ("session.failures = 2", False),
        ("patch(trelvane_sdk.client, 'requests', None)", False),
        ("patch(trelvane_sdk.client, 'json', None)", False),
        ("reenter(lambda: client._request(method='GET', path='/x'))", True),
    ]
    b.hash_names = ["file", "limit", "model"]
    body = b.answer(b.c.pick(["TENANT", "{}", '[1, 2]', '"text"']))
    b.client(b.response(body))
    b.setup.append(f"files = {b.value('files') if b.c.chance(0.8) else 'None'}")
    b.setup.append(f"params = {b.value('params') if b.c.chance(0.5) else 'None'}")
    b.setup.append(f"payload = {b.value('payload') if b.c.chance(0.5) else 'None'}")
    raw = b.value("bool") if b.c.chance(0.3) else "False"
    call = (f"client._request(method={b.value('method')}, path={b.value('path')}, "
            f"params=params, json=payload, files=files, raw_response={raw})")
    b.add_step(call)
    if b.c.chance(0.3):
        b.add_step(call)


def scenario_client_method(b: Builder):
    """The client's other methods, with hostile attributes and answers."""
    b.mutations = [
        ("client._session = Session()", False), ("client.__dict__.clear()", False),
        ("del client.api_key", True), ("client.proxy_url = None", False),
        ("response._headers.clear()", True), ("response._body = None", True),
        ("patch(trelvane_sdk.client, 'json', None)", False),
        ("patch(trelvane_sdk.client, 'ModelInfo', None)", False),
        ("patch(trelvane_sdk.client, 'RateLimitError', None)", False),
        ("reenter(lambda: client.close())", True),
    ]
    b.hash_names = ["data", "detail", "message", "Retry-After"]
    method = b.c.pick(["_handle_response", "_handle_error", "_request_stream", "_get_headers",
                       "_get_base_url", "list_models", "close", "__exit__", "with"],
                      [3, 3, 2, 1, 1, 2, 1, 1, 1])
    b.tags.add(f"method:{method}")
    kind = ("list", "MODEL", "data") if method == "list_models" else "TENANT"
    lines = "[CHUNK]" if method == "_request_stream" else None
    b.setup.append(f"response = {b.response(b.answer(kind), lines)}")
    b.client("response")
    for _ in range(b.c.below(3, [3, 2, 1])):
        attribute = b.c.pick(["api_key", "api_url", "proxy_url", "timeout", "max_retries"])
        hint = PARAM_HINTS[attribute]
        b.setup.append(f"client.{attribute} = {b.value(hint)}")
    if method == "_handle_response":
        b.add_step(f"client._handle_response(response, {b.value('bool')})")
    elif method == "_handle_error":
        b.add_step("client._handle_error(response)")
    elif method == "_request_stream":
        b.add_step(f"client._request_stream(method={b.value('method')}, "
                   f"path={b.value('path')}, json={b.value('payload')})")
    elif method == "_get_headers":
        b.add_step("client._get_headers()")
    elif method == "_get_base_url":
        b.add_step(f"client._get_base_url({b.value('path')})")
    elif method == "list_models":
        b.add_step("client.list_models()")
    elif method == "close":
        b.add_step("client.close()")
    elif method == "__exit__":
        b.add_step(f"client.__exit__({b.value('any')}, {b.value('any')}, {b.value('any')})")
    else:
        b.add_step("with client:\n    client.list_models()")


def scenario_client_init(b: Builder):
    """The constructor, with hostile arguments and what it reads: os.getenv, the class
    constants, the namespace classes and requests."""
    b.mutations = [
        ("client.__dict__.clear()", True), ("patch(TrelvaneClient, 'DEFAULT_API_URL', None)",
                                            False),
        ("patch(trelvane_sdk.client, 'Chat', None)", False),
        ("patch(trelvane_sdk.client, 'requests', None)", False),
        ("patch(trelvane_sdk.client, 'os', None)", False), ("del client.chat", True),
    ]
    b.hash_names = ["TRELVANE_API_KEY", "TRELVANE_API_URL", "api_key"]
    b.setup.append("client = make_client()")
    for _ in range(b.c.below(4, [2, 3, 2, 1])):
        what = b.c.pick(["getenv", "constant", "namespace", "requests"], [4, 2, 2, 1])
        b.tags.add(f"patch:{what}")
        if what == "getenv":
            values = "{%s}" % ", ".join(
                "%r: %s" % (name, b.value("url" if "URL" in name else "text"))
                for name in ("TRELVANE_API_KEY", "TRELVANE_API_URL", "TRELVANE_PROXY_URL")
                if b.c.chance(0.6))
            getenv = b.stand_in("getenv", values) if b.c.chance(0.5) else f"Getenv({values})"
            b.setup.append(f"patch(trelvane_sdk.client, 'os', Namespace(getenv={getenv}))")
        elif what == "constant":
            name = b.c.pick(["DEFAULT_API_URL", "DEFAULT_PROXY_URL", "DEFAULT_TIMEOUT"])
            b.setup.append(f"patch(TrelvaneClient, {name!r}, {b.value('url')})")
        elif what == "namespace":
            name = b.c.pick(["Chat", "TenantManager", "FeedbackManager", "TrainingManager"])
            b.setup.append(f"patch(trelvane_sdk.client, {name!r}, "
                           f"{b.stand_in('callable', b.value('any'))})")
        else:
            session = b.stand_in("callable", "Session()")
            b.setup.append("patch(trelvane_sdk.client, 'requests', Namespace(Session=%s, "
                           "exceptions=requests.exceptions))" % session)
    parameters = [("self", False, False), ("api_key", True, False), ("api_url", True, False),
                  ("proxy_url", True, False), ("timeout", True, False),
                  ("max_retries", True, False), ("verify_ssl", True, False)]
    arguments = b.arguments(parameters)
    way = b.c.pick(["TrelvaneClient", "client.__init__", "subclass"], [3, 2, 1])
    if way == "subclass":
        cls = b.stand_in("client").split("(")[0]
        b.add_step(f"client = {cls}({arguments})")
    else:
        b.add_step(f"{'client = ' if way == 'TrelvaneClient' else ''}{way}({arguments})")
    if b.c.chance(0.3):
        # the constructor made a requests.Session for the URLs it chose, the defaults of
        # the service among them: the request goes to a stand-in, never out of loopback
        b.add_step("offline(client).list_models()")


MANAGERS = {"tenants": "TenantManager", "feedback": "FeedbackManager",
            "training": "TrainingManager"}
RECORDS = {"tenants": ["Tenant", "TenantCreate", "TenantUpdate", "InvalidRequestError"],
           "feedback": ["Feedback", "FeedbackCreate", "FeedbackStats", "InvalidRequestError"],
           "training": ["TrainingJob", "TrainingJobCreate", "Dataset", "DatasetCreate",
                        "TrainingError", "TrainingJobNotFoundError"]}


def scenario_manager(b: Builder):
    """A method of the tenants, feedback or training namespace."""
    module = b.c.pick(list(MANAGERS))
    functions = [entry for entry in native_functions()
                 if entry[1] == MANAGERS[module] and not entry[0].endswith("__init__")]
    expression, _, parameters = b.c.pick(functions)
    name = expression.rsplit(".", 1)[1]
    b.tags.add(f"manager:{module}.{name}")
    b.mutations = [
        (f"client.{module}._client = None", False), (f"del client.{module}._client", True),
        ("client._session = Session()", False), ("client.__dict__.clear()", False),
        (f"patch(trelvane_sdk.{module}, {RECORDS[module][0]!r}, None)", False),
        ("patch(trelvane_sdk.training, 'open', None)", False),
    ]
    b.hash_names = [n for n, _, _ in parameters] + ["id", "name"]
    answer = b.answer(ANSWER_OF[(module, name)])
    b.client(b.response(answer))
    if b.c.chance(0.2):
        recorder = b.stand_in("recorder", answer) if b.c.chance(0.6) else f"Recorder({answer})"
        b.setup.append(f"client.{module}._client = {recorder}")
    if b.c.chance(0.25):
        record = b.c.pick(RECORDS[module])
        b.setup.append(f"patch(trelvane_sdk.{module}, {record!r}, "
                       f"{b.stand_in('callable', b.value('any'))})")
    if name == "upload_dataset" and b.c.chance(0.5):
        file = b.stand_in("file", 'b"data"') if b.c.chance(0.7) else 'io.BytesIO(b"data")'
        b.setup.append(f"patch(trelvane_sdk.training, 'open', Callable({file}))")
    arguments = b.arguments(parameters)
    b.add_step(f"client.{module}.{name}({arguments})")
    if b.c.chance(0.2):
        b.add_step(f"client.{module}.{name}({arguments})")


CHAT_NAMES = ["ChatMessage", "ChatCompletion", "ChatCompletionChoice", "ChatCompletionUsage",
              "InvalidRequestError"]


def chat_patches(b: Builder, names):
    for _ in range(b.c.below(3, [5, 2, 1])):
        what = b.c.pick(["json", "json.loads", *names])
        b.tags.add(f"patch:chat.{what}")
        if what == "json":
            decode_error = b.c.pick(["json.JSONDecodeError", "ValueError", "None"])
            if b.c.chance(0.5):
                namespace = b.stand_in("json", f"JSONDecodeError={decode_error}")
            else:
                loads = (b.stand_in("callable", b.value("any")) if b.c.chance(0.5)
                         else "json.loads")
                namespace = f"Namespace(loads={loads}, JSONDecodeError={decode_error})"
            b.setup.append(f"patch(trelvane_sdk.chat, 'json', {namespace})")
        elif what == "json.loads":
            b.setup.append(f"patch(json, 'loads', {b.stand_in('callable', b.value('any'))})")
        else:
            b.setup.append(f"patch(trelvane_sdk.chat, {what!r}, "
                           f"{b.stand_in('callable', b.value('any'))})")


def scenario_chat_create(b: Builder):
    """create() and _create_completion(): messages, keywords, answer and chat names."""
    b.mutations = [
        ("messages.clear()", True), ("messages.append(self)", True),
        ("client._session = Session()", False), ("client.chat.completions._client = None",
                                                 False),
        ("patch(trelvane_sdk.chat, 'ChatMessage', None)", False),
        ("patch(trelvane_sdk.chat, 'ChatCompletion', None)", False),
        ("payload.clear()", True),
    ]
    b.hash_names = ["model", "messages", "role", "content", "choices", "usage", "id"]
    b.client(b.response(b.answer_completion()))
    chat_patches(b, CHAT_NAMES)
    b.setup.append(f"messages = {b.value('messages')}")
    if b.c.chance(0.7):
        parameters = [p for p in native_functions()
                      if p[0].endswith("ChatCompletions.create")][0][2]
        parameters = [p for p in parameters if p[0] != "messages"]
        arguments = b.arguments(parameters)
        b.add_step(f"client.chat.completions.create(messages=messages"
                   f"{', ' + arguments if arguments else ''})")
    else:
        b.setup.append(f"payload = {b.value('payload')}")
        b.add_step("client.chat.completions._create_completion(payload)")


def _answer_completion(self):
    way = self.c.below(4, [4, 3, 1, 1])
    if way == 0:
        return "dict(COMPLETION)"
    if way == 1:
        field = self.c.pick(["choices", "usage", "id", "model", "created"])
        if field == "choices":
            choice = self.c.pick(["dict(CHOICE)", self.value("any", 1),
                                  "{**CHOICE, 'message': %s}" % self.c.pick(
                                      [self.value("message", 1),
                                       self.stand_in("mapping", "dict(MESSAGE)")])])
            inner = "[%s]" % choice
            if self.c.chance(0.3):
                inner = self.stand_in(self.c.pick(["list", "items"]), inner)
            return "{**COMPLETION, 'choices': %s}" % inner
        if field == "usage":
            return "{**COMPLETION, 'usage': %s}" % self.answer("USAGE", 1)
        return "{**COMPLETION, %s: %s}" % (self.key([field]), self.value("text", 1))
    if way == 2:
        return self.stand_in("mapping", "dict(COMPLETION)")
    return self.stand_in("dict", "dict(COMPLETION)")


Builder.answer_completion = _answer_completion


def scenario_stream(b: Builder):
    """A streamed completion driven through its generator methods, with hostile lines,
    iterators and chat names."""
    b.mutations = [
        ("reenter(lambda: next(gen, None))", True), ("reenter(lambda: gen.close())", True),
        ("reenter(lambda: gen.throw(ValueError))", True),
        ("reenter(lambda: gen.send(None))", True), ("lines.clear()", True),
        ("client._session = Session()", False),
        ("patch(trelvane_sdk.chat, 'json', None)", False),
        ("patch(trelvane_sdk.chat, 'ChatCompletionChunk', None)", False),
        ("client.chat.completions._client = None", False), ("globals()['gen'] = None", False),
    ]
    b.hash_names = ["id", "choices", "model", "created"]
    items = [b.value("line") for _ in range(b.c.below(4, [1, 3, 3, 2]))]
    b.setup.append("lines = [%s]" % ", ".join(items))
    source = b.c.pick(["lines", "Iterator(lines)", "ITERATOR", "Items(lines)"], [4, 2, 3, 1])
    if source == "ITERATOR":
        source = b.stand_in("iterator", "lines")
    b.client(b.response("None", source))
    chat_patches(b, ["ChatCompletionChunk"])
    if b.c.chance(0.7):
        b.setup.append("gen = client.chat.completions.create(model=%s, messages=[], "
                       "stream=True)" % b.value("text"))
    else:
        b.setup.append(f"gen = client.chat.completions._stream_completion({b.value('payload')})")
    for _ in range(1 + b.c.below(4, [3, 3, 2, 1])):
        op = b.c.pick(["next(gen)", "list(gen)", "gen.send(None)", "gen.send(VALUE)",
                       "gen.throw(ERROR)", "gen.close()", "repr(gen)", "DROP"],
                      [6, 3, 2, 1, 3, 2, 1, 1])
        b.tags.add(f"gen:{op}")
        if op == "gen.send(VALUE)":
            op = f"gen.send({b.value('any')})"
        elif op == "gen.throw(ERROR)":
            error = b.c.pick(["ValueError", "ValueError('x')", "StopIteration", "GeneratorExit",
                              "KeyboardInterrupt", "ERROR", "ValueError, ValueError('x')",
                              "ValueError, None, None", "1"], [3, 2, 1, 1, 1, 3, 1, 1, 1])
            if error == "ERROR":
                error = b.stand_in("error").split("(")[0]
            op = f"gen.throw({error})"
        elif op == "DROP":
            op = "gen = None\ngc.collect()"
        b.add_step(op)


def scenario_errors(b: Builder):
    """The error classes' constructors and their text form."""
    errors = [entry for entry in native_functions() if entry[0].startswith(
        "trelvane_sdk.exceptions")]
    inits = [entry for entry in errors if entry[0].endswith("__init__")]
    expression, owner, parameters = b.c.pick(inits)
    cls = expression.rsplit(".", 1)[0]
    b.tags.add(f"error:{owner}")
    b.mutations = [
        ("err.__dict__.clear()", True), ("del err.message", True), ("err.args = ()", True),
        ("err.message = self", True), ("err.http_status = self", True),
    ]
    b.hash_names = ["http_status", "error_code", "details", "message", "retry_after"]
    way = b.c.pick(["construct", "subclass", "foreign init"], [6, 2, 1])
    if way == "subclass":
        cls = b.stand_in("error", menu=["__init__", "__str__", "__eq__"],
                         statement=cls).split("(")[0]
    arguments = b.arguments(parameters, keywords=b.c.chance(0.6))
    if way == "foreign init":
        b.add_step(f"{expression}({b.value('any')}{', ' + arguments if arguments else ''})")
    else:
        b.add_step(f"err = {cls}({arguments})")
    for _ in range(b.c.below(3, [1, 3, 1])):
        attribute = b.c.pick(["message", "error_code", "http_status", "details"])
        b.add_step(f"err.{attribute} = {b.value('any')}\nstr(err)")
    reader = b.c.pick(["str(err)", "repr(err)", "trelvane_sdk.exceptions.TrelvaneError"
                       ".__str__(VALUE)", "raise err"], [4, 1, 2, 1])
    if "VALUE" in reader:
        reader = reader.replace("VALUE", b.value("any"))
    b.add_step(reader)


SCENARIOS = [(scenario_function, 5), (scenario_request, 4), (scenario_client_method, 2),
             (scenario_client_init, 1), (scenario_manager, 3), (scenario_chat_create, 2),
             (scenario_stream, 3), (scenario_errors, 2)]


# ---- families of the other classes: rebound names, re-entrant imports, racing first calls,
# sub-interpreters ------------------------------------------------------------------------
#
# The first two run in the worker like the others; the last two need a process whose
# first calls are still to come, or whose interpreters are still single: each of their
# inputs is a script run in a fresh interpreter, whose crash or hang is the finding.

# What a looked-up exception name may be rebound to: (expression, tag).
REBIND_TARGETS = [
    ("42", "int"), ("None", "None"), ('"JSONDecodeError"', "text"),
    ("ValueError('not a class')", "instance"), ("int", "non-exception class"),
    ("object", "object"), ("nested(10 ** 6)", "nested 10**6"), ("nested(10 ** 3)", "nested 10**3"),
    ("nested(2)", "nested 2"), ("nested(1, GENUINE[NAME])", "flat tuple"),
    ("(KeyError, 42)", "tuple with int"), ("(LookupError, GENUINE[NAME])", "matching tuple"),
    ("(KeyError, LookupError)", "non-matching tuple"), ("()", "empty tuple"),
    ("GENUINE[NAME]", "genuine"), ("GENUINE[OTHER]", "other class"),
    ("KeyboardInterrupt", "interrupt class"), ("BaseException", "BaseException"),
    ("(GENUINE[NAME], nested(10 ** 5))", "match before a nested tuple"),
    ("(nested(10 ** 5), GENUINE[NAME])", "nested tuple before a match"),
    ("type('Tuple', (tuple,), {})((KeyError, GENUINE[NAME]))", "tuple subclass"),
    ("HOSTILE", "hostile object"),
]
REBIND_WEIGHTS = [3, 2, 1, 2, 2, 1, 3, 2, 2, 2, 3, 3, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2]

# Where the library catches under a looked-up name: (site, names it looks up, the module
# whose binding it reads them through, the use, the kinds of failure to raise).
TRANSPORT_FAILURES = ["GENUINE['ConnectionError']", "GENUINE['Timeout']",
                      "GENUINE['RequestException']", "requests.exceptions.ConnectTimeout",
                      "requests.exceptions.ReadTimeout", "requests.exceptions.SSLError",
                      "requests.exceptions.ChunkedEncodingError", "ValueError", "OSError"]
BAD_EVENTS = ['"data: {not json"', '"data: [1, 2"', "'data: {\"id\": \"c1\"'", '"data: tru"']


def scenario_rebind(b: Builder):
    """A name that the library catches under (json.JSONDecodeError, requests' Timeout,
    ConnectionError and RequestException) rebound, through the module or through the
    library's binding, then a use that raises what it guards: the library must do what
    the except clause does."""
    site = b.c.pick(["stream", "stream-direct", "response", "transport"], [3, 1, 2, 4])
    target, tag = b.c.pick(REBIND_TARGETS, REBIND_WEIGHTS)
    b.tags.add(f"rebind:{site}:{tag}")
    if site == "transport":
        name = b.c.pick(["Timeout", "ConnectionError", "RequestException"])
        other = b.c.pick([n for n in GENUINE_NAMES if n != name])
        failure = b.c.pick(TRANSPORT_FAILURES, [4, 3, 2, 1, 1, 1, 1, 1, 1])
        b.setup.append(f"session = Session(Response(200, {{}}), 1, {failure})")
        b.setup.append("client = make_client(session, 1)")
        # (the streaming request lets the HTTP library's failures through as they are)
        use = b.c.pick(["client._request(method='GET', path='/x')", "client.tenants.list()",
                        "client.list_models()", "client.feedback.stats()"], [3, 2, 1, 1])
        expected = f"transport_expected({failure}, trelvane_sdk.client.requests.exceptions)"
        owner, through = "requests.exceptions", "trelvane_sdk.client"
    else:
        name = "JSONDecodeError"
        other = b.c.pick(["Timeout", "ConnectionError"])
        if site.startswith("stream"):
            events = [b.c.pick(BAD_EVENTS)] + [
                b.c.pick(["CHUNK", "CHUNK", *BAD_EVENTS, '""', '": keep-alive"'])
                for _ in range(b.c.below(3))]
            if b.c.chance(0.7):
                events.append('"data: [DONE]"')
            lines = ", ".join(events)
            b.setup.append(f"session = Session(Response(200, None, '', None, [{lines}]))")
            b.setup.append("client = make_client(session, 1)")
            use = ("[chunk.id for chunk in client.chat.completions.create(model='m', "
                   "messages=[], stream=True)]" if site == "stream" else
                   "list(client.chat.completions._stream_completion({'model': 'm', "
                   "'messages': []}))")
            through = "trelvane_sdk.chat"
        else:
            b.setup.append("client = make_client()")
            text = b.c.pick(['"plain"', '""'])
            use = f"client._handle_response(NotJson(200, None, {text}))"
            through = "trelvane_sdk.client"
        owner = "json"
        b.setup.append(f"baseline = ending(lambda: {use})")
        expected = f"decoding_expected({through}.json.JSONDecodeError, baseline)"
    value = target.replace("GENUINE[NAME]", f"GENUINE[{name!r}]").replace(
        "GENUINE[OTHER]", f"GENUINE[{other!r}]")
    if value == "HOSTILE":
        value = b.stand_in("object", menu=["__eq__", "__hash__", "__bool__", "__getattr__",
                                           "__repr__", "__index__"])
    b.mutations = [("gc.collect()", False)]
    way = b.c.pick(["module", "binding"], [3, 2])
    b.tags.add(f"rebind-way:{way}")
    if way == "module":
        b.setup.append(f"patch({owner}, {name!r}, {value})")
    elif owner == "json":
        b.setup.append(f"patch({through}, 'json', module_copy(json, JSONDecodeError={value}))")
    else:
        b.setup.append(f"patch({through}, 'requests', module_copy(requests, exceptions="
                       f"module_copy(requests.exceptions, {name}={value})))")
    b.setup.append("got = None")
    what = f"{site} {name}={tag}"
    b.add_step(f"# {what}\ngot = ending(lambda: {use})")  # crashes are told apart by it
    b.add_step(f"same_as_except({what!r}, got, {expected})")


GENUINE_NAMES = ["JSONDecodeError", "Timeout", "ConnectionError", "RequestException"]

# Names in module dicts that the library looks up while it runs, by module.
PLANT_NAMES = {
    "json": ["_default_decoder", "loads", "JSONDecodeError", "decoder", "scanner", "JSONDecoder"],
    "json.decoder": ["JSONDecoder", "scanstring", "JSONObject", "JSONArray"],
    "json.scanner": ["make_scanner", "c_make_scanner", "py_make_scanner"],
    "trelvane_sdk.chat": ["json", "ChatCompletionChunk", "ChatCompletion", "ChatMessage",
                          "ChatCompletionChoice", "InvalidRequestError"],
    "trelvane_sdk.client": ["json", "requests", "ModelInfo", "TrelvaneError", "Chat",
                            "TrelvaneConnectionError", "RateLimitError"],
    "trelvane_sdk.models": ["ChatCompletionChunk", "ChatMessage", "BaseModel"],
    "trelvane_sdk.tenants": ["Tenant", "InvalidRequestError"],
}
# What hostile code does mid-call: a re-import, a deletion, a replacement.
REENTRANT_ACTIONS = [  # the first are drawn more often
    # what the library captured from json goes, then its own capture runs again
    "del json._default_decoder; fresh_import('trelvane_sdk')",
    "fresh_import('trelvane_sdk')", "del json._default_decoder", "reload(json)",
    "del json.loads; fresh_import('trelvane_sdk')",
    "json._default_decoder = json.JSONDecoder()", "fresh_import('json')",
    "del trelvane_sdk.chat.json", "json.loads.__kwdefaults__['object_hook'] = dict",
    "reload(json.decoder)", "reload(json.scanner)", "del json.loads",
    "json.loads = reload(json).loads", "trelvane_sdk.chat.json = fresh_import('json')",
    "del trelvane_sdk.client.json", "del sys.modules['trelvane_sdk.chat']",
    "fresh_import('trelvane_sdk.chat')", "del json.decoder.JSONDecoder",
    "json.loads.__kwdefaults__['cls'] = json.JSONDecoder", "gc.collect()",
]
ACTION_WEIGHTS = [max(1, 6 - index) for index in range(len(REENTRANT_ACTIONS))]
REENTRANT_USES = {
    "stream": ("Session(Response(200, None, '', None, [CHUNK, CHUNK, 'data: [DONE]']))",
               "[chunk.id for chunk in client.chat.completions.create(model='m', messages=[], "
               "stream=True)]"),
    "create": ("Session(Response(200, dict(COMPLETION)))",
               "client.chat.completions.create(model='m', messages=[{'role': 'user', "
               "'content': 'hi'}])"),
    "tenants": ("Session(Response(200, dict(TENANT)))", "client.tenants.get('t1')"),
    "models": ("Session(Response(200, {'data': [dict(MODEL)]}))", "client.list_models()"),
    "response": ("Session()", "client._handle_response(NotJson(200, None, 'plain'))"),
    "transport": ("Session(Response(200, {}), 1)", "client._request(method='GET', path='/x')"),
}


def scenario_reimport(b: Builder):
    """A library call during which hostile code re-imports json or the library, deletes
    or replaces what the library captured: from the __eq__ of a key planted ahead of a
    name the library looks up in a module's dict, or from a finaliser that a collection
    runs mid-call."""
    use = b.c.pick(list(REENTRANT_USES), [6, 3, 2, 1, 1, 1])
    session, call = REENTRANT_USES[use]
    b.setup.append(f"client = make_client({session}, 1)")
    actions = [b.c.pick(REENTRANT_ACTIONS, ACTION_WEIGHTS)
               for _ in range(1 + b.c.below(3, [2, 3, 1]))]
    # a re-import of the library last, so that the call goes on with what it left
    actions.sort(key=lambda action: "fresh_import('trelvane_sdk')" in action)
    if any("fresh_import('trelvane_sdk" in action for action in actions):
        b.tags.add("isolated")  # the worker runs it in a forked child
    statements = [f"try:\n    {action}\nexcept Exception:\n    pass" for action in actions]
    when = b.c.pick([0, 1, -1], [5, 2, 2])
    how = b.c.pick(["key", "finaliser"], [3, 1])
    b.tags.add(f"reimport:{use}:{how}:" + ";".join(actions))
    b.fires += 1
    if how == "key":
        module = b.c.pick(list(PLANT_NAMES), [10, 2, 2, 3, 2, 1, 1])
        names = PLANT_NAMES[module]
        name = b.c.pick(names, [max(1, 6 - 2 * index) for index in range(len(names))])
        base = b.c.pick(["str", "object"])
        b.count += 1
        cls = f"H{b.count}"
        # not from inside its own action (a reload stores the name it watches)
        lines = [f"class {cls}({base}):", "    def __eq__(self, other):",
                 f"        if fire({b.fires}, {when}) and not _depth[0]:",
                 "            _depth[0] += 1", "            try:"]
        lines += [f"                {line}" for s in statements for line in s.split("\n")]
        lines += ["            finally:", "                _depth[0] -= 1", "        return False"]
        lines += ["    def __hash__(self):", f"        return hash({name!r})"]
        b.classes.append("\n".join(lines))
        text = '"planted"' if base == "str" else ""
        b.setup.append(f"import {module}")
        b.setup.append(f"plant(vars({module}), {cls}({text}), {name!r})")
        b.tags.add(f"plant:{module}.{name}")
    else:
        b.count += 1
        function = f"action{b.count}"
        lines = [f"def {function}():", "    if _depth[0]:", "        return",
                 "    _depth[0] += 1", "    try:"]
        lines += [f"        {line}" for s in statements for line in s.split("\n")]
        lines += ["    finally:", "        _depth[0] -= 1"]
        b.classes.append("\n".join(lines))
        b.setup.append(f"finalizers({b.c.pick([1, 5, 50])}, {b.fires}, {function})")
        b.setup.append(f"collect_often({b.c.pick([1, 10, 100])})")
    for _ in range(1 + b.c.below(2, [2, 1])):
        b.add_step(call)


RACE_METHODS = {
    "get_headers": "c._get_headers()",
    "request": "c._request(method='GET', path='/api/v1/tenants')",
    "tenants.list": "c.tenants.list()",
    "create": "c.chat.completions.create(model='m', messages=[{'role': 'user', 'content': 'hi'}])",
    "stream": "list(c.chat.completions.create(model='m', messages=[], stream=True))",
    "init": "TrelvaneClient(api_key='k', api_url='http://127.0.0.1:9', "
            "proxy_url='http://127.0.0.1:9')",
    "signature": "inspect.signature(TrelvaneClient.__init__)",
    "error": "str(trelvane_sdk.RateLimitError('slow', retry_after=1))",
    "base_url": "c._get_base_url('/v1/models')",
    "list_models": "c.list_models()",
    "handle_error": "c._handle_error(Response(404, {'detail': 'no'}))",
}

RACE = r'''
import faulthandler, gc, inspect, json, os, sys, threading, time
faulthandler.dump_traceback_later(TIMEOUT, exit=True)
import requests
import trelvane_sdk
from trelvane_sdk import TrelvaneClient

TWIN = os.environ.get("TWIN") == "1"
COMPLETION = {"id": "c1", "created": 1, "model": "m", "choices": [{"index": 0, "message":
              {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
CHUNK = 'data: {"id": "c1", "created": 1, "model": "m", "choices": [{"delta": {}}]}'


class Response:
    def __init__(self, status=200, body=None, lines=()):
        self.status_code, self.ok, self._body, self._lines = status, status < 400, body, lines
        self.headers, self.text = {}, ""
    def json(self):
        return self._body
    def iter_lines(self, *args, **kwargs):
        return iter(self._lines)
    def close(self):
        pass


class Session:
    verify = True
    def request(self, method, url, **kwargs):
        if kwargs.get("stream"):
            return Response(200, None, [CHUNK, "data: [DONE]"])
        if url.endswith("/models"):
            return Response(200, {"data": [{"id": "m1", "name": "n"}]})
        if "tenants" in url:
            return Response(200, {"tenants": []})
        return Response(200, COMPLETION)
    def close(self):
        pass


def client():
    c = TrelvaneClient(api_key="k", api_url="http://127.0.0.1:9",
                       proxy_url="http://127.0.0.1:9", max_retries=1)
    c._session = Session()
    return c


def twin(c):  # what a Python function of the same kind allocates: keywords, a dict, a tuple
    dict(method="GET", url="http://127.0.0.1:9/x", params=None, json=COMPLETION)
    return tuple(json.loads(json.dumps(COMPLETION)).items())


def first_call(c):
    try:
        twin(c) if TWIN else CALL
    except Exception:
        pass


# How a collection inside the first call lets the GIL go: a gc callback or a finaliser
# that sleeps, or a finaliser that runs Python long enough for the switch interval.
state = {"armed": False, "released": False, "collections": 0}
leader = [None]


def let_go():
    if not state["armed"]:
        return
    if LEADER and threading.get_ident() != leader[0]:
        return
    state["collections"] += 1
    if state["collections"] < AT_COLLECTION:
        return
    state["armed"] = False
    state["released"] = True
    if HOW == "spin":
        for _ in range(20000):
            pass
    else:
        time.sleep(PAUSE)


def on_collection(phase, info):
    if phase == "start" and HOW == "callback":
        let_go()


class Finaliser:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        if HOW != "callback":
            let_go()
            if state["armed"]:  # not yet: the next collection gets another
                Finaliser()


clients = [None if BUILD_IN_THREAD else client() for _ in range(THREADS)]
barrier = threading.Barrier(THREADS)


def follower(number):
    if LEADER:
        while not state["released"]:
            time.sleep(0.001)
    else:
        barrier.wait()
    first_call(clients[number] or client())


gc.callbacks.append(on_collection)
sys.setswitchinterval(SWITCH)
followers = [threading.Thread(target=follower, args=(n,), daemon=True)
             for n in range(1, THREADS)]
for thread in followers:
    thread.start()
if DRAIN:  # empty the free lists: each new dict or tuple counts towards a collection
    drained = [{} for _ in range(200)] + [(None,) * n for n in range(1, 21) for _ in range(2100)]
gc.collect()
Finaliser()
gc.set_threshold(THRESHOLD)
leader[0] = threading.get_ident()
state["armed"] = True
try:
    if LEADER:
        first_call(clients[0] or client())
    else:
        follower(0)
finally:
    state["armed"] = False
    state["released"] = True
gc.set_threshold(700, 10, 10)
for thread in followers:
    thread.join(TIMEOUT - 1)
if any(thread.is_alive() for thread in followers):
    sys.stderr.write("Timeout (threads still running)\n")
    faulthandler.dump_traceback(all_threads=True)
    os._exit(70)
print("done")
'''


def scenario_race(b: Builder):
    """In a fresh process, threads that make the first calls of the same method at once,
    while a collection inside the first of them (gc's threshold made small, the free lists
    drained) runs a gc callback or a finaliser that lets the GIL go. A hang or a crash is
    the finding (unless the Python twin, the same with a Python function in place of the
    library, shows it too)."""
    method = b.c.pick(list(RACE_METHODS), [3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1])
    values = {
        "TIMEOUT": "8", "THREADS": str(b.c.pick([2, 3, 4, 8], [4, 2, 2, 1])),
        "LEADER": str(b.c.chance(0.75)), "BUILD_IN_THREAD": str(b.c.chance(0.25)),
        "HOW": repr(b.c.pick(["callback", "sleep", "spin"], [3, 2, 1])),
        "AT_COLLECTION": str(b.c.pick([1, 2, 3, 5], [4, 2, 1, 1])),
        "DRAIN": str(b.c.chance(0.8)), "THRESHOLD": str(b.c.pick([1, 2, 10], [4, 2, 1])),
        "SWITCH": b.c.pick(["0.005", "1e-6"], [3, 1]),
        "PAUSE": b.c.pick(["0.3", "0.05", "0.001"], [3, 2, 1]), "CALL": RACE_METHODS[method],
    }
    b.tags.add(f"race:{method}:threads={values['THREADS']}:how={values['HOW']}")
    script = RACE
    for key, value in values.items():
        script = re.sub(rf"\b{key}\b", lambda _, value=value: value, script)
    b.setup.append(f"SCRIPT = {script!r}")
    b.add_step(f"in_fresh_process({'race ' + method!r}, SCRIPT, 8, twin=True)")


SUBINTERP = r'''
import faulthandler, os, select, sys
faulthandler.dump_traceback_later(TIMEOUT, exit=True)
import requests

STEPS = STEPS_LIST
read_end, write_end = os.pipe()
SUB = """
import os
result = "?"
try:
    PRE
    import IMPORTED
    result = "imported"
    import trelvane_sdk
    try:
        trelvane_sdk.TrelvaneClient(api_key="k", api_url="http://127.0.0.1:9",
                                    proxy_url="http://127.0.0.1:9")._get_base_url(None)
        result += " then no error"
    except Exception as error:
        result += " then " + type(error).__name__
except ImportError:
    result = "ImportError"
except BaseException as error:
    result = "raised " + type(error).__name__
os.write(WRITE_END, (result + "\\n").encode())
""".replace("WRITE_END", str(write_end))


def in_sub(kind):
    code = SUB
    if kind == "legacy":
        import _testcapi
        _testcapi.run_in_subinterp(code)
    elif kind == "config":
        import _testcapi
        if not hasattr(_testcapi, "run_in_subinterp_with_config"):
            return in_sub("legacy")
        try:
            _testcapi.run_in_subinterp_with_config(
                code, use_main_obmalloc=False, allow_fork=False, allow_exec=False,
                allow_threads=True, allow_daemon_threads=False,
                check_multi_interp_extensions=True, own_gil=True)
        except TypeError:
            return in_sub("legacy")
    else:
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        number = interpreters.create()
        try:
            interpreters.run_string(number, code)
        finally:
            interpreters.destroy(number)
    ready, _, _ = select.select([read_end], [], [], 0)
    return os.read(read_end, 500).decode().strip() if ready else "no answer"


class Session:
    def request(self, method, url, **kwargs):
        raise requests.exceptions.ConnectionError("refused")


def in_main():
    import trelvane_sdk
    client = trelvane_sdk.TrelvaneClient(api_key="k", api_url="http://127.0.0.1:9",
                                         proxy_url="http://127.0.0.1:9", max_retries=1)
    client._session = Session()
    try:
        client.tenants.list()
        return "no error"
    except trelvane_sdk.TrelvaneError:  # the library's error, made and dropped
        pass
    try:
        client._get_base_url(None)
    except Exception:
        pass
    return "ok"


for number, step in enumerate(STEPS):
    if step == "main":
        try:
            result = in_main()
        except BaseException as error:
            result = f"raised {type(error).__name__}: {error}"[:200]
        if result != "ok":
            print(f"FINDING main interpreter after a sub-interpreter's import: "
                  f"{STEPS[:number]}: {result}")
    else:
        result = in_sub(step)
        if not result.startswith("ImportError"):
            when = "after the main one" if "main" in STEPS[:number] else "first"
            print(f"FINDING sub-interpreter ({step}, {when}) {result.split(' then ')[0]}: "
                  f"{STEPS[:number]}: {result}, not ImportError")
    sys.stdout.flush()
print("done")
'''


def scenario_subinterp(b: Builder):
    """In a fresh process, sub-interpreters and the main one import the library in some
    order: every sub-interpreter's import must end with ImportError (never a hang or a
    crash), and the main interpreter's library must work whichever came first."""
    kinds = ["legacy", "isolated", "config"]
    steps = [b.c.pick(["main", "sub"], [1, 1])]
    for _ in range(1 + b.c.below(3, [2, 2, 1])):
        steps.append(b.c.pick(["main", "sub"], [2, 3]))
    if "sub" not in steps:
        steps.append("sub")
    if steps[-1] != "main":
        steps.append("main")
    steps = [b.c.pick(kinds, [3, 2, 1]) if step == "sub" else step for step in steps]
    imported = b.c.pick(["trelvane_sdk", "trelvane_sdk.client", "trelvane_sdk.models"],
                        [4, 1, 1])
    pre = b.c.pick(["pass", "import json", "import sys"], [4, 1, 1])
    b.tags.add(f"subinterp:{'>'.join(steps)}:{imported}")
    values = {"TIMEOUT": "8", "STEPS_LIST": repr(steps), "IMPORTED": imported, "PRE": pre}
    script = SUBINTERP
    for key, value in values.items():
        script = script.replace(key, value)
    b.setup.append(f"SCRIPT = {script!r}")
    b.add_step(f"in_fresh_process({'subinterp ' + steps[0] + ' first'!r}, SCRIPT, 8)")


NEW_FAMILIES = [("rebind", scenario_rebind, 4), ("reimport", scenario_reimport, 4),
                ("race", scenario_race, 1), ("subinterp", scenario_subinterp, 1)]
NEW_SHARE = 0.07  # of the inputs of a run of every family; the rest are the first eight's


class Program:
    def __init__(self, name, body, drawn, tags):
        self.name = name
        self.body = body
        self.drawn = drawn
        self.tags = tags
        functions = sorted(tag[len("function:"):] for tag in tags if tag.startswith("function:"))
        self.function = functions[0] if functions else ""
        self.target = name  # what the findings of this program are told apart by


def selected_families() -> list:
    """The families a run draws from: HOSTILE_FAMILIES (comma-separated: "classic" for the
    first eight, or the names of NEW_FAMILIES), all of them when it is not set."""
    text = os.environ.get("HOSTILE_FAMILIES", "")
    names = [name.strip() for name in text.split(",") if name.strip()]
    return names or ["classic"] + [name for name, _, _ in NEW_FAMILIES]


def family_of(seed: int, index: int) -> int:
    """0 for the first eight families (whose inputs are those they always were: drawn from
    the same random source), else 1 + the index in NEW_FAMILIES; from a source of its
    own, so that choosing it leaves the others' inputs as they were."""
    names = selected_families()
    new = [(number, weight) for number, (name, _, weight) in enumerate(NEW_FAMILIES, 1)
           if name in names]
    rng = random.Random(f"families {seed}:{index}")
    if not new or ("classic" in names and rng.random() >= NEW_SHARE):
        return 0
    return rng.choices([number for number, _ in new], [weight for _, weight in new])[0]


def generate(seed: int, index: int, fixed=None) -> Program:
    """Input `index` of `seed`; with `fixed`, the program those decisions give (the
    first is the family)."""
    if fixed is None:
        family = family_of(seed, index)
        choices = Choices(random.Random(seed * 1_000_000_007 + index))
    else:
        family = fixed[0] if fixed else 0
        choices = Choices(None, fixed[1:])
    b = Builder(choices)
    if family == 0:
        scenario = choices.pick([s for s, _ in SCENARIOS], [w for _, w in SCENARIOS])
    else:
        scenario = NEW_FAMILIES[min(family, len(NEW_FAMILIES)) - 1][1]
    b.scenario = scenario.__name__[len("scenario_"):]
    scenario(b)
    drawn = [family] + list(choices.drawn)
    while drawn and drawn[-1] == 0:
        drawn.pop()
    return Program(b.scenario, b.program(), drawn, b.tags)


TEARDOWN = """
# What the fuzzer does after each input: give the function back its attributes.
with step("teardown"):
    f.__annotations__ = {}
    del f.__signature__
"""


def standalone(program: Program, header: str, teardown: bool = False) -> str:
    """A reproducer: the prelude blocks it needs, the program, the verdict."""
    body = program.body + (TEARDOWN if teardown and re.search(r"^f = ", program.body, re.M)
                           else "")
    return (f'"""{header}"""\n' + REEXEC + needed_prelude(body)
            + "\n\n# ---- the program ----\n\n" + body + "\nsys.exit(report())\n")


# ---- running programs -------------------------------------------------------------------

def load_prelude() -> dict:
    namespace = {"__name__": "hostile_prelude"}
    exec(compile("".join(BLOCKS), "<hostile prelude>", "exec"), namespace)
    return namespace


class LibraryState:
    """What a program may change of the library and must be given back: module
    bindings, class attributes, the native functions' attributes."""

    def __init__(self):
        import trelvane_sdk

        self.function_type = type(trelvane_sdk.TrelvaneClient.__init__)
        self.modules = [trelvane_sdk] + [getattr(trelvane_sdk, name) for name in (
            "exceptions", "models", "client", "chat", "tenants", "feedback", "training")]
        self.namespaces = {}
        self.functions = {}
        for module in self.modules:
            self.namespaces[id(module)] = (module, dict(vars(module)))
            for value in list(vars(module).values()):
                if isinstance(value, type) and value.__module__.startswith("trelvane_sdk"):
                    if type(value) is type:  # pydantic's classes fill their namespace lazily
                        self.namespaces[id(value)] = (value, dict(vars(value)))
                    for member in vars(value).values():
                        if type(member) is self.function_type:
                            self.functions[id(member)] = (member, self.attributes(member))
        import json
        import json.decoder
        import json.scanner

        for module in (json, json.decoder, json.scanner):
            self.namespaces[id(module)] = (module, dict(vars(module)))
        self.loads_keywords = dict(json.loads.__kwdefaults__ or {})
        self.loads = json.loads
        # a program may import the library or json afresh, or drop them from sys.modules
        self.sys_modules = {name: module for name, module in sys.modules.items()
                            if self.tracked(name)}

    @staticmethod
    def tracked(name: str) -> bool:
        return name in ("json", "trelvane_sdk") or name.startswith(("json.", "trelvane_sdk."))

    @staticmethod
    def attributes(function):
        return {"__defaults__": function.__defaults__,
                "__kwdefaults__": function.__kwdefaults__,
                "__annotations__": function.__annotations__,
                "annotations": dict(function.__annotations__),
                "__name__": function.__name__, "__qualname__": function.__qualname__,
                "__module__": function.__module__, "__doc__": function.__doc__,
                "__dict__": dict(function.__dict__)}

    def restore(self):
        for name in [name for name in sys.modules if self.tracked(name)]:
            if name not in self.sys_modules:
                del sys.modules[name]
        sys.modules.update(self.sys_modules)
        if (self.loads.__kwdefaults__ or {}) != self.loads_keywords:
            self.loads.__kwdefaults__ = dict(self.loads_keywords)
        for owner, saved in self.namespaces.values():
            current = vars(owner)
            for name, value in saved.items():
                if current.get(name, saved) is not value:
                    setattr(owner, name, value)
        for function, saved in self.functions.values():
            annotations = function.__annotations__
            if (function.__defaults__ is saved["__defaults__"]
                    and function.__kwdefaults__ is saved["__kwdefaults__"]
                    and annotations is saved["__annotations__"]
                    and same_items(annotations, saved["annotations"])
                    and function.__name__ is saved["__name__"]
                    and function.__qualname__ is saved["__qualname__"]
                    and function.__module__ is saved["__module__"]
                    and function.__doc__ is saved["__doc__"]
                    and same_items(function.__dict__, saved["__dict__"])):
                continue
            annotations = dict(saved["annotations"])
            function.__annotations__ = annotations
            saved["__annotations__"] = annotations
            for name in ("__defaults__", "__kwdefaults__", "__name__", "__qualname__",
                         "__module__", "__doc__"):
                setattr(function, name, saved[name])
            function.__dict__ = dict(saved["__dict__"])
            del function.__signature__


def same_items(mapping: dict, saved: dict) -> bool:
    """Whether a dict holds the very keys and values it held: compared by identity, in
    order, so that no key's __eq__ or __hash__ runs (a hostile one may be in there)."""
    if type(mapping) is not dict:
        return False
    now, then = list(dict.items(mapping)), list(dict.items(saved))
    return len(now) == len(then) and all(
        a is c and b is d for (a, b), (c, d) in zip(now, then, strict=True))


def run_program(prelude: dict, program: Program, filename: str):
    """Runs one program; returns (outcome, findings)."""
    for name in ("RAISED", "FINDINGS", "OUTCOMES"):
        prelude[name].clear()
    prelude["_calls"].clear()
    prelude["_armed"][0] = False
    prelude["_depth"][0] = 0
    namespace = dict(prelude)
    namespace["__name__"] = "__main__"
    prelude["_hooks"]["protected"] = {id(namespace), id(prelude)}
    try:
        exec(compile(program.body, filename, "exec"), namespace)
        failed = None
    except BaseException as error:  # noqa: B036 - a program that fails outside a step
        if isinstance(error, KeyboardInterrupt) and not prelude["_ours"](error):
            raise
        failed = type(error).__name__
    finally:
        prelude["_armed"][0] = False
        prelude["unpatch"]()
    findings = [tuple(finding) for finding in prelude["FINDINGS"]]
    outcomes = prelude["OUTCOMES"]
    if failed is not None:
        outcome = f"setup failed:{failed}"
    else:
        outcome = next((o for o in outcomes if o != "ok"), "ok")
    namespace.clear()
    return f"{program.name}:{outcome}", findings


def twin_program(program: Program):
    """The program with a Python function in place of the native function it uses, or
    None when it uses none."""
    match = re.search(r"^f = (trelvane_sdk\.[\w.]+)\.(\w+)$", program.body, re.M)
    if program.name != "function" or match is None:
        return None
    body = program.body.replace(match.group(0),
                                f"f = python_twin({match.group(1)}, {match.group(2)!r})", 1)
    return Program(program.name, body, program.drawn, program.tags)


def run_checked(prelude: dict, program: Program, filename: str, state=None):
    """run_program(), then for an interrupt swallowed around a native function, the
    same program with a Python function in its place: what the host swallows for a
    Python function too (pickle, pydoc) is not the library's doing."""
    outcome, found = run_program(prelude, program, filename)
    twin = twin_program(program)
    if twin is None or not any(kind == "swallowed" for kind, *_ in found):
        return outcome, found
    if state is not None:
        state.restore()
    _, twin_found = run_program(prelude, twin, filename)
    also = {(kind, label, where) for kind, label, _, where, _ in twin_found}
    kept = [f for f in found if f[0] != "swallowed" or (f[0], f[1], f[3]) not in also]
    if len(kept) < len(found) and not kept:
        outcome = f"{program.name}:swallowed by the host for a Python function as well"
    return outcome, kept


def place(target: str, label: str) -> str:
    """Where a finding is: the program's target and the first name of its step."""
    token = re.match(r"[\w.]*", label.strip()).group(0) or label.strip()[:30]
    return f"{target} {token}"


def finding_bucket(target, kind, label, detail, where, ended) -> str:
    """Findings with the same bucket are taken for one fault: a SystemError by its
    message; an interrupt by the method that raised it, and by the error that took its
    place when that is neither the library's nor the hostile code's."""
    if kind == "loopback":  # by what left loopback: the name or address
        return f"loopback | {detail[:80]}"
    if kind == "crash":  # of a forked child: as a worker's crash would be bucketed
        return f"crash {ended} | {place(target, label)}"
    if kind in ("differs", "child"):  # by the use and what became of it
        return f"{kind} | {re.sub(r'0x[0-9a-f]+', 'N', detail.split(': ')[0])[:90]}"
    ended = re.sub(r"0x[0-9a-f]+|\d+", "N", ended)
    ended = re.sub(r"<class '[^']*'>|\bHN\b", "...", ended)
    if kind == "swallowed":
        name = ended.split("(")[0]
        if ended == "no exception" or name in LIBRARY_ERRORS or "'hostile'" in ended:
            return f"swallowed | raised in {where}()"
        return f"swallowed | replaced by {ended[:70]}"
    return f"{kind} | {ended[:80]}"


LIBRARY_ERRORS = {"TrelvaneError", "AuthenticationError", "RateLimitError",
                  "InvalidRequestError", "NotFoundError", "ServerError", "TrainingError",
                  "TrainingJobNotFoundError", "TrainingDataError", "ConnectionError",
                  "TimeoutError"}


_OUT = [1]


def emit(text: str) -> None:
    os.write(_OUT[0], (text.replace("\n", " ") + "\n").encode("utf-8", "replace"))


def worker(seed: int, start: int, count: int) -> None:
    # A program may open and close a file descriptor by number: the reports go out
    # through a descriptor of their own, and nothing waits on the standard input.
    _OUT[0] = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
    if not sanitized():
        faulthandler.enable()
    prelude = load_prelude()
    prelude["_hooks"]["progress"] = lambda label: emit(f"s {label}")
    state = LibraryState()
    # Everything goes out as it happens, so that what a worker found before it died
    # is not lost with it: "i" an input begins, "s" a step, "o" an outcome, "f" a finding.
    for index in range(start, start + count):
        faulthandler.dump_traceback_later(INPUT_TIMEOUT, exit=True)
        program = generate(seed, index)
        emit(f"i {index} {program.target}")
        if "isolated" in program.tags:
            outcome, found = run_forked(prelude, program)
        else:
            outcome, found = run_checked(prelude, program, f"<hostile {seed}:{index}>", state)
        emit("s teardown")
        state.restore()
        for kind, label, detail, where, ended in found:
            emit("f " + json.dumps({
                "input": f"{seed}:{index}", "kind": kind, "step": label, "detail": detail,
                "bucket": finding_bucket(program.target, kind, label, detail, where, ended)}))
        emit(f"o FINDING:{found[0][0]}" if found else f"o {outcome}")
    faulthandler.cancel_dump_traceback_later()
    emit("done")


def run_forked(prelude: dict, program: Program):
    """For a program that imports the library afresh, which no restore undoes (the native
    state the new import set up stays): runs it in a forked child, where its crash is a
    finding of the input rather than the end of the worker."""
    # the child must not inherit the watchdog of faulthandler's hang detection: its
    # thread is not copied, and re-arming it in the child would wait for it for ever
    faulthandler.cancel_dump_traceback_later()
    alone_by = time.monotonic() + 2
    while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < alone_by:
        # the watchdog's thread ends after its cancel returns: a fork before that may
        # copy a lock it holds (the sanitizer's allocator's, say), which the child then
        # waits for for ever
        time.sleep(0.0005)
    try:
        result = trial(prelude, program, timeout=INPUT_TIMEOUT - 5)
    finally:
        faulthandler.dump_traceback_later(INPUT_TIMEOUT, exit=True)
    crash = result["crash"]
    if crash is None:
        found = [tuple(detail) for detail in result["details"]]
        return f"{program.name}:{'ok' if not found else 'found'} (forked)", found
    return f"{program.name}:crash (forked)", [
        ("crash", crash["step"], crash["summary"][:600], "", crash["kind"])]


def read_worker(stdout: str, died: bool):
    """The outcomes and findings a worker reported; a worker that died counts its last
    input as a crash."""
    outcomes = collections.Counter()
    findings = []
    for line in stdout.splitlines():
        if line.startswith("o "):
            outcomes[line[2:]] += 1
        elif line.startswith("f "):
            findings.append(json.loads(line[2:]))
    if died:
        outcomes["CRASH"] += 1
    return outcomes, findings


# ---- crashes ------------------------------------------------------------------------------

FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (\S+) (\S*src/(?:interop|trelvane_sdk)/[^\s:]+\.cpp:\d+)")


def crash_kind(returncode: int, stderr: str) -> str:
    text = stderr
    if "ERROR: AddressSanitizer:" in text:
        detail = text.split("ERROR: AddressSanitizer:", 1)[1].split()[0]
        return f"asan:{detail}"
    if "runtime error:" in text:
        return "ubsan:" + text.split("runtime error:", 1)[1].strip().split("\n")[0][:60]
    if "Timeout (" in text and returncode == 1:
        return "hang"
    if "Fatal Python error:" in text:
        reason = text.split("Fatal Python error:", 1)[1].strip().split("\n")[0]
        return f"fatal:{reason[:60]}"
    if returncode < 0:
        try:
            return f"signal:{signal.Signals(-returncode).name}"
        except ValueError:
            return f"signal:{-returncode}"
    return f"exit:{returncode}"


def library_frame(stderr: str) -> str:
    """The innermost frame of the library in a sanitizer's report."""
    for section in ("ERROR: AddressSanitizer:", "runtime error:"):
        if section in stderr:
            report = stderr.split(section, 1)[1]
            frames = FRAME.findall(report[:20000])
            # the first frame past the generic call helpers
            chosen = next((frame for frame in frames if "/object.cpp" not in frame[1]),
                          frames[0] if frames else None)
            if chosen:
                return f"{chosen[0]} {os.path.basename(chosen[1])}"
            place = re.search(r"(src/(?:interop|trelvane_sdk)/[^\s:]+:\d+)",
                              stderr.split(section, 1)[0][-300:])
            if place:
                return os.path.basename(place.group(1))
    return ""


def summary(stderr: str) -> str:
    """The lines of a crash worth showing: the sanitizer's summary and the top of its
    stack, or the interpreter's fatal error and its Python stack."""
    lines = stderr.splitlines()
    for marker in ("ERROR: AddressSanitizer:", "runtime error:", "Fatal Python error:",
                   "Timeout ("):
        for at, line in enumerate(lines):
            if marker in line:
                picked = [line] + [text for text in lines[at + 1:at + 60]
                                   if re.match(r"\s*#\d+ .* in ", text)
                                   and not re.search(r"libasan|libubsan|/sanitizer", text)][:12]
                tail = [text for text in lines[at:] if text.startswith("SUMMARY:")]
                if marker not in ("ERROR: AddressSanitizer:", "runtime error:"):
                    # the interpreter's report: the steps of the program it was in
                    picked = [line] + [text for text in lines[at + 1:at + 40]
                                       if "<hostile" in text or "most recent call" in text]
                return "\n".join(picked + tail[:1])
    return "\n".join(lines[-25:])


def crash_from_output(stdout: str, returncode: int, stderr: str) -> dict:
    index, target, label = None, "", ""
    for line in stdout.splitlines():
        if line.startswith("i "):
            number, _, target = line[2:].partition(" ")
            index, label = int(number), ""
        elif line.startswith("s "):
            label = line[2:]
    kind = crash_kind(returncode, stderr)
    frame = library_frame(stderr)
    return {"index": index, "step": label, "kind": kind, "status": returncode,
            "bucket": f"crash {kind} | {frame or place(target, label)}",
            "summary": summary(stderr)}


# ---- the run ----------------------------------------------------------------------------

def sanitized() -> bool:
    """Under AddressSanitizer, which reports a crash itself (faulthandler's handler in
    front of it would cut its report short)."""
    return "ASAN_OPTIONS" in os.environ or "libasan" in os.environ.get("LD_PRELOAD", "")


def worker_env() -> dict:
    env = dict(os.environ)
    env.setdefault("PYTHONMALLOC", "debug")
    if not sanitized():
        env["PYTHONFAULTHANDLER"] = "1"
    return env


def run_random(args) -> int:
    seed, runs = args.seed, args.runs
    per_worker = max(1, args.per_worker)
    batches = plan_batches(runs, per_worker, lambda index: index * per_worker)
    crashes = []

    def command(batch):
        return [sys.executable, __file__, "--worker", str(seed), str(batch[0]), str(batch[1])]

    def after(result):
        if result.returncode == 0:
            return []
        crash = crash_from_output(result.stdout, result.returncode, result.stderr)
        start, count = result.batch
        index = crash["index"] if crash["index"] is not None else start
        crash["input"] = f"{seed}:{index}"
        crashes.append(crash)
        rest = start + count - index - 1
        return [(index + 1, rest)] if rest > 0 else []

    started = time.perf_counter()
    results = run_batches(command, batches, args.jobs, env=worker_env(), capture_stderr=True,
                          after=after)
    outcomes = collections.Counter()
    findings = []
    for result in results:
        counts, found = read_worker(result.stdout, result.returncode != 0)
        outcomes.update(counts)
        findings.extend(found)
    elapsed = time.perf_counter() - started
    shown = [{key: finding[key] for key in ("input", "kind", "step", "detail")}
             for finding in first_per_bucket(findings)]
    shown_crashes = [{key: crash[key] for key in ("input", "kind", "step", "status", "bucket")}
                     for crash in crashes]
    status = report_and_status(runs, outcomes, shown, shown_crashes, elapsed, most=40)
    distinct = first_per_bucket(findings + crashes)
    print(f"distinct: {len(distinct)}")
    if distinct and not args.no_triage:
        triage(distinct, args)
    return status


def first_per_bucket(findings):
    seen, firsts = set(), []
    for finding in findings:
        if finding["bucket"] not in seen:
            seen.add(finding["bucket"])
            firsts.append(finding)
    return firsts


# ---- triage: replay alone, shrink, write a reproducer ------------------------------------

def triage(distinct, args) -> None:
    os.makedirs(args.findings, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as handle:
        json.dump(distinct, handle)
    command = [sys.executable, __file__, "--triage", handle.name, "--findings", args.findings,
               "--shrink-trials", str(args.shrink_trials)]
    subprocess.run(command, env=worker_env())
    os.unlink(handle.name)


_TRIAGE_STATE = []


def trial(prelude: dict, program: Program, timeout: int = 20) -> dict:
    """Runs a program in a forked child; what became of it."""
    state = _TRIAGE_STATE[0] if _TRIAGE_STATE else None
    read_end, write_end = os.pipe()
    errors = tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.dup2(errors.fileno(), 2)
        if not sanitized():
            faulthandler.enable()
        faulthandler.dump_traceback_later(timeout, exit=True)
        prelude["_hooks"]["progress"] = lambda label: os.write(
            write_end, ("s " + label.replace("\n", " ") + "\n").encode("utf-8", "replace"))
        try:
            _, found = run_checked(prelude, program, "<hostile program>", state)
            if state is not None:  # what a worker does after each input
                prelude["_hooks"]["progress"]("teardown")
                state.restore()
            os.write(write_end, ("f " + json.dumps(found) + "\n").encode())
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    deadline = time.monotonic() + timeout + 15  # a child whose own watchdog hangs too
    stuck = False
    while True:
        ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            stuck = True
            os.kill(pid, signal.SIGKILL)
            break
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    output = b"".join(chunks).decode("utf-8", "replace")
    errors.seek(0)
    stderr = errors.read().decode("utf-8", "replace")
    errors.close()
    returncode = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    if stuck:
        returncode, stderr = 1, stderr + "\nTimeout (the child did not end, nor its watchdog)"
    found = [line[2:] for line in output.splitlines() if line.startswith("f ")]
    if returncode == 0 and found:
        details = json.loads(found[0])
        buckets = [finding_bucket(program.target, *finding) for finding in details]
        return {"buckets": buckets, "details": details, "crash": None}
    crash = crash_from_output(f"i 0 {program.target}\n" + output, returncode, stderr)
    return {"buckets": [crash["bucket"]], "details": [], "crash": crash}


def shrink(prelude, program: Program, bucket: str, budget: int):
    """The plainest program whose run still shows the finding of `bucket`: first every
    decision set to its plainest option where that keeps the finding, then every
    class, method, statement and misbehaviour removed that is not needed. Returns the
    programs kept along the way (the last is the smallest) and the trials made."""
    kept = [program]
    tried = {program.body}
    trials = 0

    def keeps(candidate):
        nonlocal trials
        if candidate.body in tried or trials >= budget:
            return False
        tried.add(candidate.body)
        trials += 1
        if bucket in trial(prelude, candidate)["buckets"]:
            kept.append(candidate)
            return True
        return False

    improved = True
    while improved and trials < budget:
        improved = False
        size = len(kept[-1].drawn) // 2
        while size >= 1 and trials < budget:  # whole tails first
            best = kept[-1]
            if not keeps(generate(0, 0, fixed=best.drawn[:len(best.drawn) - size])):
                size //= 2
            else:
                improved = True
        position = 0
        while position < len(kept[-1].drawn) and trials < budget:
            best = kept[-1]
            value = best.drawn[position]
            for smaller in sorted({0, value // 2}):
                if smaller < value:
                    fixed = list(best.drawn)
                    fixed[position] = smaller
                    if keeps(generate(0, 0, fixed=fixed)):
                        improved = True
                        break
            position += 1
    improved = True
    while improved and trials < budget:
        improved = False
        for body in simpler_bodies(kept[-1].body):
            best = kept[-1]
            if keeps(Program(best.name, body, best.drawn, best.tags)):
                improved = True
                break
    return kept, trials


def simpler_bodies(body: str):
    """The body with one piece less: a top-level statement, a method, the misbehaviour
    of a method, one statement of a misbehaviour, or the try around a mutation."""
    tree = ast.parse(body)

    def without(path):
        copy = ast.parse(body)
        *parents, (field, index) = path
        node = copy
        for parent_field, parent_index in parents:
            node = getattr(node, parent_field)[parent_index]
        statements = getattr(node, field)
        removed = statements.pop(index)
        if isinstance(removed, ast.Try) and len(path) > 1:
            statements[index:index] = removed.body  # the mutation without its try
        if not statements:
            statements.append(ast.Pass())
        return ast.unparse(copy) + "\n"

    paths = []
    for i, node in enumerate(tree.body):
        paths.append([("body", i)])
        if isinstance(node, ast.ClassDef):
            for j, method in enumerate(node.body):
                paths.append([("body", i), ("body", j)])
                if not isinstance(method, ast.FunctionDef):
                    continue
                for k, statement in enumerate(method.body):
                    if isinstance(statement, ast.If):
                        paths.append([("body", i), ("body", j), ("body", k)])
                        for m in range(len(statement.body) - 1):
                            paths.append([("body", i), ("body", j), ("body", k), ("body", m)])
    for node in tree.body:
        if (isinstance(node, ast.ClassDef) and len(node.bases) == 1
                and all(isinstance(item, ast.Pass) for item in node.body)):
            yield plain_class(body, node.name)
    for path in paths:
        yield without(path)


def plain_class(body: str, name: str) -> str:
    """The body with a hostile class that overrides nothing replaced by its base."""
    tree = ast.parse(body)
    base = next(node for node in tree.body if isinstance(node, ast.ClassDef)
                and node.name == name).bases[0]

    class Rename(ast.NodeTransformer):
        def visit_Name(self, node):
            return base if node.id == name else node

        def visit_Constant(self, node):  # the labels of the steps
            if isinstance(node.value, str):
                node.value = re.sub(rf"\b{name}\b", ast.unparse(base), node.value)
            return node

    tree.body = [node for node in tree.body
                 if not (isinstance(node, ast.ClassDef) and node.name == name)]
    return ast.unparse(Rename().visit(tree)) + "\n"


def shows(path: str, bucket: str) -> bool:
    """Whether the written reproducer, run on its own, shows the finding."""
    try:
        result = subprocess.run([sys.executable, path], capture_output=True, text=True,
                                errors="replace", timeout=120, env=worker_env())
    except subprocess.TimeoutExpired:
        return bucket.startswith("crash hang")
    if bucket.startswith("crash "):
        kind, place = bucket.split(" | ", 1)
        kind = kind[len("crash "):]
        found = crash_kind(result.returncode, result.stderr)
        if kind.startswith(("asan", "ubsan")):
            return found == kind and place in (library_frame(result.stderr), place)
        return result.returncode < 0 or found.startswith(("fatal", "asan", "ubsan"))
    return result.returncode == 3 and bucket in printed_buckets(result.stdout)


def printed_buckets(stdout: str) -> list:
    """The buckets of the findings a program printed (see report() in the prelude)."""
    buckets = []
    for line in stdout.splitlines():
        found = re.match(r"FINDING (\S+) in .*?: (.*)$", line)
        if not found:
            continue
        kind, detail = found.groups()
        swallowed = re.search(r"raised in (\w+)\(\); the step ended with (.*)$", detail)
        where, ended = swallowed.groups() if swallowed else ("", detail)
        buckets.append(finding_bucket("", kind, "", detail, where, ended))
    return buckets


def run_triage(path: str, directory: str, budget: int) -> None:
    os.makedirs(directory, exist_ok=True)
    with open(path) as handle:
        distinct = json.load(handle)
    prelude = load_prelude()
    native_functions()
    _TRIAGE_STATE.append(LibraryState())
    written = []
    for number, finding in enumerate(distinct, 1):
        seed, index = (int(number) for number in finding["input"].split(":"))
        program = generate(seed, index)
        bucket = finding["bucket"]
        outcome = trial(prelude, program)
        alone = bucket in outcome["buckets"]
        # a hang takes the whole timeout of every trial: it is written as it came
        shrinkable = alone and not bucket.startswith("crash hang")
        kept, trials = shrink(prelude, program, bucket, budget) if shrinkable else ([program], 0)
        slug = re.sub(r"[^a-z0-9]+", "-", bucket.split(" | ")[0].lower()).strip("-")
        name = os.path.join(directory, f"finding-{number:02d}-{slug}.py")
        detail = finding.get("detail") or finding.get("summary", "")
        standing = False
        for candidate in reversed(kept):  # the smallest that shows it when run on its own
            if outcome["crash"] is not None and alone:
                crash = trial(prelude, candidate)["crash"] or outcome["crash"]
                detail = crash["summary"]
            header = reproducer_header(finding, bucket, detail, trials, alone)
            with open(name, "w") as handle:
                handle.write(standalone(candidate, header, finding.get("step") == "teardown"))
            if shows(name, bucket):
                standing = True
                break
        written.append({"file": name, "bucket": bucket, "input": finding["input"],
                        "replayed_alone": alone, "shows_on_its_own": standing})
        print(f"REPRODUCER {name}\n  {bucket}\n  input {finding['input']}; replayed alone: "
              f"{'yes' if alone else 'no'}; shrunk in {trials} trials; the script shows it on "
              f"its own: {'yes' if standing else 'no'}", flush=True)
        for line in detail.splitlines()[:16]:
            print(f"    {line}")
    with open(os.path.join(directory, "index.json"), "w") as handle:
        json.dump(written, handle, indent=1)


def reproducer_header(finding, bucket, detail, trials, alone) -> str:
    how = (f"shrunk in {trials} trials" if alone and trials else
           "replayed alone, not shrunk" if alone else
           "not shrunk: it did not show when replayed alone, and may depend on the inputs "
           "that ran before it in its worker")
    text = (f"Hostile-object finding: {bucket}\n\nInput {finding['input']} of "
            f"bench/fuzz_hostile.py, {how}.\nRun it with the package importable; exit status "
            f"3 (a printed FINDING) or a crash is the finding.\n\n{detail}\n")
    return text.replace("\\", "\\\\").replace('"' * 3, "'" * 3)


# ---- command line ------------------------------------------------------------------------

def parse_input(text: str, seed: int):
    if ":" in text:
        first, second = text.split(":", 1)
        return int(first), int(second)
    return seed, int(text)


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_run_arguments(parser, runs=20000)
    parser.add_argument("--findings", default=os.path.join(tempfile.gettempdir(),
                                                           "hostile-findings"),
                        help="where reproducers of the findings are written")
    parser.add_argument("--no-triage", action="store_true",
                        help="report findings without replaying and shrinking them")
    parser.add_argument("--shrink-trials", type=int, default=300)
    parser.add_argument("--per-worker", type=int, default=PER_WORKER,
                        help="inputs per worker process (fewer spread a slow family wider)")
    parser.add_argument("--families", metavar="NAMES",
                        help="draw only from these families, comma-separated: classic (the "
                             "first eight), " + ", ".join(n for n, _, _ in NEW_FAMILIES))
    parser.add_argument("--show", metavar="SEED:INPUT", help="print the program of one input")
    parser.add_argument("--replay", metavar="SEED:INPUT",
                        help="run the program of one input in this process")
    parser.add_argument("--write", metavar="SEED:INPUT",
                        help="print one input as a stand-alone script")
    parser.add_argument("--triage", metavar="JSON", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.families:  # read by generate(), here and in the workers and triage
        os.environ["HOSTILE_FAMILIES"] = args.families
    if args.triage:
        run_triage(args.triage, args.findings, args.shrink_trials)
        return 0
    if args.show or args.write:
        seed, index = parse_input(args.show or args.write, args.seed)
        program = generate(seed, index)
        print(program.body if args.show else standalone(program, f"Input {seed}:{index}.\n"))
        return 0
    if args.replay:
        seed, index = parse_input(args.replay, args.seed)
        program = generate(seed, index)
        print(program.body)
        faulthandler.enable()
        prelude = load_prelude()
        prelude["_hooks"]["progress"] = lambda label: print(f"-- step {label}", flush=True)
        outcome, found = run_program(prelude, program, f"<hostile {seed}:{index}>")
        print(f"outcome: {outcome}")
        for finding in found:
            print("FINDING", finding)
        return 1 if found else 0
    return run_random(args)


if __name__ == "__main__":
    # a worker's refusals are findings of its inputs; the run as a whole fails on them
    sys.exit(main() if sys.argv[1:2] == ["--worker"] else loopback_guard.checked_main(main))
