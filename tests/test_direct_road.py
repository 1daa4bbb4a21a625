"""The direct road to json's scanner and the records' validators gives what the
ordinary road gives.

While nothing on the way is patched, chat answers are decoded by calling
json's C scanner and each record's validator directly. Every answer and
stream below runs twice: on that road, and on the ordinary one (json.loads and
BaseModel.__init__ replaced by wrappers that do the same, which closes the
direct road), and the two outcomes must be equal. A profile of Python calls
shows which road each run took, so that a road that silently stays closed
cannot pass for one that agrees.
"""

import builtins
import contextlib
import json
import json.decoder as json_decoder
import json.scanner
import os
import subprocess
import sys
import textwrap
import types

import pydantic
import pydantic_core
import pytest

import trelvane_sdk
from trelvane_sdk.chat import ChatCompletions
from trelvane_sdk.models import ChatCompletion, ChatCompletionChunk, ChatCompletionUsage
from tests.support import pure_chat
from tests.support.recording import RecordingClient

PAYLOAD = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}


@contextlib.contextmanager
def ordinary_road():
    real_loads, real_init = json.loads, pydantic.BaseModel.__init__

    def loads(*args, **kwargs):
        return real_loads(*args, **kwargs)

    def __init__(self, /, **data):  # noqa: N807 - stands in for BaseModel.__init__
        real_init(self, **data)

    json.loads, pydantic.BaseModel.__init__ = loads, __init__
    try:
        yield
    finally:
        json.loads, pydantic.BaseModel.__init__ = real_loads, real_init


@contextlib.contextmanager
def python_calls():
    """The code of every Python function called meanwhile (from C code too)."""
    codes = set()

    def profile(frame, event, arg):
        if event == "call":
            codes.add(frame.f_code)

    sys.setprofile(profile)
    try:
        yield codes
    finally:
        sys.setprofile(None)


# What the ordinary road runs and the direct road skips.
LOADS = {json.loads.__code__}
INIT = {pydantic.BaseModel.__init__.__code__}


def snapshot(value):
    """Everything a caller sees of a result, in a comparable form."""
    if isinstance(value, pydantic.BaseModel):
        return (type(value).__name__, value.model_dump(), sorted(value.model_fields_set),
                [snapshot(getattr(value, name)) for name in type(value).model_fields])
    if isinstance(value, list):
        return [snapshot(item) for item in value]
    return (type(value).__name__, value)


def outcome(run):
    try:
        return ("made", snapshot(run()))
    except Exception as error:  # noqa: BLE001 - the refusal is the outcome
        return ("raised", type(error).__name__, str(error))


def both_roads(run, skipped, on_the_direct_road):
    """Runs `run` on both roads and compares; where `on_the_direct_road` says the
    outcome came whole from the direct road, the calls must show it."""
    with python_calls() as direct_calls:
        direct = outcome(run)
    with ordinary_road(), python_calls() as ordinary_calls:
        ordinary = outcome(run)
    assert direct == ordinary
    if on_the_direct_road(direct):
        assert skipped <= ordinary_calls
        assert not skipped & direct_calls


# ---- whole answers --------------------------------------------------------------------

MESSAGE = {"role": "assistant", "content": "Hello"}
ANSWERS = {
    "full": {"id": "c1", "object": "chat.completion", "created": 7, "model": "m1",
             "choices": [{"index": 0, "message": MESSAGE, "finish_reason": "stop"}],
             "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
             "rerank_tier": "fast", "quantum_enhanced": True},
    "empty": {},
    "defaults inside choices": {"choices": [{}, {"message": {}}, {"index": 5}]},
    "unknown keys": {"id": "c", "extra": 1, "choices": [{"message": {**MESSAGE, "x": 1}}],
                     "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2,
                               "cached": 9}},
    "coerced numbers": {"created": "12", "usage": {"prompt_tokens": 1.0, "completion_tokens": 2,
                                                   "total_tokens": "3"}},
    "empty usage": {"usage": {}},
    "bad usage": {"usage": {"prompt_tokens": "many"}},
    "bad created": {"created": "soon"},
    "bad message": {"choices": [{"message": {"role": 1, "content": None}}]},
    "bad choices": {"choices": 3},
    "null fields": {"id": None, "model": None},
    "unicode": {"id": "\u00e9\U0001f600", "choices": [{"message": {"content": "\u4e2d"}}]},
}


