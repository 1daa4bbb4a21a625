"""ChatCompletions.create: arguments, the request payload, and the whole answer."""

# The Python twins of the declarations below spell their annotations with typing's
# names, as the library does, so that the signatures can be compared as texts.
# ruff: noqa: UP006, UP007, UP035, UP045

import inspect
import json
from collections import OrderedDict
from typing import Any, Dict, Generator, List, Optional, Union
from unittest import mock

import pydantic
import pytest
import trelvane_sdk.chat
from trelvane_sdk.chat import ChatCompletions
from trelvane_sdk.exceptions import NotFoundError, ServerError
from trelvane_sdk.models import ChatCompletionChunk

from tests.support.service import Response, closed_port_url
from trelvane_sdk import (
    AuthenticationError,
    ChatCompletion,
    ChatMessage,
    InvalidRequestError,
    RateLimitError,
    TrelvaneClient,
    TrelvaneError,
)

PATH = "/v1/chat/completions"
USER = {"role": "user", "content": "hi"}
WHOLE = object()
STREAMED = object()


class Recorded:
    """A ChatCompletions whose two exchange methods are replaced on the instance by
    recorders: `create` looks them up there, so nothing is sent."""

    def __init__(self):
        self.completions = ChatCompletions(None)
        self.calls = []
        self.completions._create_completion = lambda payload: self._record("whole", payload)
        self.completions._stream_completion = lambda payload: self._record("stream", payload)

    def _record(self, route, payload):
        self.calls.append((route, payload))
        return WHOLE if route == "whole" else STREAMED

    def create(self, *args, **kwargs):
        result = self.completions.create(*args, **kwargs)
        assert len(self.calls) == 1
        route, payload = self.calls[0]
        assert result is (WHOLE if route == "whole" else STREAMED)
        return route, payload


@pytest.fixture
def recorded():
    return Recorded()


def base(**more):
    items = [("model", "m"), ("messages", [USER]), ("temperature", 0.7), ("stream", False),
             ("n", 1)]
    return items + list(more.items())


# ---- the declared interface ------------------------------------------------------


def _create(self, model: str, messages: List[Union[Dict[str, str], ChatMessage]],
            temperature: float = 0.7, max_tokens: Optional[int] = None, stream: bool = False,
            n: int = 1, stop: Optional[Union[str, List[str]]] = None,
            presence_penalty: float = 0.0, frequency_penalty: float = 0.0, top_p: float = 1.0,
            rerank_tier: Optional[str] = None, rerank_k: Optional[int] = None,
            tenant_id: Optional[str] = None,
            **kwargs) -> Union[ChatCompletion, Generator[ChatCompletionChunk, None, None]]:
    pass


def _create_completion(self, payload: Dict[str, Any]) -> ChatCompletion:
    pass


def _stream_completion(self, payload: Dict[str, Any]) -> Generator[ChatCompletionChunk, None,
                                                                  None]:
    pass


_create.__qualname__ = "ChatCompletions.create"
_create_completion.__qualname__ = "ChatCompletions._create_completion"
_stream_completion.__qualname__ = "ChatCompletions._stream_completion"


@pytest.mark.parametrize("name, twin", [
    ("create", _create),
    ("_create_completion", _create_completion),
    ("_stream_completion", _stream_completion),
])
def test_signature_is_that_of_the_python_declaration(name, twin):
    native = getattr(ChatCompletions, name)
    assert str(inspect.signature(native)) == str(inspect.signature(twin))
    assert inspect.signature(native) == inspect.signature(twin)
    assert native.__qualname__ == twin.__qualname__
    assert native.__defaults__ == twin.__defaults__


