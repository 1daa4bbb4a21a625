"""Streamed chat completions: the lazy sequence and the event stream it reads."""

import collections.abc
import gc
import json
import re
import threading
import time
import types
import warnings
import weakref
from unittest import mock

import pydantic
import pytest
import requests
import trelvane_sdk.chat
from trelvane_sdk.chat import ChatCompletions
from trelvane_sdk.models import ChatCompletionChunk

from tests.support.chat_routes import event_line, event_stream
from tests.support.service import Response, closed_port_url
from tests.support import pure_chat
from trelvane_sdk import AuthenticationError, TrelvaneClient

PATH = "/v1/chat/completions"
USER = {"role": "user", "content": "hi"}
PAYLOAD = {"model": "m", "messages": [USER], "stream": True}


def open_stream(client, **kwargs):
    return client.chat.completions.create("m", [USER], stream=True, **kwargs)


def outcome(sequence, limit=20):
    """What a consumer sees: chunk ids, then the exception type that ended it (if any)."""
    seen = []
    for _ in range(limit):
        try:
            seen.append(next(sequence).id)
        except StopIteration:
            return seen
        except Exception as error:  # noqa: BLE001 - the outcome is the exception's type
            seen.append(type(error))
    raise AssertionError(f"the sequence did not end: {seen}")


# ---- a line reader without HTTP -------------------------------------------------------


class Lines:
    """A line reader that records how many lines were taken from it."""

    def __init__(self, lines):
        self._lines = iter(lines)
        self.taken = 0

    def __iter__(self):
        return self

    def __next__(self):
        line = next(self._lines)
        self.taken += 1
        return line


class FakeResponse:
    def __init__(self, lines):
        self.reader = Lines(lines)
        self.iter_lines_calls = []

    def iter_lines(self, *args, **kwargs):
        self.iter_lines_calls.append((args, kwargs))
        return self.reader