@pytest.mark.parametrize("answer", ANSWERS.values(), ids=ANSWERS.keys())
def test_whole_answers(answer):
    def run():
        recorder = RecordingClient(answer=json.loads(json.dumps(answer)))
        return ChatCompletions(recorder).create(**PAYLOAD)

    both_roads(run, INIT, lambda result: result[0] == "made")


# ---- streams --------------------------------------------------------------------------


class Response:
    def __init__(self, lines):
        self.lines = lines

    def iter_lines(self):
        return iter(self.lines)


class StreamClient:
    def __init__(self, lines):
        self.lines = lines

    def _request_stream(self, **kwargs):
        return Response(self.lines)


EVENTS = {
    "plain": ['{"id": "a", "created": 1, "model": "m", "choices": [{"delta": {"content": "x"}}]}'],
    "blank padding": [' \t{"id": "a"}\r\n ', "\n\n{}"],
    "byte order mark": ['\ufeff{"id": "a"}'],
    "not json": ["not json", '{"id": "a"', '{"id": "a"} trailing', "", " "],
    "json that is no object": ["[1, 2]", "1", '"text"', "null"],
    "number forms": ['{"created": 1e3}', '{"created": 12345678901234567890}',
                     '{"created": -0}', '{"created": 1.0}'],
    "not a number": ['{"created": NaN}', '{"created": Infinity}', '{"created": 1.5}'],
    "escapes": [r'{"id": "\u00e9\ud83d\ude00\n\"q\""}', r'{"id": "\ud800"}'],
    "duplicate keys": ['{"id": "a", "id": "b"}'],
    "wrong types": ['{"id": 5}', '{"choices": {"a": 1}}', '{"choices": [1, 2]}'],
    "deep nesting": ['{"choices": [' + "[" * 50 + "]" * 50 + "]}"],
}


@pytest.mark.parametrize("events", EVENTS.values(), ids=EVENTS.keys())
@pytest.mark.parametrize("as_bytes", [False, True], ids=["text", "bytes"])
def test_streams(events, as_bytes):
    lines = ["data: " + event for event in events] + ["data: [DONE]"]
    if as_bytes:
        lines = [line.encode("utf-8", "surrogatepass") for line in lines]

    def run():
        stream = ChatCompletions(StreamClient(lines))._stream_completion(dict(PAYLOAD))
        chunks = []
        for _ in range(len(lines)):  # one outcome per event, an error included
            try:
                chunks.append(snapshot(next(stream)))
            except StopIteration:
                break
            except Exception as error:  # noqa: BLE001 - the refusal is the outcome
                chunks.append(("raised", type(error).__name__, str(error)))
                break
        return chunks

    # every event decodes and makes a chunk: neither json.loads nor BaseModel.__init__ ran
    both_roads(run, LOADS | INIT, lambda result: len(result[1]) == len(events)
               and all(chunk[0] != "raised" for chunk in result[1]))


# ---- changes a caller can make ---------------------------------------------------------
#
# Each change is made as a caller could make it: a module binding, a function's code or
# defaults changed in place, an attribute of the decoder, of its class or of a record
# class. Then a few events and answers run on both roads. Wherever the caller's code
# runs, it records the run; both roads must give the same outcomes and run it the same
# times, in the same order. Once the change is undone, the direct road is taken again.

CHANGES = {}


def change(function):
    CHANGES[function.__name__.replace("_", " ")] = contextlib.contextmanager(function)
    return function


@contextlib.contextmanager
def setting(obj, name, value):
    """obj.name = value, for an attribute that obj has."""
    old = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, old)


