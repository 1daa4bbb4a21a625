"""TrelvaneClient.list_models against the stand-in service."""

import pytest
from pydantic import ValidationError

from tests.support.service import Response, StandIn, closed_port_url
from trelvane_sdk import TrelvaneClient, exceptions, models

GPT = {"id": "m-1", "name": "Model One"}
DEFAULTS = {
    "description": None,
    "context_length": 4096,
    "supports_streaming": True,
    "supports_functions": False,
    "supports_vision": False,
    "input_cost_per_1k": 0.0,
    "output_cost_per_1k": 0.0,
    "is_custom": False,
    "base_model": None,
}


def answer(service, body, status=200):
    service.answer("GET", "/v1/models", Response.json(body, status=status))


@pytest.fixture
def main_service():
    """A second stand-in, for the main API, that the model list must never reach."""
    with StandIn() as running:
        yield running


@pytest.fixture
def split_client(service, main_service):
    """A client whose chat endpoint is `service` and whose main API is `main_service`."""
    instance = TrelvaneClient(
        api_key="test-key", api_url=main_service.url, proxy_url=service.url, timeout=10
    )
    yield instance
    instance.close()


# ---- the request ------------------------------------------------------------------------


def test_one_plain_get_to_the_chat_endpoint(service, main_service, split_client):
    answer(service, {"data": [GPT]})
    split_client.list_models()
    assert main_service.requests == []
    (sent,) = service.requests
    assert (sent.method, sent.path, sent.query_string, sent.body) == ("GET", "/v1/models", "", b"")
    assert sent.header("Authorization") == "Bearer test-key"
    assert sent.header("User-Agent") == "trelvane-sdk-python/1.0.0"


@pytest.mark.parametrize(
    "api_url",
    [closed_port_url(), "https://api.invalid", "http://127.0.0.1:1/v1/models"],
)
def test_api_url_plays_no_part(service, api_url):
    client = TrelvaneClient(api_key="k", api_url=api_url, proxy_url=service.url, max_retries=1)
    answer(service, {"data": [GPT]})
    assert [m.id for m in client.list_models()] == ["m-1"]
    # Changed after construction, to anything at all.
    client.api_url = None
    answer(service, {"data": []})
    assert client.list_models() == []
    assert len(service.requests) == 2
    client.close()


def test_calls_request_looked_up_on_the_instance_with_two_keywords(client):
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return {"data": [GPT]}

    client._request = recording
    assert [m.id for m in client.list_models()] == ["m-1"]
    assert calls == [((), {"method": "GET", "path": "/v1/models"})]


def test_a_subclass_can_answer_for_the_service(service):
    class Offline(TrelvaneClient):
        def _request(self, **kwargs):
            return {"data": [{"id": kwargs["path"], "name": kwargs["method"]}]}

    client = Offline(api_key="k", api_url=service.url, proxy_url=service.url)
    (entry,) = client.list_models()
    assert (entry.id, entry.name) == ("/v1/models", "GET")
    assert service.requests == []
    client.close()


def test_reads_data_through_the_answers_own_get(client):
    class Answer:
        def __init__(self):
            self.asked = []

        def get(self, key, default):
            self.asked.append((key, default))
            return default

    answers = [Answer(), Answer()]
    client._request = lambda **kwargs: answers.pop(0)
    first, second = answers
    assert client.list_models() == [] and client.list_models() == []
    assert first.asked == [("data", [])] and second.asked == [("data", [])]
    # The default is a new list for every call.
    assert first.asked[0][1] is not second.asked[0][1]


def test_each_call_sends_a_new_request(service, client):
    answer(service, {"data": [GPT]})
    answer(service, {"data": [{"id": "m-2", "name": "Two"}, GPT]})
    first, second = client.list_models(), client.list_models()
    assert [m.id for m in first] == ["m-1"]
    assert [m.id for m in second] == ["m-2", "m-1"]
    assert len(service.requests) == 2
    assert first[0] is not second[1]


# ---- answers ----------------------------------------------------------------------------

ANSWERS = [
    # (answer body, ids of the records returned)
    ({"data": []}, []),
    ({}, []),
    ({"object": "list", "has_more": False}, []),
    ({"data": [GPT]}, ["m-1"]),
    ({"data": [{"id": c, "name": c.upper()} for c in "cab"]}, ["c", "a", "b"]),
    ({"data": [GPT, GPT]}, ["m-1", "m-1"]),
]