def test_create_signature_text():
    assert str(inspect.signature(ChatCompletions.create)) == (
        "(self, model: str, messages: List[Union[Dict[str, str], "
        "trelvane_sdk.models.ChatMessage]], temperature: float = 0.7, "
        "max_tokens: Optional[int] = None, stream: bool = False, n: int = 1, "
        "stop: Union[str, List[str], NoneType] = None, presence_penalty: float = 0.0, "
        "frequency_penalty: float = 0.0, top_p: float = 1.0, rerank_tier: Optional[str] = None, "
        "rerank_k: Optional[int] = None, tenant_id: Optional[str] = None, **kwargs) -> "
        "Union[trelvane_sdk.models.ChatCompletion, "
        "Generator[trelvane_sdk.models.ChatCompletionChunk, NoneType, NoneType]]"
    )


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("m",), {}),
    (tuple(range(14)), {}),
    (("m", []), {"model": "x"}),
    ((), {"messages": []}),
], ids=["nothing", "no messages", "fifteen positional", "model twice", "no model"])
def test_argument_errors_are_the_hosts(args, kwargs):
    completions = ChatCompletions(None)
    with pytest.raises(TypeError) as native:
        completions.create(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        _create(completions, *args, **kwargs)
    assert str(native.value) == str(python.value)


def test_argument_error_texts():
    completions = ChatCompletions(None)
    with pytest.raises(TypeError, match=r"^ChatCompletions\.create\(\) missing 2 required "
                                        r"positional arguments: 'model' and 'messages'$"):
        completions.create()
    with pytest.raises(TypeError, match=r"^ChatCompletions\.create\(\) takes from 3 to 14 "
                                        r"positional arguments but 15 were given$"):
        completions.create(*range(14))
    with pytest.raises(TypeError, match=r"missing 3 required positional arguments: "
                                        r"'self', 'model', and 'messages'$"):
        ChatCompletions.create()


# ---- the payload ------------------------------------------------------------------

ALL_NAMED = [("max_tokens", 10), ("stop", ["x"]), ("presence_penalty", 0.5),
             ("frequency_penalty", -1.0), ("top_p", 0.25), ("rerank_tier", "fast"),
             ("rerank_k", 4), ("tenant_id", "t-1")]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, base()),
    ({"max_tokens": 0, "stop": ""}, base(max_tokens=0, stop="")),
    ({"max_tokens": None, "stop": None}, base()),
    ({"rerank_k": 0, "rerank_tier": "", "tenant_id": ""}, base()),
    ({"rerank_tier": "fast", "rerank_k": 5, "tenant_id": "acme"},
     base(rerank_tier="fast", rerank_k=5, tenant_id="acme")),
    # compared with a float: integer 0 and 1 (and False, True) are equal to 0.0 and 1.0
    ({"presence_penalty": 0, "frequency_penalty": 0.0, "top_p": 1}, base()),
    ({"presence_penalty": False, "frequency_penalty": -0.0, "top_p": True}, base()),
    ({"presence_penalty": -0.5, "top_p": 0.9}, base(presence_penalty=-0.5, top_p=0.9)),
    ({"frequency_penalty": 2, "top_p": 0}, base(frequency_penalty=2, top_p=0)),
    # no conversion, no range check
    ({"presence_penalty": "0"}, base(presence_penalty="0")),
    ({"temperature": 5}, [("model", "m"), ("messages", [USER]), ("temperature", 5),
                          ("stream", False), ("n", 1)]),
    ({"n": "many"}, [("model", "m"), ("messages", [USER]), ("temperature", 0.7),
                     ("stream", False), ("n", "many")]),
    # the table's order, whatever order the caller used
    (dict(reversed(ALL_NAMED)), base(**dict(ALL_NAMED))),
    # extra keywords: after every named key, in the caller's order
    ({"max_token": 5}, base(max_token=5)),
    ({"zeta": 1, "top_p": 0.5, "alpha": None, "stop": "."},
     base(stop=".", top_p=0.5, zeta=1, alpha=None)),
], ids=["defaults", "max_tokens 0, empty stop", "none", "falsy rerank and tenant", "rerank set",
        "integer penalties", "bool penalties", "penalties set", "integers differ",
        "text penalty", "integer temperature", "n unchecked", "table order", "misspelt",
        "extras last"])
def test_payload(recorded, kwargs, expected):
    route, payload = recorded.create("m", [USER], **kwargs)
    assert route == "whole"
    assert list(payload.items()) == expected
    assert [type(value) for _, value in payload.items()] == [type(v) for _, v in expected]


def test_every_named_parameter_by_position(recorded):
    route, payload = recorded.create("m", (USER,), 0.1, 64, False, 2, "END", 0.3, 0.4, 0.5,
                                     "quality", 8, "t-9")
    assert route == "whole"
    assert list(payload.items()) == [
        ("model", "m"), ("messages", [USER]), ("temperature", 0.1), ("stream", False), ("n", 2),
        ("max_tokens", 64), ("stop", "END"), ("presence_penalty", 0.3),
        ("frequency_penalty", 0.4), ("top_p", 0.5), ("rerank_tier", "quality"), ("rerank_k", 8),
        ("tenant_id", "t-9"),
    ]


