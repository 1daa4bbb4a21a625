"""TrelvaneClient's request layer: headers, routing, retries, decoding and error mapping."""

import builtins
import json
from datetime import datetime, timedelta, timezone
from email.utils import format_datetime

import pytest
import requests
import trelvane_sdk.client as client_module
from trelvane_sdk.client import TrelvaneClient
from trelvane_sdk.exceptions import (
    AuthenticationError,
    InvalidRequestError,
    NotFoundError,
    RateLimitError,
    ServerError,
    TrelvaneError,
)
from trelvane_sdk.exceptions import ConnectionError as TrelvaneConnectionError
from trelvane_sdk.exceptions import TimeoutError as TrelvaneTimeoutError

from tests.support.service import Response, SilentServer, StandIn, closed_port_url

PING = "/api/v1/ping"


def canned(status=200, body=b'{"ok": true}', headers=None):
    """A real requests Response, as the HTTP library would hand it back."""
    response = requests.Response()
    response.status_code = status
    response._content = body
    response.headers.update(headers or {})
    response.encoding = "utf-8"
    return response


class RecordingSession:
    """Stands in for the client's session: records each call of `request` and
    answers from a script of responses and exceptions (the last entry repeats)."""

    def __init__(self, *script):
        self.script = list(script) or [canned()]
        self.calls = []

    def request(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        outcome = self.script[min(len(self.calls), len(self.script)) - 1]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture
def recorded():
    """A client whose session is a RecordingSession; nothing goes over the wire."""
    client = TrelvaneClient(
        api_key="rec-key", api_url="http://api.invalid", proxy_url="http://proxy.invalid",
        timeout=7,
    )
    client._session = RecordingSession()
    return client


def ping(client, **kwargs):
    return client._request(method="GET", path=PING, **kwargs)


def assert_still_usable(client, service):
    service.answer("GET", PING, Response.json({"again": True}))
    assert ping(client) == {"again": True}


# ---- headers --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "api_key, authorization",
    [("test-key", "Bearer test-key"), (None, None), ("", None)],
    ids=["key", "no key", "empty key"],
)
def test_headers_on_the_wire(service, api_key, authorization):
    client = TrelvaneClient(api_key=api_key, api_url=service.url, proxy_url=service.url)
    service.answer("GET", PING, Response.json({}))
    ping(client)
    sent = service.last
    assert sent.header("Content-Type") == "application/json"
    assert sent.header("User-Agent") == "trelvane-sdk-python/1.0.0"
    assert sent.header("Authorization") == authorization


def test_header_map_entries_and_order():
    assert TrelvaneClient(api_key="k")._get_headers() == {
        "Content-Type": "application/json",
        "User-Agent": "trelvane-sdk-python/1.0.0",
        "Authorization": "Bearer k",
    }
    assert list(TrelvaneClient(api_key="k")._get_headers()) == [
        "Content-Type", "User-Agent", "Authorization",
    ]
    assert list(TrelvaneClient()._get_headers()) == ["Content-Type", "User-Agent"]
    assert TrelvaneClient(api_key=1234)._get_headers()["Authorization"] == "Bearer 1234"


def test_every_call_returns_a_distinct_mapping():
    client = TrelvaneClient(api_key="k")
    first, second = client._get_headers(), client._get_headers()
    assert first is not second
    first.clear()
    assert client._get_headers() == second
    client.api_key = "changed"
    assert client._get_headers()["Authorization"] == "Bearer changed"


# ---- base URL and URL forming -----------------------------------------------------------------

ROUTES = [
    ("/v1/chat/completions", "proxy"),
    ("/v1/models", "proxy"),
    ("/v1/chatter", "proxy"),
    ("/v1/models/trelvane-1/extra", "proxy"),
    ("/v1/Chat/completions", "api"),
    ("/V1/models", "api"),
    ("/api/v1/tenants", "api"),
    ("/api/v1/chat", "api"),
    ("/v1/chats", "proxy"),
    ("/v1", "api"),
]