@pytest.mark.parametrize(("body", "ids"), ANSWERS)
def test_answers(service, client, body, ids):
    answer(service, body)
    entries = client.list_models()
    assert type(entries) is list
    assert all(type(m) is models.ModelInfo for m in entries)
    assert [m.id for m in entries] == ids


def test_unknown_keys_ignored_and_defaults_filled(service, client):
    answer(service, {"data": [{**GPT, "owned_by": "acme", "object": "model"}]})
    (entry,) = client.list_models()
    assert list(entry.model_dump().items()) == [*GPT.items(), *DEFAULTS.items()]
    assert not hasattr(entry, "owned_by")


def test_entries_are_validated_and_converted(service, client):
    full = {
        "id": "ft-1", "name": "Tuned", "description": None, "context_length": "8192",
        "supports_streaming": False, "supports_functions": True, "supports_vision": True,
        "input_cost_per_1k": 1, "output_cost_per_1k": 2.5, "is_custom": True,
        "base_model": "m-1",
    }  # fmt: skip
    answer(service, {"data": [full]})
    (entry,) = client.list_models()
    assert entry.model_dump() == {**full, "context_length": 8192}
    assert type(entry.input_cost_per_1k) is float


FAILURES = [
    # (answer body, error of the call)
    ([], AttributeError),
    ([GPT], AttributeError),
    (None, AttributeError),
    (3, AttributeError),
    (True, AttributeError),
    ("data", AttributeError),
    ({"data": {"id": "m-1", "name": "One"}}, TypeError),
    ({"data": None}, TypeError),
    ({"data": 7}, TypeError),
    ({"data": [GPT, 1]}, TypeError),
    ({"data": [GPT, "m-2"]}, TypeError),
    ({"data": [GPT, [["id", "x"], ["name", "y"]]]}, TypeError),
    ({"data": [GPT, {"id": "m-2"}]}, ValidationError),
    ({"data": [GPT, {**GPT, "context_length": None}]}, ValidationError),
    ({"data": [GPT, {**GPT, "supports_vision": "sometimes"}]}, ValidationError),
]


@pytest.mark.parametrize(("body", "error"), FAILURES)
def test_malformed_answers_fail_with_no_partial_list(service, client, body, error):
    answer(service, body)
    with pytest.raises(error) as raised:
        client.list_models()
    # The host's or the record library's own error, never one of the library's.
    assert not isinstance(raised.value, exceptions.TrelvaneError)
    if error is ValidationError:
        assert raised.value.title == "ModelInfo"


@pytest.mark.parametrize(
    "response", [Response.text("not json"), Response(200, b""), Response.text("<html/>")]
)
def test_a_body_that_is_not_json_fails_with_attribute_error(service, client, response):
    service.answer("GET", "/v1/models", response)
    with pytest.raises(AttributeError, match="'str' object has no attribute 'get'"):
        client.list_models()


def test_element_with_a_key_that_is_not_text(client):
    client._request = lambda **kwargs: {"data": [GPT, {1: "x"}]}
    with pytest.raises(TypeError, match="keywords must be strings"):
        client.list_models()


# ---- errors -----------------------------------------------------------------------------

STATUSES = [
    (400, exceptions.InvalidRequestError),
    (401, exceptions.AuthenticationError),
    (404, exceptions.NotFoundError),
    (429, exceptions.RateLimitError),
    (500, exceptions.ServerError),
    (503, exceptions.ServerError),
    (418, exceptions.TrelvaneError),
]


@pytest.mark.parametrize(("status", "error"), STATUSES)
def test_error_statuses_propagate(service, client, status, error):
    answer(service, {"detail": "no models for you", "data": [GPT]}, status=status)
    with pytest.raises(error) as raised:
        client.list_models()
    assert raised.value.http_status == status
    assert raised.value.message == "no models for you"
    assert len(service.requests) == 1


def test_transport_failure_propagates(service):
    client = TrelvaneClient(api_key="k", api_url=service.url, proxy_url=closed_port_url())
    with pytest.raises(exceptions.ConnectionError):
        client.list_models()
    assert service.requests == []
    client.close()