@pytest.mark.parametrize("stream, route", [
    (True, "stream"), (1, "stream"), ("yes", "stream"), ([0], "stream"),
    (False, "whole"), (None, "whole"), (0, "whole"), ("", "whole"),
])
def test_stream_is_tested_for_truth_and_sent_as_given(recorded, stream, route):
    taken, payload = recorded.create("m", [USER], stream=stream)
    assert taken == route
    assert payload["stream"] is stream


def test_values_are_the_callers_objects(recorded):
    message = {"role": "user", "content": "shared"}
    temperature = float("0.3")
    stop = ["a", "b"]
    extra = {"nested": [1]}
    _, payload = recorded.create("m", [message], temperature=temperature, stop=stop,
                                 metadata=extra)
    assert payload["messages"][0] is message
    assert payload["temperature"] is temperature
    assert payload["stop"] is stop
    assert payload["metadata"] is extra


def test_each_call_builds_a_new_payload_and_message_list(recorded):
    messages = [USER]
    recorded.create("m", messages)
    recorded.calls.clear()
    _, first = recorded.create("m", messages)
    recorded.calls.clear()
    _, second = recorded.create("m", messages)
    assert first is not second
    assert first["messages"] is not second["messages"]
    assert first["messages"] is not messages


class NamedMessage(ChatMessage):
    mood: str = "calm"


class DumpRecorder(ChatMessage):
    def model_dump(self, *args, **kwargs):
        return {"dumped_with": [args, kwargs]}


class MessageDict(dict):
    pass


@pytest.mark.parametrize("messages, expected", [
    ([ChatMessage(role="user", content="hi")], [{"role": "user", "content": "hi", "name": None}]),
    ([ChatMessage(role="bot", content="x", name="n")],
     [{"role": "bot", "content": "x", "name": "n"}]),
    ([NamedMessage(role="user", content="hi")],
     [{"role": "user", "content": "hi", "name": None, "mood": "calm"}]),
    ([DumpRecorder(role="user", content="hi")], [{"dumped_with": [(), {}]}]),
    ((USER, {"anything": 1}), [USER, {"anything": 1}]),
    ((message for message in [USER]), [USER]),
    ([], []),
    ((), []),
], ids=["record", "record with name", "derived record", "model_dump without arguments",
        "tuple", "generator", "empty list", "empty tuple"])
def test_messages_are_normalised(recorded, messages, expected):
    _, payload = recorded.create("m", messages)
    assert payload["messages"] == expected
    assert [list(m) for m in payload["messages"]] == [list(m) for m in expected]


def test_dictionary_messages_are_shared_not_copied(recorded):
    plain = {"role": "user", "content": "a"}
    derived = MessageDict(role="user", content="b")
    ordered = OrderedDict(role="user", content="c")
    record = ChatMessage(role="assistant", content="d")
    _, payload = recorded.create("m", [plain, record, derived, ordered])
    sent = payload["messages"]
    assert sent[0] is plain and sent[2] is derived and sent[3] is ordered
    assert sent[1] == {"role": "assistant", "content": "d", "name": None}
    assert type(sent[1]) is dict


class Meta(type):
    def __str__(cls):
        return "a message kind"


class Odd(metaclass=Meta):
    pass


@pytest.mark.parametrize("bad, text", [
    (3, "Invalid message type: <class 'int'>"),
    (None, "Invalid message type: <class 'NoneType'>"),
    ("hi", "Invalid message type: <class 'str'>"),
    ([("role", "user")], "Invalid message type: <class 'list'>"),
    (Odd(), "Invalid message type: a message kind"),
])
def test_invalid_message_raises_before_anything_is_sent(client, service, bad, text):
    pulled = []

    def messages():
        for item in [USER, ChatMessage(role="user", content="x"), bad, USER]:
            pulled.append(item)
            yield item

    for stream in (False, True):
        pulled.clear()
        with pytest.raises(InvalidRequestError) as caught:
            client.chat.completions.create("m", messages(), stream=stream)
        error = caught.value
        assert error.args == (text,)
        assert error.message == text
        assert (error.http_status, error.error_code) == (400, "INVALID_REQUEST")
        assert str(error) == f"{text} [INVALID_REQUEST] (HTTP 400)"
        assert len(pulled) == 3, "normalisation stops at the first bad element"
    assert service.requests == []


def test_messages_that_are_not_iterable_or_fail_while_iterated(recorded):
    with pytest.raises(TypeError, match="not iterable"):
        recorded.completions.create("m", 5)

    def failing():
        yield USER
        raise LookupError("broken source")

    with pytest.raises(LookupError, match="broken source"):
        recorded.completions.create("m", failing())
    assert recorded.calls == []


