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

import contextlib
import json
import sys

import pydantic
import pytest

from trelvane_sdk.chat import ChatCompletions
from tests.support.recording import RecordingClient

PAYLOAD = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}


@contextlib.contextmanager
def ordinary_road():
    real_loads, real_init = json.loads, pydantic.BaseModel.__init__

    def loads(*args, **kwargs):
        return real_loads(*args, **kwargs)

    def __init__(self, **data):  # noqa: N807 - stands in for BaseModel.__init__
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
