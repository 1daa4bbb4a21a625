"""The API key stays out of every text the library makes, and identifiers cannot
reach outside their path segment. (Certificate checks over real HTTPS are in
test_client_config.py.)"""

import string
import traceback
from urllib.parse import unquote, urlsplit

import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from trelvane_sdk import TrelvaneClient, TrelvaneError
from trelvane_sdk.feedback import FeedbackManager
from trelvane_sdk.tenants import TenantManager
from trelvane_sdk.training import TrainingManager
from tests.support.recording import RecordingClient
from tests.support.service import Response, SilentServer, closed_port_url

SECRET = "sk-very-secret-key-0123456789"


def all_texts(error: BaseException) -> str:
    return str(error) + repr(error) + "".join(traceback.format_exception(error))


class TestKeyStaysOutOfTexts:
    def test_client_texts(self, service):
        client = TrelvaneClient(api_key=SECRET, api_url=service.url, proxy_url=service.url)
        assert SECRET not in str(client) + repr(client)
        assert SECRET not in repr(client._session)

    @pytest.mark.parametrize("status", [400, 401, 403, 404, 429, 500, 503])
    def test_error_answers(self, service, status):
        client = TrelvaneClient(api_key=SECRET, api_url=service.url, proxy_url=service.url)
        service.answer("GET", "/v1/models", Response.json({"detail": "no"}, status=status))
        with pytest.raises(TrelvaneError) as caught:
            client.list_models()
        assert SECRET not in all_texts(caught.value)
        assert service.last.header("Authorization") == f"Bearer {SECRET}"

    @pytest.mark.parametrize("where", ["refused", "silent"])
    def test_failed_requests(self, where):
        if where == "refused":
            client = TrelvaneClient(api_key=SECRET, api_url=closed_port_url(), max_retries=1)
            with pytest.raises(TrelvaneError) as caught:
                client.tenants.list()
        else:
            with SilentServer() as silent:
                client = TrelvaneClient(api_key=SECRET, api_url=silent.url, timeout=0.2,
                                        max_retries=1)
                with pytest.raises(TrelvaneError) as caught:
                    client.tenants.list()
        assert SECRET not in all_texts(caught.value)

    @pytest.mark.parametrize(
        "key",
        [SECRET + "\n", SECRET + "\r\n", " " + SECRET + "\n", "sk-first\nsecond",
         "sk-clé-secrète-0123\n"],
        ids=["newline", "crlf", "blank-and-newline", "inner-newline", "non-ascii"],
    )
    def test_key_the_http_library_refuses(self, service, key):
        # A key read from a file keeps its newline.  requests (from 2.34) refuses
        # the header and repeats its value in its text, which the library's
        # message masks; older releases leave the refusal to http.client, whose
        # ValueError is no failure of requests and passes on unchanged.
        with pytest.raises((requests.exceptions.RequestException, ValueError)) as refusal:
            requests.Session().get(service.url, headers={"Authorization": f"Bearer {key}"})
        client = TrelvaneClient(api_key=key, api_url=service.url, max_retries=1)
        if not isinstance(refusal.value, requests.exceptions.RequestException):
            with pytest.raises(type(refusal.value)) as caught:
                client.tenants.list()
            assert not isinstance(caught.value, TrelvaneError)
            return
        with pytest.raises(TrelvaneError) as caught:
            client.tenants.list()
        text = all_texts(caught.value)
        assert key.strip() not in text and repr(key)[1:-1] not in text
        assert not any(len(part) > 3 and part in text for part in key.split())
        assert str(caught.value).startswith("Request failed: ")
        if repr(key)[1:-1] in str(refusal.value):  # requests repeated the value
            assert "***" in str(caught.value)
        assert service.requests == []

    def test_key_in_a_connection_failure_text(self, service):
        class Session:
            verify = True

            def request(self, **kwargs):
                raise requests.exceptions.ConnectionError(f"refused with {kwargs['headers']}")

        client = TrelvaneClient(api_key=SECRET, api_url=service.url, max_retries=2)
        client._session = Session()
        with pytest.raises(TrelvaneError) as caught:
            client.tenants.list()
        assert SECRET not in all_texts(caught.value)
        assert "Bearer ***" in str(caught.value)

    @pytest.mark.parametrize(
        "key, failure",
        [
            # a short key is masked only as the header's value, never inside other words
            ("k", "broken link"),
            ("k", "broken link, sent {headers}"),
            (1, "GET /v1/x with {headers}"),
            # a key with blanks around it, as a representation shows the header
            (" sk-x\t", "sent {headers}"),
        ],
    )
    def test_only_the_header_value_is_masked(self, service, key, failure):
        sent = {}

        class Session:
            verify = True

            def request(self, **kwargs):
                sent.update(kwargs["headers"])
                raise requests.exceptions.ConnectionError(failure.format(headers=sent))

        client = TrelvaneClient(api_key=key, api_url=service.url, max_retries=1)
        client._session = Session()
        with pytest.raises(TrelvaneError) as caught:
            client.tenants.list()
        expected = failure.format(headers={**sent, "Authorization": "Bearer ***"})
        assert caught.value.args[0] == f"Connection error: {expected}"

    def test_a_str_subclass_key_is_read_as_its_text(self, service):
        class Key(str):
            # what the library must not rely on
            def __format__(self, spec):
                return self

            def strip(self, *args):
                return "e"

            def __len__(self):
                return 10**9

        class Session:
            verify = True

            def request(self, **kwargs):
                raise requests.exceptions.ConnectionError(f"refused: {kwargs['headers']}")

        client = TrelvaneClient(api_key=Key(SECRET), api_url=service.url, max_retries=1)
        client._session = Session()
        with pytest.raises(TrelvaneError) as caught:
            client.tenants.list()
        assert SECRET not in all_texts(caught.value)
        assert caught.value.args[0].startswith("Connection error: refused: {'Content-Type'")
        assert "'Authorization': 'Bearer ***'" in caught.value.args[0]

    def test_streamed_request_failures(self):
        client = TrelvaneClient(api_key=SECRET, proxy_url=closed_port_url())
        stream = client.chat.completions.create(model="m", messages=[], stream=True)
        with pytest.raises(requests.exceptions.ConnectionError) as caught:
            next(stream)
        assert SECRET not in all_texts(caught.value)


