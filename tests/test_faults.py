"""Answers a server can send that go wrong: dropped connections, stalls, huge and
broken bodies, every error status. Each case names the exception it must end in,
and the client must work for the next call."""

import gzip
import json
import time

import pytest
import requests

from trelvane_sdk import AuthenticationError, InvalidRequestError, RateLimitError, TrelvaneError
from trelvane_sdk.exceptions import NotFoundError, ServerError
from trelvane_sdk.exceptions import ConnectionError as LibraryConnectionError
from tests.support.service import Response


def drop_before_status(handler):
    pass  # the connection closes without a byte of answer


def drop_after_headers(handler):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 100\r\n\r\n")
    handler.wfile.flush()


def drop_mid_json(handler):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 100\r\n\r\n{\"data\": [{\"id\": \"m1\", \"na")
    handler.wfile.flush()


def gzip_garbage(handler):
    body = b"this is not gzip at all" * 10
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Encoding: gzip\r\nConnection: close\r\n"
                        b"Content-Length: %d\r\n\r\n%s"
                        % (len(body), body))
    handler.wfile.flush()


def event(index):
    return ("data: " + json.dumps({"id": f"c{index}", "created": 1, "model": "m",
                                   "choices": [{"delta": {"content": str(index)}}]})
            + "\n\n").encode()


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


STREAM_HEADERS = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")


def stream_then_drop(handler):
    handler.wfile.write(STREAM_HEADERS + chunk(event(0)) + chunk(b"data: {\"id\": \"c1\", \"cr"))
    handler.wfile.flush()


def stream_then_stall(handler):
    handler.wfile.write(STREAM_HEADERS + chunk(event(0)))
    handler.wfile.flush()
    time.sleep(1.5)


MODELS_OK = Response.json({"data": [{"id": "m1", "name": "Model one"}]})


@pytest.fixture
def fast_client(client):
    client.timeout = 0.5
    return client


def assert_still_works(client, service):
    service.answer("GET", "/v1/models", MODELS_OK)
    assert [m.id for m in client.list_models()] == ["m1"]


@pytest.mark.parametrize("fault,error,text", [
    (drop_before_status, LibraryConnectionError, "Connection error: "),
    (drop_after_headers, TrelvaneError, "Request failed: "),
    (drop_mid_json, TrelvaneError, "Request failed: "),
    (gzip_garbage, TrelvaneError, "Request failed: "),
])
def test_broken_answers_to_an_ordinary_request(fast_client, service, fault, error, text):
    service.answer_any(Response(raw=fault), times=fast_client.max_retries)
    with pytest.raises(error) as caught:
        fast_client.list_models()
    assert type(caught.value) is error
    assert caught.value.message.startswith(text)
    assert caught.value.http_status is None
    assert len(service.requests) == fast_client.max_retries
    assert_still_works(fast_client, service)


def test_a_broken_first_attempt_is_retried(fast_client, service):
    service.answer_any(Response(raw=drop_before_status))
    service.answer("GET", "/v1/models", MODELS_OK)
    assert [m.id for m in fast_client.list_models()] == ["m1"]
    assert len(service.requests) == 2


@pytest.mark.parametrize("fault,error", [
    (stream_then_drop, requests.exceptions.ChunkedEncodingError),
    (stream_then_stall, requests.exceptions.ConnectionError),
])
def test_broken_streams_reach_the_consumer_as_the_http_library_reports_them(
        fast_client, service, fault, error):
    service.answer_any(Response(raw=fault))
    stream = fast_client.chat.completions.create(model="m", messages=[], stream=True)
    assert next(stream).id == "c0"
    with pytest.raises(error):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)
    assert_still_works(fast_client, service)


def test_a_stream_dropped_before_the_status_line(fast_client, service):
    service.answer_any(Response(raw=drop_before_status))
    stream = fast_client.chat.completions.create(model="m", messages=[], stream=True)
    with pytest.raises(requests.exceptions.ConnectionError):
        next(stream)
    assert len(service.requests) == 1  # a stream is never retried
    assert_still_works(fast_client, service)


def test_a_body_of_fifty_megabytes(client, service):
    content = "x" * (50 * 1024 * 1024)
    service.answer("POST", "/v1/chat/completions", Response.json(
        {"id": "big", "created": 1, "model": "m",
         "choices": [{"message": {"role": "assistant", "content": content}}]}))
    completion = client.chat.completions.create(model="m", messages=[])
    assert len(completion.choices[0].message.content) == len(content)
    assert_still_works(client, service)


def test_an_error_body_of_ten_megabytes_of_html(client, service):
    page = "<html><body>" + "<p>overloaded</p>" * (10 * 1024 * 1024 // 17) + "</body></html>"
    service.answer("GET", "/v1/models", Response.text(page, status=503, content_type="text/html"))
    with pytest.raises(ServerError) as caught:
        client.list_models()
    assert caught.value.http_status == 503
    assert caught.value.message == page
    assert_still_works(client, service)


def test_a_gzip_body_that_is_real_gzip_is_decoded(client, service):
    body = gzip.compress(json.dumps({"data": [{"id": "z", "name": "Zipped"}]}).encode())
    service.answer("GET", "/v1/models", Response(
        200, body, {"Content-Type": "application/json", "Content-Encoding": "gzip"}))
    assert [m.id for m in client.list_models()] == ["z"]


def expected_class(status):
    return {401: AuthenticationError, 429: RateLimitError, 400: InvalidRequestError,
            404: NotFoundError}.get(status, ServerError if status >= 500 else TrelvaneError)


ERROR_BODIES = {
    "detail object": (lambda: Response.json({"detail": "went wrong", "error_code": "E1"}),
                      "went wrong", "E1"),
    "message object": (lambda: Response.json({"message": "said so"}), "said so", None),
    "json list": (lambda: Response.json(["a", "b"]), '["a", "b"]', None),
    "plain text": (lambda: Response.text("plain failure"), "plain failure", None),
    "empty": (lambda: Response(), None, None),
}


@pytest.mark.parametrize("kind", sorted(ERROR_BODIES))
def test_every_error_status_with_each_kind_of_body(client, service, kind):
    make, message, code = ERROR_BODIES[kind]
    for status in range(400, 600):
        answer = make()
        answer.status = status
        service.answer("GET", "/v1/models", answer)
        with pytest.raises(TrelvaneError) as caught:
            client.list_models()
        error = caught.value
        assert type(error) is expected_class(status), status
        assert error.http_status == status, status
        assert error.message == (message if message is not None else f"HTTP {status}"), status
        fixed = {AuthenticationError: "AUTH_ERROR", RateLimitError: "RATE_LIMIT",
                 InvalidRequestError: "INVALID_REQUEST", NotFoundError: "NOT_FOUND",
                 ServerError: "SERVER_ERROR"}
        assert error.error_code == fixed.get(type(error), code), status
    assert len(service.requests) == 200  # an error status is never retried
    assert_still_works(client, service)