def test_exchange_methods_are_looked_up_on_the_instance(client, service):
    class Subclass(ChatCompletions):
        def _create_completion(self, payload):
            return ("subclass", payload["model"])

    assert Subclass(client).create("m", [USER]) == ("subclass", "m")
    assert service.requests == []


def test_names_are_looked_up_in_the_chat_module(recorded):
    class Fake:
        def __init__(self, *args):
            pass

    with mock.patch("trelvane_sdk.chat.ChatMessage", Fake), \
            pytest.raises(InvalidRequestError, match="ChatMessage"):
        recorded.completions.create("m", [ChatMessage(role="u", content="c")])
    recorded.calls.clear()

    class Replaced(Exception):
        pass

    with mock.patch("trelvane_sdk.chat.InvalidRequestError", Replaced), \
            pytest.raises(Replaced, match="Invalid message type: <class 'int'>"):
        recorded.completions.create("m", [1])


# ---- the body on the wire ------------------------------------------------------------


def test_body_sent_to_the_chat_endpoint(client, service):
    reply = client.chat.completions.create(
        "trelvane-1", [ChatMessage(role="system", content="be brief"), USER], stream=None,
        top_p=0.5, seed=7)
    request = service.last
    assert (request.method, request.path) == ("POST", PATH)
    assert request.header("Content-Type") == "application/json"
    assert request.header("Authorization") == "Bearer test-key"
    body = json.loads(request.body, object_pairs_hook=lambda pairs: pairs)
    assert body == [
        ("model", "trelvane-1"),
        ("messages", [[("role", "system"), ("content", "be brief"), ("name", None)],
                      [("role", "user"), ("content", "hi")]]),
        ("temperature", 0.7), ("stream", None), ("n", 1), ("top_p", 0.5), ("seed", 7),
    ]
    assert isinstance(reply, ChatCompletion)
    assert reply.model == "trelvane-1"
    assert reply.choices[0].message.content.endswith("You said: hi")
    assert reply.usage.total_tokens > 0


def test_streamed_create_against_an_unreachable_service_returns():
    url = closed_port_url()
    with TrelvaneClient(api_key="k", api_url=url, proxy_url=url) as client:
        sequence = client.chat.completions.create("m", [USER], stream=True)
        assert type(sequence).__name__ == "generator"


# ---- the whole answer -----------------------------------------------------------------