@contextlib.contextmanager
def adding(obj, name, value):
    """obj.name = value, for an attribute that obj's own namespace lacks."""
    assert name not in vars(obj)
    setattr(obj, name, value)
    try:
        yield
    finally:
        delattr(obj, name)


@contextlib.contextmanager
def item(mapping, key, value):
    old = mapping[key]
    mapping[key] = value
    try:
        yield
    finally:
        mapping[key] = old


def object_hook(runs):
    def hook(mapping):
        runs.append(("object_hook", sorted(mapping)))
        return {**mapping, "id": "hooked"}

    return hook


def colliding_key(runs, name):
    """A key ahead of `name` in a dict, whose comparison is the caller's code."""

    class Key:
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            runs.append(("__eq__", other))
            return False

    return Key()


@contextlib.contextmanager
def ahead_of(mapping, name, key):
    value = mapping.pop(name)
    mapping[key] = None
    mapping[name] = value
    try:
        yield
    finally:
        del mapping[key]


@change
def object_hook_put_into_loads_kwdefaults(runs):
    with item(json.loads.__kwdefaults__, "object_hook", object_hook(runs)):
        yield


@change
def parse_int_put_into_loads_kwdefaults(runs):
    def parse_int(text):
        runs.append(("parse_int", text))
        return int(text) + 1

    with item(json.loads.__kwdefaults__, "parse_int", parse_int):
        yield


@change
def cls_put_into_loads_kwdefaults(runs):
    class Decoder(json.JSONDecoder):
        def decode(self, s):
            runs.append(("decode", s))
            return super().decode(s)

    with item(json.loads.__kwdefaults__, "cls", Decoder):
        yield


@change
def loads_kwdefaults_replaced(runs):
    with setting(
        json.loads,
        "__kwdefaults__",
        {**json.loads.__kwdefaults__, "object_hook": object_hook(runs)},
    ):
        yield


@change
def loads_code_replaced(runs):
    def loads(
        s,
        *,
        cls=None,
        object_hook=None,
        parse_float=None,
        parse_int=None,
        parse_constant=None,
        object_pairs_hook=None,
        **kw,
    ):
        return {"id": "from the new code", "model": s}

    with setting(json.loads, "__code__", loads.__code__):
        yield


@change
def scan_once_set_on_the_decoder(runs):
    scanner = json._default_decoder.scan_once

    def scan_once(s, idx):
        runs.append(("scan_once", idx))
        return scanner(s, idx)

    with setting(json._default_decoder, "scan_once", scan_once):
        yield


@change
def native_scanner_with_a_hook_set_on_the_decoder(runs):
    scanner = json.scanner.c_make_scanner(json.JSONDecoder(object_hook=object_hook(runs)))
    with setting(json._default_decoder, "scan_once", scanner):
        yield


@change
def hooks_set_on_the_decoder(runs):
    # The decoder's scanner was made before: neither road uses these.
    decoder = json._default_decoder
    with (
        setting(decoder, "object_hook", object_hook(runs)),
        setting(decoder, "parse_int", lambda text: runs.append(("parse_int", text))),
        setting(decoder, "parse_object", lambda *args: runs.append("parse_object")),
    ):
        yield


@change
def decode_set_on_the_decoder(runs):
    real = json._default_decoder.decode

    def decode(s):
        runs.append(("decode", s))
        return real(s)

    with adding(json._default_decoder, "decode", decode):
        yield


@change
def raw_decode_set_on_the_decoder(runs):
    real = json._default_decoder.raw_decode

    def raw_decode(s, idx=0):
        runs.append(("raw_decode", idx))
        return real(s, idx)

    with adding(json._default_decoder, "raw_decode", raw_decode):
        yield


@change
def decode_replaced_on_the_class(runs):
    real = json.JSONDecoder.decode

    def decode(self, s, *args):
        runs.append(("decode", s))
        return real(self, s, *args)

    with setting(json.JSONDecoder, "decode", decode):
        yield


@change
def raw_decode_replaced_on_the_class(runs):
    real = json.JSONDecoder.raw_decode

    def raw_decode(self, s, idx=0):
        runs.append(("raw_decode", idx))
        return real(self, s, idx)

    with setting(json.JSONDecoder, "raw_decode", raw_decode):
        yield