@pytest.fixture
def two_services():
    """Two stand-ins on two ports; each answers any GET with its own name and the path."""
    with StandIn(route_modules=()) as api, StandIn(route_modules=()) as proxy:
        for name, running in (("api", api), ("proxy", proxy)):
            running.route("GET", r".*")(
                lambda request, service, match, name=name: Response.json(
                    {"server": name, "path": request.path}
                )
            )
        yield api, proxy


@pytest.mark.parametrize("path, server", ROUTES, ids=[row[0] for row in ROUTES])
def test_base_url_routing(two_services, path, server):
    api, proxy = two_services
    client = TrelvaneClient(api_url=api.url, proxy_url=proxy.url)
    assert client._get_base_url(path) == (proxy.url if server == "proxy" else api.url)
    assert client._request(method="GET", path=path) == {"server": server, "path": path}
    assert len((proxy if server == "proxy" else api).requests) == 1
    assert len((api if server == "proxy" else proxy).requests) == 0


def test_path_without_leading_slash_goes_to_the_main_api(two_services):
    api, proxy = two_services
    client = TrelvaneClient(api_url=api.url + "/root", proxy_url=proxy.url)
    assert client._get_base_url("v1/chat/completions") == api.url + "/root"
    answer = client._request(method="GET", path="v1/chat/completions")
    assert answer == {"server": "api", "path": "/rootv1/chat/completions"}


@pytest.mark.parametrize(
    "base, path",
    [
        ("http://api.invalid", "/api/v1/tenants"),
        ("http://api.invalid/prefix", "/api/v1/tenants/a%2Fb"),
        ("http://api.invalid", "//api/v1/./x/../y"),
        ("http://api.invalid", "/api/v1/feedback?format=csv"),
        ("http://api.invalid", ""),
    ],
)
def test_url_is_plain_concatenation(recorded, base, path):
    recorded.api_url = base
    recorded._request(method="GET", path=path)
    assert recorded._session.calls[-1][1]["url"] == base + path


def test_routing_and_headers_come_from_the_instance(recorded):
    class Tagged(TrelvaneClient):
        def _get_base_url(self, path):
            return "http://elsewhere.invalid"

        def _get_headers(self):
            headers = super()._get_headers()
            headers["X-Tag"] = "1"
            return headers

    client = Tagged()
    client._session = recorded._session
    client._request(method="GET", path="/v1/models")
    sent = recorded._session.calls[-1][1]
    assert sent["url"] == "http://elsewhere.invalid/v1/models"
    assert sent["headers"]["X-Tag"] == "1"


# ---- what reaches the HTTP library ------------------------------------------------------------


def test_request_keywords_when_nothing_optional_is_given(recorded):
    assert ping(recorded) == {"ok": True}
    [(args, kwargs)] = recorded._session.calls
    assert args == ()
    assert list(kwargs.items()) == [
        ("method", "GET"),
        ("url", "http://api.invalid" + PING),
        ("params", None),
        ("json", None),
        ("files", None),
        ("headers", {"Content-Type": "application/json",
                     "User-Agent": "trelvane-sdk-python/1.0.0",
                     "Authorization": "Bearer rec-key"}),
        ("timeout", 7),
    ]


def test_request_hands_values_on_unchanged(recorded):
    params, body = {"limit": 5, "tags": ["a", "b"]}, {"name": "x", "nested": {"k": [1]}}
    recorded._request(method="PATCH", path=PING, params=params, json=body)
    kwargs = recorded._session.calls[-1][1]
    assert kwargs["method"] == "PATCH"
    assert kwargs["params"] is params and kwargs["json"] is body
    assert params == {"limit": 5, "tags": ["a", "b"]}


@pytest.mark.parametrize(
    "files, content_type",
    [
        ({"file": ("data.jsonl", b"{}\n")}, None),
        ({}, "application/json"),
        (None, "application/json"),
    ],
    ids=["one field", "empty mapping", "none"],
)
def test_files_remove_content_type_only_when_true(recorded, files, content_type):
    recorded._request(method="POST", path=PING, files=files)
    headers = recorded._session.calls[-1][1]["headers"]
    assert headers.get("Content-Type") == content_type
    assert recorded._session.calls[-1][1]["files"] is files
    ping(recorded)
    assert recorded._session.calls[-1][1]["headers"]["Content-Type"] == "application/json"