BASE = "https://api.trelvane.ai"


identifiers = st.one_of(
    st.text(min_size=1),
    st.text(alphabet="/.?#% &=+;:@\u00e9\u4e2d\U0001f600" + string.ascii_letters, min_size=1),
    st.integers(),
).filter(lambda value: str(value) not in (".", ".."))


def check_one_segment(prefix: str, path: str, identifier) -> None:
    url = BASE + path
    # nothing in the identifier reaches the host or the path above it ...
    parts = urlsplit(url)
    assert parts.netloc == "api.trelvane.ai"
    assert not parts.query and not parts.fragment
    assert path.startswith(prefix)
    segment = path[len(prefix):].split("/")[0]
    assert unquote(segment) == format(identifier, "")
    # ... and the HTTP library sends exactly this URL
    assert requests.Request("GET", url).prepare().url == url


class TestIdentifiersStayInTheirSegment:
    @settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow])
    @given(identifier=identifiers)
    def test_resource_identifiers(self, identifier):
        for call, prefix, suffix in [
            (lambda c: TrainingManager(c).get_metrics(identifier), "/api/v1/training/jobs/",
             "/metrics"),
            (lambda c: TrainingManager(c).delete_dataset(identifier), "/api/v1/datasets/", ""),
            (lambda c: FeedbackManager(c).delete(identifier), "/api/v1/feedback/", ""),
            (lambda c: TenantManager(c).get_usage(identifier), "/api/v1/tenants/", "/usage"),
        ]:
            recorder = RecordingClient(answer={})
            call(recorder)
            path = recorder.last["path"]
            check_one_segment(prefix, path, identifier)
            assert path.endswith(suffix)

    @settings(max_examples=300)
    @given(tenant=identifiers.filter(bool), identifier=identifiers)
    def test_tenant_scoped_paths(self, tenant, identifier):
        recorder = RecordingClient(answer={})
        TrainingManager(recorder).get_metrics(identifier, tenant_id=tenant)
        path = recorder.last["path"]
        check_one_segment("/api/v1/tenants/", path, tenant)
        parts = path.split("/")
        assert parts[:4] == ["", "api", "v1", "tenants"]
        assert parts[5:7] == ["training", "jobs"] and parts[8:] == ["metrics"]
        assert [unquote(parts[4]), unquote(parts[7])] == [format(tenant, ""),
                                                          format(identifier, "")]

    @pytest.mark.parametrize("identifier", [".", "..", ""])
    def test_dot_segments_are_refused_before_anything_is_sent(self, identifier):
        recorder = RecordingClient(answer={})
        with pytest.raises(ValueError, match="path segment"):
            TrainingManager(recorder).delete_dataset(identifier)
        if identifier:  # an empty tenant means no tenant
            with pytest.raises(ValueError, match="path segment"):
                TrainingManager(recorder).list(tenant_id=identifier)
        assert recorder.calls == []

    def test_the_server_sees_one_segment(self, client, service):
        identifier = "../../admin?x=1#frag%2F é"
        service.answer_any(Response.json({"logs": "ok"}))
        assert client.training.get_logs(identifier, tenant_id="t/1") == "ok"
        assert service.last.segments == ["api", "v1", "tenants", "t/1", "training", "jobs",
                                         identifier, "logs"]