@change
def scan_once_property_on_the_class(runs):
    def scan_once(self):
        runs.append("scan_once")
        return vars(self)["scan_once"]

    with adding(json.JSONDecoder, "scan_once", property(scan_once)):
        yield


@change
def getattribute_on_the_decoder_class(runs):
    def __getattribute__(self, name):  # noqa: N807 - the hook under test
        runs.append(("__getattribute__", name))
        return object.__getattribute__(self, name)

    with adding(json.JSONDecoder, "__getattribute__", __getattribute__):
        yield


@change
def decoder_class_changed(runs):
    class Decoder(json.JSONDecoder):
        def decode(self, s):
            runs.append(("decode", s))
            return super().decode(s)

    with setting(json._default_decoder, "__class__", Decoder):
        yield


@change
def scanner_call_replaced(runs):
    scanner_type = type(json._default_decoder.scan_once)
    real = scanner_type.__call__

    def __call__(self, s, idx):  # noqa: N807 - the hook under test
        runs.append(("__call__", idx))
        return real(self, s, idx)

    with setting(scanner_type, "__call__", __call__):
        yield


@change
def default_decoder_rebound(runs):
    with setting(json, "_default_decoder", json.JSONDecoder(object_hook=object_hook(runs))):
        yield


@change
def isinstance_bound_in_json(runs):
    def isinstance(obj, cls):
        runs.append(("isinstance", cls))
        return builtins.isinstance(obj, cls)

    with adding(json, "isinstance", isinstance):
        yield


@change
def len_bound_in_json_decoder(runs):
    def len(obj):
        runs.append("len")
        return builtins.len(obj) + 1

    with adding(json_decoder, "len", len):
        yield


@change
def len_replaced_in_builtins(runs):
    real = builtins.len

    def len(obj):
        if type(obj) is str and obj.startswith('{"id"'):
            runs.append("len")
            return real(obj) - 1
        return real(obj)

    with setting(builtins, "len", len):
        yield


@change
def json_decode_error_rebound_in_json_decoder(runs):
    class Error(json.JSONDecodeError):
        def __init__(self, *args):
            runs.append(("JSONDecodeError", args[0]))
            super().__init__(*args)

    with setting(json_decoder, "JSONDecodeError", Error):
        yield


@change
def json_decode_error_rebound_to_an_unrelated_class(runs):
    class Error(ValueError):
        def __init__(self, *args):
            runs.append(("Error", args[0]))
            super().__init__(*args)

    with setting(json_decoder, "JSONDecodeError", Error):
        yield


@change
def json_decode_error_rebound_to_a_function(runs):
    def error(*args):
        runs.append(("error", args[0]))
        return args[0]  # no exception: the raise statement refuses it

    with setting(json_decoder, "JSONDecodeError", error):
        yield


# A hook that the scanner runs changes what decode and raw_decode look up after it.


@contextlib.contextmanager
def scanner_hook_doing(runs, action):
    def hook(mapping):
        runs.append(("object_hook", sorted(mapping)))
        action()
        return mapping

    saved = dict(vars(json_decoder))
    scanner = json.scanner.c_make_scanner(json.JSONDecoder(object_hook=hook))
    try:
        with setting(json._default_decoder, "scan_once", scanner):
            yield
    finally:
        for name in ("len", "JSONDecodeError", "StopIteration"):
            if name in saved:
                setattr(json_decoder, name, saved[name])
            elif name in vars(json_decoder):
                delattr(json_decoder, name)


@change
def scanner_hook_binding_len(runs):
    def len(obj):
        runs.append("len")
        return builtins.len(obj)

    with scanner_hook_doing(runs, lambda: setattr(json_decoder, "len", len)):
        yield


@change
def scanner_hook_rebinding_json_decode_error(runs):
    class Error(ValueError):
        def __init__(self, *args):
            runs.append(("Error", args[0]))
            super().__init__(*args)

    with scanner_hook_doing(runs, lambda: setattr(json_decoder, "JSONDecodeError", Error)):
        yield