def test_upload_on_the_wire_carries_the_multipart_type(client, service):
    service.answer("POST", PING, Response.json({"uploaded": True}))
    answer = client._request(method="POST", path=PING, files={"file": ("d.jsonl", b'{"a":1}\n')})
    assert answer == {"uploaded": True}
    assert service.last.header("Content-Type").startswith("multipart/form-data; boundary=")
    assert b'name="file"; filename="d.jsonl"' in service.last.body
    service.answer("POST", PING, Response.json({}))
    client._request(method="POST", path=PING, json={"a": 1})
    assert service.last.header("Content-Type") == "application/json"
    assert service.last.json() == {"a": 1}


def test_stream_request_keywords(recorded):
    body = {"model": "m"}
    response = recorded._request_stream(method="POST", path="/v1/chat/completions", json=body)
    [(args, kwargs)] = recorded._session.calls
    assert response is recorded._session.script[0]
    assert args == ()
    assert list(kwargs) == ["method", "url", "json", "headers", "timeout", "stream"]
    assert kwargs["url"] == "http://proxy.invalid/v1/chat/completions"
    assert kwargs["json"] is body
    assert kwargs["headers"]["Content-Type"] == "application/json"
    assert kwargs["timeout"] == 7 and kwargs["stream"] is True
    recorded._request_stream(method="GET", path="/v1/models")
    assert recorded._session.calls[-1][1]["json"] is None


def test_settings_are_read_at_every_call_and_attempt(recorded):
    first = recorded._session
    second = RecordingSession()

    class SwitchingSession(RecordingSession):
        def request(self, *args, **kwargs):
            super().request(*args, **kwargs)
            recorded._session, recorded.timeout = second, 99
            raise requests.exceptions.ConnectionError("first attempt fails")

    recorded._session = SwitchingSession()
    assert ping(recorded) == {"ok": True}
    assert second.calls[0][1]["timeout"] == 99
    recorded.proxy_url, recorded.api_key = "http://moved.invalid", None
    recorded._request(method="GET", path="/v1/models")
    assert second.calls[-1][1]["url"] == "http://moved.invalid/v1/models"
    assert "Authorization" not in second.calls[-1][1]["headers"]
    assert first.calls == []


# ---- retries ----------------------------------------------------------------------------------


def test_silent_server_exhausts_the_attempts():
    with SilentServer() as silent:
        client = TrelvaneClient(api_url=silent.url, timeout=0.2, max_retries=3)
        with pytest.raises(TrelvaneTimeoutError) as info:
            ping(client)
        assert silent.connections == 3
    error = info.value
    assert error.message == "Request timed out after 0.2s"
    assert error.error_code == "TIMEOUT" and error.http_status is None
    assert error.details == {}
    assert not isinstance(error, builtins.TimeoutError)


@pytest.mark.parametrize("max_retries", [0, -2])
def test_no_retries_still_makes_one_attempt(max_retries):
    with SilentServer() as silent:
        client = TrelvaneClient(api_url=silent.url, timeout=0.2, max_retries=max_retries)
        with pytest.raises(TrelvaneTimeoutError):
            ping(client)
        assert silent.connections == 1


class RedirectingSession(requests.Session):
    """A real session that sends attempt n to the n-th base URL of a list
    (the last one repeats) in place of the client's own base URL."""

    def __init__(self, own_base, *bases):
        super().__init__()
        self.own_base, self.bases, self.attempts = own_base, bases, 0

    def request(self, method, url, **kwargs):
        base = self.bases[min(self.attempts, len(self.bases) - 1)]
        self.attempts += 1
        return super().request(method, url.replace(self.own_base, base, 1), **kwargs)


def test_refused_connection_then_success(client, service):
    client._session = RedirectingSession(service.url, closed_port_url(), service.url)
    service.answer("GET", PING, Response.json({"second": "attempt"}))
    assert ping(client) == {"second": "attempt"}
    assert client._session.attempts == 2
    assert len(service.requests) == 1