class RecordingClient:
    """Any object with _request serves as the client."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def _request(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


def test_create_completion_calls_request_with_keywords_and_the_payload_itself():
    fake = RecordingClient({})
    payload = {"model": "m", "messages": []}
    completion = ChatCompletions(fake)._create_completion(payload)
    [(args, kwargs)] = fake.calls
    assert args == ()
    assert list(kwargs) == ["method", "path", "json"]
    assert kwargs["method"] == "POST" and kwargs["path"] == PATH
    assert kwargs["json"] is payload
    assert completion.model == "m"


ASSISTANT_EMPTY = {"role": "assistant", "content": "", "name": None}
EMPTY_COMPLETION = {"id": "", "object": "chat.completion", "created": 0, "model": "m",
                    "choices": [], "usage": None, "rerank_tier": None,
                    "quantum_enhanced": False}


def completion(**changes):
    return {**EMPTY_COMPLETION, **changes}


@pytest.mark.parametrize("answer, expected", [
    ({}, completion()),
    ({"id": "c-1", "object": "custom", "created": 17, "model": "served", "unknown": [1],
      "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hi"},
                   "finish_reason": "stop", "logprobs": None}],
      "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3, "cached": 9},
      "rerank_tier": "fast", "quantum_enhanced": True},
     completion(id="c-1", object="custom", created=17, model="served",
                choices=[{"index": 0, "message": {"role": "assistant", "content": "Hi",
                                                  "name": None}, "finish_reason": "stop"}],
                usage={"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
                rerank_tier="fast", quantum_enhanced=True)),
    ({"choices": [{"message": {"role": "user", "content": "a"}}, {},
                  {"finish_reason": "length"}, {"index": 9}]},
     completion(choices=[
         {"index": 0, "message": {"role": "user", "content": "a", "name": None},
          "finish_reason": None},
         {"index": 1, "message": ASSISTANT_EMPTY, "finish_reason": None},
         {"index": 2, "message": ASSISTANT_EMPTY, "finish_reason": "length"},
         {"index": 9, "message": ASSISTANT_EMPTY, "finish_reason": None}])),
    ({"choices": [{"message": {"name": "bob", "tool_calls": [], "content": "x"}}]},
     completion(choices=[{"index": 0, "finish_reason": None,
                          "message": {"role": "assistant", "content": "x", "name": None}}])),
    ({"choices": [{"message": {}}]},
     completion(choices=[{"index": 0, "message": ASSISTANT_EMPTY, "finish_reason": None}])),
    ({"usage": None}, completion()),
    ({"usage": {}}, completion()),
    ({"usage": []}, completion()),
    ({"usage": 0}, completion()),
    ({"usage": ""}, completion()),
    ({"usage": False}, completion()),
    ({"rerank_tier": None, "choices": [{"finish_reason": None}]},
     completion(choices=[{"index": 0, "message": ASSISTANT_EMPTY, "finish_reason": None}])),
], ids=["empty object", "every key", "choices without index or message", "message name dropped",
        "empty message", "usage null", "usage {}", "usage []", "usage 0", "usage empty text",
        "usage false", "nulls kept"])
def test_whole_answer_fallbacks(client, service, answer, expected):
    service.answer("POST", PATH, Response.json(answer))
    result = client.chat.completions._create_completion({"model": "m", "messages": []})
    assert type(result) is ChatCompletion
    assert result.model_dump() == expected
    assert service.last.json() == {"model": "m", "messages": []}


@pytest.mark.parametrize("answer, error, text", [
    ({"model": None}, pydantic.ValidationError, "model"),
    ({"id": None}, pydantic.ValidationError, "id"),
    ({"object": None}, pydantic.ValidationError, "object"),
    ({"quantum_enhanced": None}, pydantic.ValidationError, "quantum_enhanced"),
    ({"choices": [{"message": {"content": None}}]}, pydantic.ValidationError, "content"),
    ({"usage": {"prompt_tokens": 1}}, pydantic.ValidationError, "total_tokens"),
    ({"choices": None}, TypeError, "'NoneType' object is not iterable"),
    ({"choices": [1]}, AttributeError, "'int' object has no attribute 'get'"),
    ({"choices": [{"message": "hi"}]}, AttributeError, "'str' object has no attribute 'get'"),
    ({"usage": [1]}, TypeError, "must be a mapping"),
    ([], AttributeError, "'list' object has no attribute 'get'"),
    ("a text", AttributeError, "'str' object has no attribute 'get'"),
], ids=["model null", "id null", "object null", "quantum null", "content null",
        "usage missing counts", "choices null", "choice not a mapping",
        "message not a mapping", "usage not a mapping", "array answer", "text answer"])
def test_whole_answer_failures_propagate(client, service, answer, error, text):
    service.answer("POST", PATH, Response.json(answer))
    with pytest.raises(error, match=text):
        client.chat.completions._create_completion({"model": "m", "messages": []})
    assert len(service.requests) == 1


def test_body_that_is_not_json_fails_at_the_first_lookup(client, service):
    service.answer("POST", PATH, Response.text("<html>gateway</html>"))
    with pytest.raises(AttributeError, match="'str' object has no attribute 'get'"):
        client.chat.completions.create("m", [USER])


def test_payload_without_model_fails_after_the_answer(client, service):
    service.answer("POST", PATH, Response.json({"model": "served"}))
    with pytest.raises(KeyError, match="model"):
        client.chat.completions._create_completion({"messages": []})
    assert len(service.requests) == 1


@pytest.mark.parametrize("status, error", [
    (400, InvalidRequestError), (401, AuthenticationError), (404, NotFoundError),
    (429, RateLimitError), (422, TrelvaneError), (503, ServerError),
])
def test_error_statuses_raise_the_library_errors(client, service, status, error):
    service.answer("POST", PATH, Response.json({"detail": "refused"}, status=status))
    with pytest.raises(error) as caught:
        client.chat.completions.create("m", [USER])
    assert type(caught.value) is error
    assert caught.value.message == "refused"
    assert caught.value.http_status == status
    assert len(service.requests) == 1


def test_record_classes_are_looked_up_in_the_chat_module(client, service):
    built = []

    def fake_completion(**kwargs):
        built.append(kwargs)
        return "built"

    service.answer("POST", PATH, Response.json({"id": "x"}))
    with mock.patch.object(trelvane_sdk.chat, "ChatCompletion", fake_completion):
        assert client.chat.completions.create("m", [USER]) == "built"
    assert list(built[0]) == ["id", "object", "created", "model", "choices", "usage",
                              "rerank_tier", "quantum_enhanced"]