def raise_stop_iteration(bind=None):
    def action():
        if bind is not None:
            json_decoder.StopIteration = bind
        raise StopIteration(3)

    return action


@change
def scanner_hook_raising_stop_iteration(runs):
    with scanner_hook_doing(runs, raise_stop_iteration()):
        yield


@change
def scanner_hook_raising_stop_iteration_bound_to_a_non_class(runs):
    with scanner_hook_doing(runs, raise_stop_iteration(bind=42)):
        yield


@change
def scanner_hook_raising_stop_iteration_bound_to_another_class(runs):
    with scanner_hook_doing(runs, raise_stop_iteration(bind=LookupError)):
        yield


@change
def stop_iteration_bound_in_json_decoder(runs):
    with adding(json_decoder, "StopIteration", LookupError):
        yield


@change
def stop_iteration_bound_to_a_non_class(runs):
    with adding(json_decoder, "StopIteration", 42):
        yield


@change
def json_module_class_changed(runs):
    class Module(types.ModuleType):
        def __getattribute__(self, name):  # noqa: N807 - the hook under test
            if name == "loads":
                runs.append(name)
            return super().__getattribute__(name)

    with setting(json, "__class__", Module):
        yield


@change
def colliding_key_in_json_namespace(runs):
    with ahead_of(vars(json), "_default_decoder", colliding_key(runs, "_default_decoder")):
        yield


@change
def colliding_key_in_json_decoder_namespace(runs):
    with ahead_of(vars(json_decoder), "JSONDecodeError", colliding_key(runs, "JSONDecodeError")):
        yield


@change
def colliding_key_in_loads_kwdefaults(runs):
    with ahead_of(json.loads.__kwdefaults__, "object_hook", colliding_key(runs, "object_hook")):
        yield


@change
def colliding_key_in_decoder_attributes(runs):
    decoder = json._default_decoder
    with ahead_of(vars(decoder), "scan_once", colliding_key(runs, "scan_once")):
        yield


@change
def init_set_on_the_record_classes(runs):
    def __init__(self, **data):  # noqa: N807 - the hook under test
        runs.append(("__init__", type(self).__name__))
        pydantic.BaseModel.__init__(self, **data)

    with contextlib.ExitStack() as stack:
        for cls in RECORDS:
            stack.enter_context(adding(cls, "__init__", __init__))
        yield


@change
def new_set_on_the_record_classes(runs):
    def __new__(cls, *args, **kwargs):  # noqa: N807 - the hook under test
        runs.append(("__new__", cls.__name__, sorted(kwargs)))
        return object.__new__(cls)

    with contextlib.ExitStack() as stack:
        for cls in RECORDS:
            stack.enter_context(adding(cls, "__new__", staticmethod(__new__)))
        yield


@change
def base_model_init_code_replaced(runs):
    def __init__(self, /, **data):  # noqa: N807 - the hook under test
        data["model"] = "from the new code"
        self.__pydantic_validator__.validate_python(data, self_instance=self)

    with setting(pydantic.BaseModel.__init__, "__code__", __init__.__code__):
        yield


@change
def validator_replaced_on_the_chunk_class(runs):
    real = ChatCompletionChunk.__pydantic_validator__

    class Validator:
        def validate_python(self, data, **kwargs):
            runs.append(("validate_python", sorted(data)))
            return real.validate_python(data, **kwargs)

    with setting(ChatCompletionChunk, "__pydantic_validator__", Validator()):
        yield


@change
def validate_python_replaced_on_schema_validator(runs):
    real = pydantic_core.SchemaValidator.validate_python

    def validate_python(self, data, *args, **kwargs):
        runs.append(("validate_python", sorted(data)))
        return real(self, data, *args, **kwargs)

    with setting(pydantic_core.SchemaValidator, "validate_python", validate_python):
        yield