def test_timeout_then_two_connection_failures_raise_the_last(service):
    refused_second = refused_third = closed_port_url()
    while refused_third == refused_second:
        refused_third = closed_port_url()
    with SilentServer() as silent:
        client = TrelvaneClient(api_url=service.url, timeout=0.2)
        client._session = RedirectingSession(service.url, silent.url, refused_second,
                                             refused_third)
        with pytest.raises(TrelvaneConnectionError) as info:
            ping(client)
        assert silent.connections == 1 and client._session.attempts == 3
    error = info.value
    assert error.message.startswith("Connection error: ")
    assert f"port={refused_third.rsplit(':', 1)[1]}" in error.message
    assert f"port={refused_second.rsplit(':', 1)[1]}" not in error.message
    assert error.error_code == "CONNECTION_ERROR" and error.http_status is None
    assert not isinstance(error, builtins.ConnectionError)
    assert service.requests == []


def test_failure_of_another_request_kind_is_retried_as_request_failed():
    client = TrelvaneClient(api_url="no-scheme", max_retries=2)
    session = client._session = RedirectingSession("no-scheme", "no-scheme")
    with pytest.raises(TrelvaneError) as info:
        ping(client)
    assert type(info.value) is TrelvaneError
    assert info.value.message.startswith("Request failed: Invalid URL 'no-scheme/api/v1/ping'")
    assert info.value.error_code is None and info.value.http_status is None
    assert session.attempts == 2


TRANSPORT_FAILURES = [
    (requests.exceptions.ConnectTimeout("connect"), TrelvaneTimeoutError,
     "Request timed out after 7s"),
    (requests.exceptions.ReadTimeout("read"), TrelvaneTimeoutError, "Request timed out after 7s"),
    (requests.exceptions.ConnectionError("refused"), TrelvaneConnectionError,
     "Connection error: refused"),
    (requests.exceptions.SSLError("bad certificate"), TrelvaneConnectionError,
     "Connection error: bad certificate"),
    (requests.exceptions.ProxyError("proxy down"), TrelvaneConnectionError,
     "Connection error: proxy down"),
    (requests.exceptions.ChunkedEncodingError("cut short"), TrelvaneError,
     "Request failed: cut short"),
    (requests.exceptions.TooManyRedirects("loop"), TrelvaneError, "Request failed: loop"),
    (requests.exceptions.InvalidHeader("bad header"), TrelvaneError,
     "Request failed: bad header"),
]


@pytest.mark.parametrize(
    "failure, error_class, message", TRANSPORT_FAILURES,
    ids=[type(row[0]).__name__ for row in TRANSPORT_FAILURES],
)
def test_transport_failure_mapping(recorded, failure, error_class, message):
    recorded._session = RecordingSession(failure)
    with pytest.raises(TrelvaneError) as info:
        ping(recorded)
    assert type(info.value) is error_class
    assert info.value.message == message and info.value.args == (message,)
    assert info.value.http_status is None and info.value.details == {}
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert len(recorded._session.calls) == 3
    first = recorded._session.calls[0][1]
    for _, kwargs in recorded._session.calls:  # every attempt sends the same URL and header map
        assert kwargs["url"] == first["url"] and kwargs["headers"] is first["headers"]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "max_retries, attempts",
    [(1, 1), (2, 2), (5, 5), (0, 1), (-1, 1), (True, 1), (Index(2), 2)],
    ids=["1", "2", "5", "0", "-1", "True", "__index__"],
)
def test_attempts_follow_max_retries(recorded, max_retries, attempts):
    recorded.max_retries = max_retries
    recorded._session = RecordingSession(requests.exceptions.ConnectionError("down"))
    with pytest.raises(TrelvaneConnectionError):
        ping(recorded)
    assert len(recorded._session.calls) == attempts


def test_huge_max_retries_stops_at_the_first_answer(recorded):
    recorded.max_retries = 10**30
    recorded._session = RecordingSession(requests.exceptions.ReadTimeout("slow"), canned())
    assert ping(recorded) == {"ok": True}
    assert len(recorded._session.calls) == 2


@pytest.mark.parametrize("max_retries", [2.0, "3", None, [1]], ids=repr)
def test_max_retries_that_is_not_an_integer(recorded, max_retries):
    recorded.max_retries = max_retries
    with pytest.raises(TypeError) as info:
        ping(recorded)
    with pytest.raises(TypeError) as host:
        range(max_retries)
    assert str(info.value) == str(host.value)
    assert recorded._session.calls == []