class LineClient:
    """A client whose streamed request answers with the given lines, recording the call.
    It keeps no reference to the response it hands out."""

    def __init__(self, lines):
        self.lines = lines
        self.calls = []
        self.responses = []

    def _request_stream(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        response = FakeResponse(self.lines)
        self.responses.append(weakref.ref(response))
        self.last_reader = response.reader
        return response


def reference_stream(completions, payload):
    """The plain-Python generator doing the same job over the same client, for comparing
    manners."""
    client = getattr(completions, "_client", None)
    return pure_chat.ChatCompletions(client)._stream_completion(payload)


def both(lines):
    """A library sequence and a reference generator over the same lines."""
    native = ChatCompletions(LineClient(lines))._stream_completion(dict(PAYLOAD))
    python = reference_stream(ChatCompletions(LineClient(lines)), dict(PAYLOAD))
    return native, python


# ---- the event stream, as a table ---------------------------------------------------------

EDGE_LIST = [
    'data: {"id": "one", "choices": [{"delta": {"content": "a"}}]}',
    "",
    "event: message",
    ": a comment",
    'data:{"id": "no-blank"}',
    "data: not json",
    'data: {"id": "two"}',
    "data:  [DONE]  ",
    'data: {"id": "three"}',
]

STREAM_CASES = {
    # name: (lines, what the consumer sees, lines taken from the reader or None)
    "edge list": (EDGE_LIST, ["one", "two"], 8),
    "lower-case marker is no marker": (["data: [done]", 'data: {"id": "a"}'], ["a"], None),
    "empty data": (["data: ", "data:", 'data: {"id": "a"}'], ["a"], None),
    "marker with more text": (["data: [DONE] now", 'data: {"id": "a"}'], ["a"], None),
    "marker with unicode blanks": (["data: \u3000[DONE]\u2003", 'data: {"id": "a"}'], [], 1),
    "prefix is case-sensitive": (['Data: {"id": "x"}', 'data: {"id": "a"}'], ["a"], None),
    "no marker at the end": (['data: {"id": "a"}', 'data: {"id": "b"}'], ["a", "b"], 2),
    "marker first": (["data: [DONE]", 'data: {"id": "a"}'], [], 1),
    "nothing at all": ([], [], 0),
    "json untrimmed": (['data:   {"id": "a"}  ', 'data: {"id": "b"} {"id": "c"}'], ["a"], None),
    "absent keys": (["data: {}"], [""], None),
    "null event": (['data: {"id": "a"}', "data: null", 'data: {"id": "b"}'],
                   ["a", AttributeError], 2),
    "array event": (["data: [1, 2]", 'data: {"id": "b"}'], [AttributeError], 1),
    "number event": (["data: 5"], [AttributeError], 1),
    "text event": (['data: "x"'], [AttributeError], 1),
    "record rejects the event": (['data: {"id": null}', 'data: {"id": "b"}'],
                                 [pydantic.ValidationError], 1),
    "choice not a mapping": (['data: {"choices": [1]}'], [pydantic.ValidationError], 1),
    "nesting too deep": (["data: " + "[" * 100_000], [RecursionError], 1),
}

BYTES_ONLY_CASES = {
    "invalid utf-8 in an event": ([b'data: {"id": "a"}', b'data: {"id": "\xff"}', b"data: {}"],
                                  ["a", UnicodeDecodeError], 2),
    "invalid utf-8 in a comment": ([b": \xfe", b"data: {}"], [UnicodeDecodeError], 1),
}


def _as_bytes(lines):
    return [line if isinstance(line, bytes) else line.encode("utf-8") for line in lines]


def _as_text(lines):
    return [line.decode("utf-8") if isinstance(line, bytes) else line for line in lines]


def _table():
    for name, (lines, expected, taken) in STREAM_CASES.items():
        for source in ("server", "bytes", "text"):
            yield pytest.param(source, lines, expected, taken, id=f"{name} [{source}]")
    for name, (lines, expected, taken) in BYTES_ONLY_CASES.items():
        for source in ("server", "bytes"):
            yield pytest.param(source, lines, expected, taken, id=f"{name} [{source}]")


@pytest.mark.parametrize("source, lines, expected, taken", list(_table()))
def test_event_stream(request, source, lines, expected, taken):
    if source == "server":
        service, client = request.getfixturevalue("service"), request.getfixturevalue("client")
        body = [line + b"\n" for line in _as_bytes(lines)]
        service.answer("POST", PATH, Response(headers={"Content-Type": "text/event-stream"},
                                              chunks=body))
        sequence = open_stream(client)
    else:
        fake = LineClient(_as_bytes(lines) if source == "bytes" else _as_text(lines))
        sequence = ChatCompletions(fake)._stream_completion(dict(PAYLOAD))
    assert outcome(sequence) == expected
    # finished for good
    with pytest.raises(StopIteration):
        next(sequence)
    if source != "server":
        assert fake.responses[0]() is None, "the finished sequence still holds the response"
        if taken is not None:
            assert fake.last_reader.taken == taken
        assert python_outcome(fake.lines) == expected


def python_outcome(lines):
    return outcome(reference_stream(ChatCompletions(LineClient(lines)), dict(PAYLOAD)))


def test_chunk_fields_and_fallbacks(client, service):
    choice = {"index": 0, "delta": {"content": "Hi"}, "logprobs": None, "extra": [1]}
    service.answer("POST", PATH, event_stream([
        {"id": "c", "object": "custom", "created": 5, "model": "served", "choices": [choice],
         "unknown": True},
        {"created": 7},
    ]))
    first, second = list(open_stream(client))
    assert type(first) is ChatCompletionChunk
    assert first.model_dump() == {"id": "c", "object": "custom", "created": 5, "model": "served",
                                  "choices": [choice]}
    assert second.model_dump() == {"id": "", "object": "chat.completion.chunk", "created": 7,
                                   "model": "", "choices": []}


def test_route_streams_the_reply_token_by_token(client, service):
    chunks = list(open_stream(client))
    text = "".join(chunk.choices[0]["delta"].get("content", "") for chunk in chunks)
    assert text == "Hello from the Trelvane stand-in! You said: hi"
    assert chunks[-1].choices[0]["finish_reason"] == "stop"
    assert {chunk.model for chunk in chunks} == {"m"}


# ---- laziness and timing ---------------------------------------------------------------


def test_nothing_is_sent_until_the_first_element(client, service):
    message = {"role": "user", "content": "before"}
    sequence = client.chat.completions.create("m", [message], stream=True, seed=1)
    time.sleep(0.05)
    assert service.requests == []
    message["content"] = "after"  # the payload is shared until the request goes out
    first = next(sequence)
    assert len(service.requests) == 1
    request = service.last
    assert (request.method, request.path) == ("POST", PATH)
    assert request.json() == {"model": "m", "messages": [{"role": "user", "content": "after"}],
                              "temperature": 0.7, "stream": True, "n": 1, "seed": 1}
    assert first.choices[0]["delta"] == {"role": "assistant"}
    sequence.close()


def test_a_dropped_sequence_sends_nothing(client, service):
    sequence = open_stream(client)
    probe = weakref.ref(sequence)
    del sequence
    gc.collect()
    assert probe() is None
    time.sleep(0.05)
    assert service.requests == []


def test_stream_request_is_made_with_keywords_and_the_payload_itself():
    fake = LineClient([b'data: {"id": "a"}'])
    payload = dict(PAYLOAD)
    sequence = ChatCompletions(fake)._stream_completion(payload)
    assert fake.calls == []
    assert next(sequence).id == "a"
    [(args, kwargs)] = fake.calls
    assert args == ()
    assert list(kwargs) == ["method", "path", "json"]
    assert (kwargs["method"], kwargs["path"]) == ("POST", PATH)
    assert kwargs["json"] is payload


class Gate:
    """A scripted stream that stops after its first event until the test opens it."""

    def __init__(self, events=3):
        self.opened = threading.Event()
        self.rest_sent = threading.Event()
        self.events = events

    def chunks(self):
        yield event_line({"id": "e0"})
        self.opened.wait(10)
        for index in range(1, self.events):
            yield event_line({"id": f"e{index}"})
        yield b"data: [DONE]\n\n"
        self.rest_sent.set()

    def response(self):
        return Response(headers={"Content-Type": "text/event-stream"}, chunks=self.chunks())


def test_first_chunk_arrives_before_the_server_sends_the_rest(client, service):
    gate = Gate()
    service.answer("POST", PATH, gate.response())
    sequence = open_stream(client)
    assert next(sequence).id == "e0"
    assert not gate.opened.is_set() and not gate.rest_sent.is_set()
    gate.opened.set()
    assert [chunk.id for chunk in sequence] == ["e1", "e2"]


def test_reentry_from_another_thread_is_refused(client, service):
    gate = Gate()
    service.answer("POST", PATH, gate.response())
    sequence = open_stream(client)
    assert next(sequence).id == "e0"
    got = []
    reader = threading.Thread(target=lambda: got.append(next(sequence).id))
    reader.start()
    deadline = time.monotonic() + 5
    while not sequence.gi_running and time.monotonic() < deadline:
        time.sleep(0.005)
    assert sequence.gi_running
    for attempt in (lambda: next(sequence), lambda: sequence.send(None), sequence.close,
                    lambda: sequence.throw(KeyError)):
        with pytest.raises(ValueError, match="^generator already executing$"):
            attempt()
    gate.opened.set()
    reader.join(10)
    assert got == ["e1"]
    assert not sequence.gi_running
    assert [chunk.id for chunk in sequence] == ["e2"]


def test_reentry_from_the_line_reader_is_refused_like_a_generator():
    class Reentrant(LineClient):
        def _request_stream(self, **kwargs):
            response = FakeResponse([b'data: {"id": "a"}', b'data: {"id": "b"}'])
            reader = response.reader
            outer = self

            class Calling:
                def __iter__(self):
                    return self

                def __next__(self):
                    if reader.taken == 1:
                        next(outer.sequence)
                    return next(reader)

            response.iter_lines = Calling
            return response

    seen = []
    for make in ("native", "python"):
        fake = Reentrant([])
        completions = ChatCompletions(fake)
        fake.sequence = (completions._stream_completion(dict(PAYLOAD)) if make == "native"
                         else reference_stream(completions, dict(PAYLOAD)))
        first = next(fake.sequence).id
        with pytest.raises(ValueError) as caught:
            next(fake.sequence)
        seen.append((first, str(caught.value), outcome(fake.sequence)))
    assert seen[0] == seen[1] == ("a", "generator already executing", [])


# ---- failures at the first element ------------------------------------------------------


def test_authentication_error_at_the_first_element(client, service):
    service.answer("POST", PATH, Response.json({"detail": "bad key"}, status=401))
    sequence = open_stream(client)
    assert service.requests == []
    with pytest.raises(AuthenticationError, match="bad key"):
        next(sequence)
    assert len(service.requests) == 1
    with pytest.raises(StopIteration):
        next(sequence)
    assert len(service.requests) == 1


def test_connection_failure_is_requests_own_and_not_retried():
    url = closed_port_url()
    attempts = []

    class Counting(TrelvaneClient):
        def _request_stream(self, **kwargs):
            attempts.append(kwargs)
            return super()._request_stream(**kwargs)

    with Counting(api_key="k", api_url=url, proxy_url=url, max_retries=5) as client:
        sequence = open_stream(client)
        with pytest.raises(requests.exceptions.ConnectionError) as caught:
            next(sequence)
        assert not isinstance(caught.value, trelvane_sdk.TrelvaneError)
        with pytest.raises(StopIteration):
            next(sequence)
    assert len(attempts) == 1


# ---- generator manners --------------------------------------------------------------------


def test_it_is_a_generator_by_every_test(client):
    sequence = open_stream(client)
    assert isinstance(sequence, collections.abc.Generator)
    assert isinstance(sequence, collections.abc.Iterator)
    assert iter(sequence) is sequence
    assert sequence.__name__ == "_stream_completion"
    assert sequence.__qualname__ == "ChatCompletions._stream_completion"
    assert re.fullmatch(r"<generator object ChatCompletions\._stream_completion at 0x[0-9a-f]+>",
                        repr(sequence))
    python = reference_stream(None, None)
    assert type(sequence).__name__ == type(python).__name__ == "generator"
    assert sequence.gi_running is False
    sequence.close()


def test_it_has_what_a_generator_of_the_running_interpreter_has(client):
    sequence = open_stream(client)
    python = reference_stream(None, None)
    # No Python code runs it, so it has no frame or code object, and it needs no
    # finaliser of its own: its body is released when it is.
    assert set(dir(python)) - set(dir(sequence)) == {"__del__", "gi_code", "gi_frame"}
    assert set(dir(sequence)) <= set(dir(python))
    if hasattr(type(python), "__class_getitem__"):  # from 3.13
        assert repr(type(sequence)[int]) == repr(type(python)[int]) == "generator[int]"
    sequence.close()


def _throw_scenarios():
    error = KeyError("x")
    return {
        "instance": lambda s: s.throw(error),
        "class": lambda s: s.throw(KeyError),
        "class and value": lambda s: s.throw(KeyError, "v"),
        "stop iteration": lambda s: s.throw(StopIteration),
        "generator exit": lambda s: s.throw(GeneratorExit),
        "not an exception": lambda s: s.throw("boom"),
        "instance with a value": lambda s: s.throw(KeyError("a"), "b"),
        "bad traceback": lambda s: s.throw(KeyError, None, "tb"),
        "close": lambda s: s.close(),
        "send none": lambda s: s.send(None),
        "send a value": lambda s: s.send(1),
    }


def _state(sequence):
    """A generator's state as its attributes tell it (gi_suspended from 3.11)."""
    return (sequence.gi_running, getattr(sequence, "gi_suspended", "absent"),
            sequence.gi_yieldfrom)


def _observe(sequence, where, action):
    events = [_state(sequence)]
    if where in ("paused", "finished"):
        events.append(next(sequence).id)
    if where == "finished":
        events.extend(chunk.id for chunk in sequence)
    events.append(_state(sequence))
    with warnings.catch_warnings(record=True) as caught:
        # the running interpreter's own warnings (from 3.12: the three-argument throw)
        warnings.simplefilter("always")
        try:
            result = action(sequence)
            events.append(("returned", getattr(result, "id", result)))
        except BaseException as error:  # noqa: BLE001 - the outcome is the exception
            cause = error.__cause__
            events.append((type(error).__name__, str(error),
                           type(cause).__name__ if cause is not None else None))
    events.append([(w.category.__name__, str(w.message), w.filename, w.lineno) for w in caught])
    events.append(_state(sequence))
    events.append(outcome(sequence))
    return events


@pytest.mark.parametrize("action", list(_throw_scenarios()))
@pytest.mark.parametrize("where", ["fresh", "paused", "finished"])
def test_send_throw_and_close_behave_like_a_python_generator(where, action):
    lines = [b'data: {"id": "a"}', b'data: {"id": "b"}', b'data: {"id": "c"}']
    native, python = both(lines)
    act = _throw_scenarios()[action]
    assert _observe(native, where, act) == _observe(python, where, act)


def test_send_on_a_fresh_sequence(client, service):
    sequence = open_stream(client)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        sequence.send(1)
    assert service.requests == []
    first = sequence.send(None)
    assert first.choices[0]["delta"] == {"role": "assistant"}
    assert sequence.send("ignored").choices[0]["delta"] == {"content": "Hello"}
    assert len(service.requests) == 1
    sequence.close()


def test_throw_into_a_fresh_sequence_sends_nothing(client, service):
    sequence = open_stream(client)
    with pytest.raises(KeyError):
        sequence.throw(KeyError("stop"))
    with pytest.raises(StopIteration):
        next(sequence)
    assert service.requests == []


@pytest.mark.parametrize("where", ["fresh", "paused", "finished"])
def test_close_finishes_and_releases_the_response(where):
    fake = LineClient([b'data: {"id": "a"}', b'data: {"id": "b"}'])
    sequence = ChatCompletions(fake)._stream_completion(dict(PAYLOAD))
    if where != "fresh":
        next(sequence)
    if where == "finished":
        list(sequence)
    assert sequence.close() is None
    assert sequence.close() is None
    with pytest.raises(StopIteration):
        next(sequence)
    assert [ref() for ref in fake.responses] == [None] * len(fake.responses)
    assert len(fake.calls) == (0 if where == "fresh" else 1)


def test_early_exit_leaves_the_rest_unread(client, service):
    gate = Gate(events=5)
    service.answer("POST", PATH, gate.response())
    sequence = open_stream(client)
    for chunk in sequence:
        assert chunk.id == "e0"
        break
    sequence.close()
    with pytest.raises(StopIteration):
        next(sequence)
    gate.opened.set()


# ---- garbage collection ----------------------------------------------------------------------


class Keeping(TrelvaneClient):
    """A client that remembers (weakly) the responses of its streamed requests."""

    def _request_stream(self, **kwargs):
        response = super()._request_stream(**kwargs)
        self.responses.append(weakref.ref(response))
        return response


@pytest.fixture
def keeping(service):
    with Keeping(api_key="k", api_url=service.url, proxy_url=service.url, timeout=10) as client:
        client.responses = []
        yield client


@pytest.mark.parametrize("cycle", [False, True], ids=["plain", "in a reference cycle"])
def test_dropped_mid_stream_is_collected_with_its_response(keeping, service, cycle):
    gate = Gate()
    service.answer("POST", PATH, gate.response())
    completions = ChatCompletions(keeping)
    sequence = completions.create("m", [USER], stream=True)
    if cycle:
        completions.sequence = sequence  # sequence -> completions -> sequence
    del completions
    assert next(sequence).id == "e0"
    probe = weakref.ref(sequence)
    del sequence
    gc.collect()
    assert probe() is None
    assert [ref() for ref in keeping.responses] == [None]
    gate.opened.set()


def test_a_finished_sequence_drops_its_response(keeping, service):
    service.answer("POST", PATH, event_stream([{"id": "a"}]))
    sequence = open_stream(keeping)
    assert [chunk.id for chunk in sequence] == ["a"]
    gc.collect()
    assert [ref() for ref in keeping.responses] == [None]
    assert sequence.gi_running is False


# ---- names looked up at each event -----------------------------------------------------------


def test_patching_json_takes_effect_at_the_next_event(client, service):
    service.answer("POST", PATH, event_stream([{"id": "a"}, {"id": "b"}, {"id": "c"},
                                               {"id": "d"}]))
    sequence = open_stream(client)
    assert next(sequence).id == "a"

    class Refused(Exception):
        pass

    def loads(data):
        if '"c"' in data:
            raise Refused(data)
        return {"id": "patched:" + json.loads(data)["id"]}

    fake_json = types.SimpleNamespace(loads=loads, JSONDecodeError=Refused)
    with mock.patch("trelvane_sdk.chat.json", fake_json):
        # "c" fails with the patched module's decode error, so it is skipped
        assert [next(sequence).id, next(sequence).id] == ["patched:b", "patched:d"]
    assert list(sequence) == []


def test_an_error_that_is_not_the_decode_error_propagates(client, service):
    service.answer("POST", PATH, event_stream([{"id": "a"}, {"id": "b"}]))
    sequence = open_stream(client)

    def loads(data):
        raise json.JSONDecodeError("real one", data, 0)

    fake_json = types.SimpleNamespace(loads=loads, JSONDecodeError=LookupError)
    with mock.patch("trelvane_sdk.chat.json", fake_json), \
            pytest.raises(json.JSONDecodeError, match="real one"):
        next(sequence)
    assert list(sequence) == []


def test_patching_the_chunk_record_takes_effect_at_the_next_event(client, service):
    service.answer("POST", PATH, event_stream([{"id": "a"}, {"id": "b", "choices": [{"x": 1}]},
                                               {"id": "c"}, {"id": "d"}]))
    sequence = open_stream(client)
    assert next(sequence).id == "a"
    built = []

    def factory(*args, **kwargs):
        assert args == ()
        built.append(kwargs)
        return kwargs["id"]

    with mock.patch.object(trelvane_sdk.chat, "ChatCompletionChunk", factory):
        assert [next(sequence), next(sequence)] == ["b", "c"]
    assert next(sequence).id == "d"
    assert [list(kwargs) for kwargs in built] == [["id", "object", "created", "model",
                                                   "choices"]] * 2
    assert built[0]["choices"] == [{"x": 1}]
    assert built[1]["choices"] == [] and built[1]["object"] == "chat.completion.chunk"
    assert (built[1]["model"], built[1]["created"]) == ("", 0)


def test_decode_error_raised_by_the_record_is_skipped(client, service):
    # the decode and the building of the chunk are one guarded step
    service.answer("POST", PATH, event_stream([{"id": "a"}, {"id": "b"}]))

    def factory(**kwargs):
        if kwargs["id"] == "a":
            raise json.JSONDecodeError("from the record", "", 0)
        return kwargs["id"]

    with mock.patch.object(trelvane_sdk.chat, "ChatCompletionChunk", factory):
        assert list(open_stream(client)) == ["b"]


# ---- patches below the module's bindings ----------------------------------------------------


def _events_with(client, service, events):
    service.answer("POST", PATH, event_stream(events))
    return open_stream(client)


def _counting(real):
    calls = []

    def wrapper(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    return wrapper, calls


@pytest.mark.parametrize("target", [
    "json.loads", "json._default_decoder.decode", "json.decoder.JSONDecoder.decode",
    "json.decoder.JSONDecoder.raw_decode", "json._default_decoder.scan_once",
])
def test_patches_inside_the_json_module_take_effect(client, service, target):
    owner_path, _, name = target.rpartition(".")
    owner = {"json": json, "json._default_decoder": json._default_decoder,
             "json.decoder.JSONDecoder": json.decoder.JSONDecoder}[owner_path]
    wrapper, calls = _counting(getattr(owner, name))
    sequence = _events_with(client, service, [{"id": "a"}, {"id": "b"}])
    assert next(sequence).id == "a"
    with mock.patch.object(owner, name, wrapper):
        assert next(sequence).id == "b"
    assert len(calls) == 1
    assert list(sequence) == []


def test_a_patched_default_decoder_is_used(client, service):
    decoder = json.JSONDecoder(object_pairs_hook=lambda pairs: {"id": "hooked"})
    sequence = _events_with(client, service, [{"id": "a"}])
    with mock.patch.object(json, "_default_decoder", decoder):
        assert next(sequence).id == "hooked"


def test_patched_decode_error_class_is_honoured(client, service):
    # not JSON: the decode error must be the one json.JSONDecodeError names now
    service.answer("POST", PATH, event_stream(["{broken", {"id": "b"}]))
    sequence = open_stream(client)

    class Other(Exception):
        pass

    with mock.patch.object(json, "JSONDecodeError", Other), \
            pytest.raises(json.decoder.JSONDecodeError):
        next(sequence)


@pytest.mark.parametrize("target", ["record init", "base init", "metaclass call"])
def test_patches_of_the_record_construction_take_effect(client, service, target):
    built = []
    if target == "record init":
        owner, name = ChatCompletionChunk, "__init__"
    elif target == "base init":
        owner, name = pydantic.BaseModel, "__init__"
    else:
        owner, name = type(ChatCompletionChunk), "__call__"
    real = getattr(owner, name)

    def spy(self, *args, **kwargs):
        built.append(sorted(kwargs))
        return real(self, *args, **kwargs)

    sequence = _events_with(client, service, [{"id": "a"}, {"id": "b"}])
    assert next(sequence).id == "a"
    with mock.patch.object(owner, name, spy):
        chunk = next(sequence)
    assert isinstance(chunk, ChatCompletionChunk) and chunk.id == "b"
    assert ["choices", "created", "id", "model", "object"] in built


def test_patched_record_construction_in_the_whole_answer(client, service):
    built = []
    real = pydantic.BaseModel.__init__

    def spy(self, **kwargs):
        built.append(type(self).__name__)
        real(self, **kwargs)

    service.answer("POST", PATH, Response.json({
        "choices": [{"message": {"role": "assistant", "content": "x"}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}))
    with mock.patch.object(pydantic.BaseModel, "__init__", spy):
        completion = client.chat.completions.create("m", [USER])
    assert built == ["ChatMessage", "ChatCompletionChoice", "ChatCompletionUsage",
                     "ChatCompletion"]
    assert completion.usage.total_tokens == 2


JSON_TEXTS = [
    '{"id": "plain"}', ' \t{"id": "blanks"}\r ', '{"id": "\\u00e9\\ud83d\\ude00"}',
    '{"id": "big", "created": 123456789012345678901234567890}', '{"id": "dup", "id": "last"}',
    '{"id": "nested", "choices": [{"a": [1, 2.5, -0.0, true, false, null, {"b": {}}]}]}',
    "\ufeff{\"id\": \"bom\"}", '\u00a0{"id": "nbsp"}', '{"id": "vt"}\x0b',
    '{"id": "extra"} x', '{"id": "unterminated', "NaN", "Infinity", "-Infinity", "",
    '{"id": 1}', '{"id": "x", "created": 1.5}', "[]", '"text"', "  ",
]


def _read(text):
    lines = ["data: " + text, 'data: {"id": "after"}']
    sequence = ChatCompletions(LineClient(lines))._stream_completion(dict(PAYLOAD))
    seen = []
    while True:
        try:
            seen.append(next(sequence).model_dump())
        except StopIteration:
            return seen
        except Exception as error:  # noqa: BLE001 - the outcome is the exception
            seen.append((type(error).__name__, str(error)))


@pytest.mark.parametrize("text", JSON_TEXTS)
def test_events_read_as_json_loads_reads_them(text):
    """Each event gives what the plain json.loads road gives (forced through a wrapper)."""
    genuine = _read(text)
    wrapper = types.SimpleNamespace(loads=lambda data: json.loads(data),
                                    JSONDecodeError=json.JSONDecodeError)
    with mock.patch("trelvane_sdk.chat.json", wrapper):
        assert _read(text) == genuine
    assert genuine[-1] == {"id": "after", "object": "chat.completion.chunk", "created": 0,
                           "model": "", "choices": []} or isinstance(genuine[-1], tuple)