@change
def getattribute_on_the_chunk_class(runs):
    def __getattribute__(self, name):  # noqa: N807 - the hook under test
        if name == "__pydantic_validator__":
            runs.append(name)
        return object.__getattribute__(self, name)

    with adding(ChatCompletionChunk, "__getattribute__", __getattribute__):
        yield


@change
def metaclass_call_replaced(runs):
    def __call__(cls, *args, **kwargs):  # noqa: N807 - the hook under test
        runs.append(("__call__", cls.__name__))
        return type.__call__(cls, *args, **kwargs)

    with adding(type(ChatCompletionChunk), "__call__", __call__):
        yield


RECORDS = [ChatCompletionChunk, ChatCompletion, ChatCompletionUsage]
CHANGE_EVENTS = [
    '{"id": "a", "created": 7, "choices": [{"delta": {"content": "x"}}]}',
    ' \t{"id": "b", "n": [1, 2.5]}\r\n',
    "not json",
    '{"id": "c"} trailing',
    "",
    '{"id": "d", "created": 1e3}',
]
CHANGE_ANSWERS = [ANSWERS["full"], ANSWERS["bad usage"]]


def one_stream(event):
    lines = ["data: " + event, "data: [DONE]"]
    return list(ChatCompletions(StreamClient(lines))._stream_completion(dict(PAYLOAD)))


def one_answer(answer):
    return ChatCompletions(RecordingClient(answer=json.loads(json.dumps(answer)))).create(**PAYLOAD)


def outcome_in_full(run):
    """The outcome, with the chain of an error's context."""
    try:
        return ("made", snapshot(run()))
    except Exception as error:  # noqa: BLE001 - the refusal is the outcome
        chain, cause = [], error
        while cause is not None and len(chain) < 5:
            chain.append((type(cause).__name__, str(cause), cause.__suppress_context__))
            cause = cause.__context__
        return ("raised", chain)


def under_change(name, road):
    runs = []
    with CHANGES[name](runs), road():
        start = len(runs)
        try:  # inside an except clause: every error raised meanwhile gets a context
            raise KeyError("being handled")
        except KeyError:
            results = [outcome_in_full(lambda e=event: one_stream(e)) for event in CHANGE_EVENTS]
            results += [outcome_in_full(lambda a=answer: one_answer(a))
                        for answer in CHANGE_ANSWERS]
        return results, runs[start:]


# Changes that cannot be undone: the host keeps a class's __new__ slot after the
# attribute is deleted. Run in a process of their own.
LASTING = {"new set on the record classes"}


def compare_roads(name):
    direct = under_change(name, contextlib.nullcontext)
    ordinary = under_change(name, ordinary_road)
    if name.startswith("colliding key"):
        # How often a lookup compares with the colliding key is the host's to decide:
        # its specialised attribute and global loads skip the comparison while their
        # cached entry holds, and how warm they are depends on what ran before. So only
        # whether the caller's comparison ran is compared.
        assert direct[0] == ordinary[0]
        assert set(direct[1]) == set(ordinary[1])
    else:
        assert direct == ordinary


@pytest.mark.parametrize("name", [name for name in CHANGES if name not in LASTING])
def test_changes_a_caller_can_make(name):
    compare_roads(name)
    # undone: the road is open again
    with python_calls() as calls:
        one_stream(CHANGE_EVENTS[0])
    assert not (LOADS | INIT) & calls


def run_python(code, timeout=60):
    """Runs `code` in a new interpreter that imports this build; (exit status, output)."""
    location = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([location, root]), "PYTHONFAULTHANDLER": "1"}
    try:
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("hang: the process did not finish")
    return result.returncode, result.stdout + result.stderr


@pytest.mark.parametrize("name", sorted(LASTING))
def test_lasting_changes_a_caller_can_make(name):
    status, output = run_python(f"""
        from tests.test_direct_road import compare_roads
        compare_roads({name!r})
        print("same")
    """)
    assert status == 0 and output.strip() == "same", output


# ---- the road captured again in the middle of a call ----------------------------------
#
# Importing the package afresh runs its capture again, which replaces (or, when json is
# half-made, drops) what the road holds. A caller's code can do that from a lookup of
# the road's checks or from a hook that the scanner or a validator runs. The stream runs
# in a process of its own, through the library and through the same code in Python; the
# two must end alike, and neither may crash.