@pytest.mark.parametrize(
    "failure", [ValueError("not transport"), KeyError("k"), KeyboardInterrupt()], ids=repr
)
def test_other_exceptions_leave_at_once_unchanged(recorded, failure):
    recorded._session = RecordingSession(failure, canned())
    with pytest.raises(type(failure)) as info:
        ping(recorded)
    assert info.value is failure
    assert len(recorded._session.calls) == 1
    assert ping(recorded) == {"ok": True}


def test_answer_handling_is_inside_the_guarded_attempt(client, service):
    class FlakyReader(TrelvaneClient):
        failures = 1

        def _handle_response(self, response, raw=False):
            if self.failures:
                self.failures -= 1
                raise requests.exceptions.ChunkedEncodingError("body cut short")
            return super()._handle_response(response, raw)

    flaky = FlakyReader(api_url=service.url)
    service.answer("GET", PING, Response.json({"n": 1}))
    service.answer("GET", PING, Response.json({"n": 2}))
    assert ping(flaky) == {"n": 2}
    assert len(service.requests) == 2


@pytest.mark.parametrize(
    "name, failure",
    [("NotFoundError", None), ("TrelvaneTimeoutError", requests.exceptions.ReadTimeout("slow")),
     ("TrelvaneConnectionError", requests.exceptions.ConnectionError("down"))],
)
def test_error_classes_come_from_the_client_module(recorded, monkeypatch, name, failure):
    replacement = type("Replacement", (TrelvaneError,), {})
    monkeypatch.setattr(client_module, name, replacement)
    recorded._session = RecordingSession(failure or canned(404, b"{}"))
    with pytest.raises(replacement):
        ping(recorded)


def test_session_without_request(client, service):
    class NoRequest:
        lookups = 0

        def __getattr__(self, name):
            if name == "request":
                NoRequest.lookups += 1
            raise AttributeError(name)

    session = client._session
    client._session = NoRequest()
    with pytest.raises(AttributeError):
        ping(client)
    assert NoRequest.lookups == 1
    client._session = session
    assert_still_usable(client, service)


def test_request_after_close_goes_through_the_same_session(client, service):
    """requests reopens its connection pools when a closed session is used again."""
    session = client._session
    client.close()
    service.answer("GET", PING, Response.json({"after": "close"}))
    assert ping(client) == {"after": "close"}
    assert client._session is session
    client.close()
    assert_still_usable(client, service)


# ---- error answers ------------------------------------------------------------------------------

LIST_DETAIL = [{"loc": ["body", "name"], "msg": "field required", "type": "missing"}]


def body(value):
    return json.dumps(value).encode()


# (id, status, body, class, message, error_code, details, text form)
STATUS_CASES = [
    ("401 detail and code", 401, body({"detail": "bad key", "error_code": "KEY_REVOKED"}),
     AuthenticationError, "bad key", "AUTH_ERROR", {"status_code": 401},
     "bad key [AUTH_ERROR] (HTTP 401)"),
    ("401 empty", 401, b"", AuthenticationError, "HTTP 401", "AUTH_ERROR",
     {"status_code": 401}, "HTTP 401 [AUTH_ERROR] (HTTP 401)"),
    ("429 message", 429, body({"message": "slow down"}), RateLimitError, "slow down",
     "RATE_LIMIT", {}, "slow down [RATE_LIMIT] (HTTP 429)"),
    ("400 code ignored", 400, body({"detail": "bad field", "error_code": "E_FIELD"}),
     InvalidRequestError, "bad field", "INVALID_REQUEST", {},
     "bad field [INVALID_REQUEST] (HTTP 400)"),
    ("400 not JSON", 400, b"not json {", InvalidRequestError, "not json {", "INVALID_REQUEST",
     {}, "not json { [INVALID_REQUEST] (HTTP 400)"),
    ("404 empty object", 404, body({}), NotFoundError, "Unknown error", "NOT_FOUND", {},
     "Unknown error [NOT_FOUND] (HTTP 404)"),
    ("404 code only", 404, body({"error_code": "GONE"}), NotFoundError, "Unknown error",
     "NOT_FOUND", {}, "Unknown error [NOT_FOUND] (HTTP 404)"),
    ("500 detail before message", 500, body({"detail": "d", "message": "m", "error_code": "DB"}),
     ServerError, "d", "SERVER_ERROR", {}, "d [SERVER_ERROR] (HTTP 500)"),
    ("503 text", 503, b"Service Unavailable", ServerError, "Service Unavailable", "SERVER_ERROR",
     {}, "Service Unavailable [SERVER_ERROR] (HTTP 503)"),
    ("502 empty", 502, b"", ServerError, "HTTP 502", "SERVER_ERROR", {},
     "HTTP 502 [SERVER_ERROR] (HTTP 502)"),
    ("599 detail null", 599, body({"detail": None, "message": "m"}), ServerError, None,
     "SERVER_ERROR", {}, "None [SERVER_ERROR] (HTTP 599)"),
    ("403 code", 403, body({"detail": "forbidden", "error_code": "FORBIDDEN"}), TrelvaneError,
     "forbidden", "FORBIDDEN", {}, "forbidden [FORBIDDEN] (HTTP 403)"),
    ("403 empty", 403, b"", TrelvaneError, "HTTP 403", None, {}, "HTTP 403 (HTTP 403)"),
    ("402 message and code", 402, body({"message": "pay first", "error_code": "PAYMENT"}),
     TrelvaneError, "pay first", "PAYMENT", {}, "pay first [PAYMENT] (HTTP 402)"),
    ("409 list", 409, b"[1, 2]", TrelvaneError, "[1, 2]", None, {}, "[1, 2] (HTTP 409)"),
    ("422 list detail", 422, body({"detail": LIST_DETAIL}), TrelvaneError, LIST_DETAIL, None,
     {}, f"{LIST_DETAIL} (HTTP 422)"),
    ("422 code only", 422, body({"error_code": "VALIDATION"}), TrelvaneError, "Unknown error",
     "VALIDATION", {}, "Unknown error [VALIDATION] (HTTP 422)"),
    ("418 JSON text", 418, b'"teapot"', TrelvaneError, '"teapot"', None, {},
     '"teapot" (HTTP 418)'),
    ("405 JSON number", 405, b"42", TrelvaneError, "42", None, {}, "42 (HTTP 405)"),
    ("499 JSON null", 499, b"null", TrelvaneError, "null", None, {}, "null (HTTP 499)"),
]


@pytest.mark.parametrize(
    "status, content, error_class, message, error_code, details, text",
    [row[1:] for row in STATUS_CASES],
    ids=[row[0] for row in STATUS_CASES],
)
def test_error_status_mapping(client, service, status, content, error_class, message,
                              error_code, details, text):
    service.answer("GET", PING, Response(status, content, {"Content-Type": "application/json"}))
    with pytest.raises(TrelvaneError) as info:
        ping(client)
    error = info.value
    assert type(error) is error_class
    assert error.message == message and error.args == (message,)
    assert error.http_status == status
    assert error.error_code == error_code
    assert error.details == details
    assert str(error) == text
    assert error.__cause__ is None and error.__context__ is None
    assert len(service.requests) == 1  # an error status is never repeated
    assert_still_usable(client, service)


@pytest.mark.parametrize(
    "header, expected",
    [
        ("30", 30),
        ("0", 0),
        (None, None),
        ("", None),
        ("2.5", 3),
        ("0.1", 1),
        ("7.0", 7),
        ("Wed, 21 Oct 2015 07:28:00 GMT", 0),
        ("soon", None),
        ("inf", None),
        ("nan", None),
        # a negative wait is no wait, like a date in the past
        ("-5", 0),
        ("-0.5", 0),
        ("-1e308", 0),
        pytest.param("-" + "9" * 400, 0, id="'-99...9' (400 digits)"),
    ],
    ids=repr,
)
def test_retry_after(client, service, header, expected):
    headers = {} if header is None else {"Retry-After": header}
    service.answer("GET", PING, Response.json({"detail": "slow down"}, status=429,
                                              headers=headers))
    with pytest.raises(RateLimitError) as info:
        ping(client)
    assert info.value.retry_after == expected
    assert type(info.value.retry_after) is (int if expected is not None else type(None))
    assert info.value.message == "slow down" and info.value.http_status == 429
    assert_still_usable(client, service)