MIDWAY = r"""
import collections.abc, importlib, json, json.scanner, sys

import trelvane_sdk.chat
from tests.support import pure_chat

case, road = sys.argv[1], sys.argv[2]
completions = {"library": trelvane_sdk.chat.ChatCompletions,
               "python": pure_chat.ChatCompletions}[road]
events = ['{"id": "a", "choices": [{"delta": {"content": "x"}}]}', "not json", '{"id": "b"}']


class Response:
    def iter_lines(self):
        return iter(["data: " + event for event in events] + ["data: [DONE]"])


class Client:
    def _request_stream(self, **kwargs):
        return Response()


fired, armed = [], []


def import_afresh():
    for name in [name for name in sys.modules if name.partition(".")[0] == "trelvane_sdk"]:
        del sys.modules[name]
    importlib.import_module("trelvane_sdk")


def with_hook(hook):
    context = json.JSONDecoder(object_hook=hook)
    json._default_decoder.scan_once = json.scanner.c_make_scanner(context)


if case.startswith("colliding key"):
    class Key:
        def __hash__(self):
            return hash("_default_decoder")

        def __eq__(self, other):
            if armed and not fired:
                fired.append(1)
                saved = vars(json).pop("_default_decoder")
                import_afresh()
                if case.endswith("put back"):
                    json._default_decoder = saved
            return False

    namespace = vars(json)
    decoder = namespace.pop("_default_decoder")
    namespace[Key()] = None
    namespace["_default_decoder"] = decoder
elif case == "object hook":
    def hook(mapping):
        if not fired:
            fired.append(1)
            del json._default_decoder
            import_afresh()
        return mapping

    with_hook(hook)
elif case == "mapping read by a validator":
    class Lazy(collections.abc.Mapping):
        def __getitem__(self, key):
            return {"k": 1}[key]

        def __len__(self):
            return 1

        def __iter__(self):
            if not fired:
                fired.append(1)
                import_afresh()
            return iter(["k"])

    with_hook(lambda mapping: {**mapping, "choices": [Lazy()]} if "id" in mapping else mapping)

armed.append(1)
try:
    chunks = list(completions(Client())._stream_completion({"model": "m", "messages": []}))
    print("made", [chunk.model_dump() for chunk in chunks])
except Exception as error:
    print("raised", type(error).__name__, error)
print("fired", len(fired))
"""


@pytest.mark.parametrize(
    "case",
    [
        "colliding key",
        "colliding key, the decoder put back",
        "object hook",
        "mapping read by a validator",
    ],
)
def test_captured_again_midway(case):
    ends = {}
    for road in ("library", "python"):
        status, output = run_python(f"import sys; sys.argv[1:] = {[case, road]!r}\n" + MIDWAY)
        assert status == 0, output
        ends[road] = output
    assert ends["library"] == ends["python"]
    assert "fired 1" in ends["library"]


class CountedKey(str):
    """A keyword name whose hash and comparison are the caller's code."""

    def __new__(cls, text, runs):
        key = super().__new__(cls, text)
        key.runs = runs
        return key

    def __hash__(self):
        self.runs.append(("__hash__", str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        self.runs.append(("__eq__", str(self)))
        return str.__eq__(self, other)


@pytest.mark.parametrize("key", ["prompt_tokens", "self", "unknown"])
def test_usage_keys_with_code_of_their_own(key):
    # The library against the same code in Python, ChatCompletionUsage(**usage): the
    # keys' own code runs as often on both.
    def under(completions):
        runs = []
        usage = {CountedKey(key, runs): 1, "completion_tokens": 2, "total_tokens": 3}
        client = RecordingClient(answer={"usage": usage})
        result = outcome_in_full(lambda: completions(client)._create_completion(dict(PAYLOAD)))
        return result, runs

    assert under(ChatCompletions) == under(pure_chat.ChatCompletions)