def test_retry_after_as_a_future_http_date(client, service):
    when = datetime.now(timezone.utc) + timedelta(seconds=120)
    service.answer("GET", PING, Response(429, b"", {"Retry-After": format_datetime(when, True)}))
    with pytest.raises(RateLimitError) as info:
        ping(client)
    assert type(info.value.retry_after) is int
    assert 110 <= info.value.retry_after <= 120
    assert info.value.message == "HTTP 429"


# ---- answers ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, expected",
    [
        (Response(204), ""),
        (Response(200, b""), ""),
        (Response(200, b"null"), None),
        (Response.text("plain words"), "plain words"),
        (Response(201, b"[1, 2]"), [1, 2]),
        (Response(200, b"3.5"), 3.5),
        (Response(200, b'"text"'), "text"),
        (Response(200, b"true"), True),
        (Response(202, body({"id": "t-1", "nested": {"a": None}})),
         {"id": "t-1", "nested": {"a": None}}),
        (Response(302, b'{"moved": false}'), {"moved": False}),
    ],
    ids=["204", "empty", "null", "not JSON", "list", "number", "JSON text", "true", "object",
         "302 without location"],
)
def test_success_answers(client, service, answer, expected):
    service.answer("GET", PING, answer)
    result = ping(client)
    assert result == expected and type(result) is type(expected)


def test_raw_response_returns_text_and_still_raises(client, service):
    service.answer("GET", PING, Response(200, b'{"a": 1}'))
    assert ping(client, raw_response=True) == '{"a": 1}'
    service.answer("GET", PING, Response.json({"detail": "no such export"}, status=404))
    with pytest.raises(NotFoundError, match="no such export"):
        ping(client, raw_response=True)


def test_decoding_errors_other_than_json_pass_through(recorded):
    class Broken(requests.Response):
        ok = True

        def json(self, **kwargs):
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte")

    recorded._session = RecordingSession(Broken())
    with pytest.raises(UnicodeDecodeError):
        ping(recorded)
    assert len(recorded._session.calls) == 1


# ---- streamed requests ------------------------------------------------------------------------


def test_stream_returns_the_open_answer(client, service):
    service.answer("POST", "/v1/chat/completions",
                   Response(200, chunks=[b"data: one\n", 0.05, b"data: two\n"]))
    response = client._request_stream(method="POST", path="/v1/chat/completions",
                                      json={"stream": True})
    assert isinstance(response, requests.Response) and response.ok
    assert list(response.iter_lines()) == [b"data: one", b"data: two"]
    assert service.last.json() == {"stream": True}
    assert service.last.header("Content-Type") == "application/json"
    assert service.last.header("Authorization") == "Bearer test-key"


@pytest.mark.parametrize(
    "status, error_class", [(401, AuthenticationError), (500, ServerError), (409, TrelvaneError)]
)
def test_stream_error_status(client, service, status, error_class):
    service.answer("POST", "/v1/chat/completions",
                   Response.json({"detail": "refused"}, status=status))
    with pytest.raises(TrelvaneError) as info:
        client._request_stream(method="POST", path="/v1/chat/completions", json={})
    assert type(info.value) is error_class
    assert info.value.message == "refused" and info.value.http_status == status
    assert len(service.requests) == 1
    assert_still_usable(client, service)


def test_stream_connection_failure_is_the_http_librarys_own(service):
    client = TrelvaneClient(proxy_url=closed_port_url(), max_retries=3)
    with pytest.raises(requests.exceptions.ConnectionError) as info:
        client._request_stream(method="POST", path="/v1/chat/completions", json={})
    assert not isinstance(info.value, TrelvaneError)


def test_stream_timeout_is_one_attempt():
    with SilentServer() as silent:
        client = TrelvaneClient(proxy_url=silent.url, timeout=0.2, max_retries=3)
        with pytest.raises(requests.exceptions.Timeout) as info:
            client._request_stream(method="POST", path="/v1/chat/completions", json={})
        assert silent.connections == 1
    assert not isinstance(info.value, TrelvaneError)
