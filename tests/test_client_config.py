"""TrelvaneClient: class shape, configuration, namespaces, session and closing."""

# The declared annotations are typing's Optional and Dict objects, which compare
# unequal to the builtin forms, so the expectations spell them the same way.
# ruff: noqa: UP006, UP035, UP045

import gc
import inspect
import ssl
import types
import weakref
from typing import Any, Dict, Optional

import pytest
import requests
import trelvane_sdk.chat as chat_module
import trelvane_sdk.client as client_module
from trelvane_sdk.chat import Chat, ChatCompletions
from trelvane_sdk.client import Trelvane, TrelvaneClient
from trelvane_sdk.exceptions import ConnectionError as TrelvaneConnectionError
from trelvane_sdk.feedback import FeedbackManager
from trelvane_sdk.models import ModelInfo
from trelvane_sdk.tenants import TenantManager
from trelvane_sdk.training import TrainingManager

from tests.support.service import Response, StandIn

DEFAULT_API = "https://api.trelvane.ai"
DEFAULT_PROXY = "https://proxy.trelvane.ai"

CONFIG_ATTRIBUTES = ["api_key", "api_url", "proxy_url", "timeout", "max_retries", "verify_ssl"]
NAMESPACE_ATTRIBUTES = ["chat", "tenants", "feedback", "training"]


# ---- the class itself ---------------------------------------------------------------------------


def test_class_is_a_plain_class_of_the_client_module():
    assert TrelvaneClient.__bases__ == (object,)
    assert type(TrelvaneClient) is type
    assert TrelvaneClient.__module__ == "trelvane_sdk.client"
    assert TrelvaneClient.__name__ == TrelvaneClient.__qualname__ == "TrelvaneClient"
    assert Trelvane is TrelvaneClient
    assert client_module.Trelvane is client_module.TrelvaneClient
    assert Trelvane.__name__ == "TrelvaneClient"
    assert type(Trelvane()) is TrelvaneClient


def test_class_constants():
    constants = [name for name in vars(TrelvaneClient) if name.isupper()]
    assert constants == ["DEFAULT_API_URL", "DEFAULT_PROXY_URL", "DEFAULT_TIMEOUT"]
    assert TrelvaneClient.DEFAULT_API_URL == DEFAULT_API
    assert TrelvaneClient.DEFAULT_PROXY_URL == DEFAULT_PROXY
    assert type(TrelvaneClient.DEFAULT_TIMEOUT) is int
    assert TrelvaneClient.DEFAULT_TIMEOUT == 60


def test_methods_in_declaration_order_and_nothing_else():
    methods = [name for name, value in vars(TrelvaneClient).items() if callable(value)]
    assert methods == [
        "__init__", "_get_headers", "_get_base_url", "_request", "_request_stream",
        "_handle_response", "_handle_error", "list_models", "close", "__enter__", "__exit__",
    ]

    class Empty:
        """What every class statement of the running interpreter puts in a class."""

    assert set(vars(TrelvaneClient)) == {
        *vars(Empty), "DEFAULT_API_URL", "DEFAULT_PROXY_URL", "DEFAULT_TIMEOUT", *methods,
    }


SIGNATURES = [
    (
        "__init__",
        (
            "(self, api_key: Optional[str] = None, api_url: Optional[str] = None,"
            " proxy_url: Optional[str] = None, timeout: int = 60, max_retries: int = 3,"
            " verify_ssl: bool = True)"
        ),
    ),
    ("_get_headers", "(self) -> Dict[str, str]"),
    ("_get_base_url", "(self, path: str) -> str"),
    (
        "_request",
        (
            "(self, method: str, path: str, params: Optional[Dict[str, Any]] = None,"
            " json: Optional[Dict[str, Any]] = None, files: Optional[Dict[str, Any]] = None,"
            " raw_response: bool = False) -> Any"
        ),
    ),
    (
        "_request_stream",
        (
            "(self, method: str, path: str, json: Optional[Dict[str, Any]] = None)"
            " -> requests.models.Response"
        ),
    ),
    ("_handle_response", "(self, response: requests.models.Response, raw: bool = False) -> Any"),
    ("_handle_error", "(self, response: requests.models.Response)"),
    ("list_models", "(self) -> list[trelvane_sdk.models.ModelInfo]"),
    ("close", "(self)"),
    ("__enter__", "(self)"),
    ("__exit__", "(self, exc_type, exc_val, exc_tb)"),
]


@pytest.mark.parametrize("name, text", SIGNATURES, ids=[row[0] for row in SIGNATURES])
def test_method_signature(name, text):
    signature = inspect.signature(getattr(TrelvaneClient, name))
    assert str(signature) == text
    assert all(
        parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        for parameter in signature.parameters.values()
    )


def test_annotations_are_real_typing_objects():
    assert TrelvaneClient.__init__.__annotations__ == {
        "api_key": Optional[str], "api_url": Optional[str], "proxy_url": Optional[str],
        "timeout": int, "max_retries": int, "verify_ssl": bool,
    }
    assert TrelvaneClient._request.__annotations__ == {
        "method": str, "path": str, "params": Optional[Dict[str, Any]],
        "json": Optional[Dict[str, Any]], "files": Optional[Dict[str, Any]],
        "raw_response": bool, "return": Any,
    }
    assert inspect.signature(TrelvaneClient._request_stream).return_annotation is requests.Response
    assert inspect.signature(TrelvaneClient.list_models).return_annotation == list[ModelInfo]
    assert str(inspect.signature(TrelvaneClient)).startswith("(api_key: Optional[str] = None,")


# ---- configuration ------------------------------------------------------------------------------

# (id, constructor keywords, environment, expected api_key, api_url, proxy_url)
CONFIG_CASES = [
    ("nothing anywhere", {}, {}, None, DEFAULT_API, DEFAULT_PROXY),
    ("arguments win", {"api_key": "arg-key", "api_url": "https://a.example",
                       "proxy_url": "https://p.example"},
     {"TRELVANE_API_KEY": "env-key", "TRELVANE_API_URL": "https://env-a.example",
      "TRELVANE_PROXY_URL": "https://env-p.example"},
     "arg-key", "https://a.example", "https://p.example"),
    ("environment beats constants", {},
     {"TRELVANE_API_KEY": "env-key", "TRELVANE_API_URL": "https://env-a.example",
      "TRELVANE_PROXY_URL": "https://env-p.example"},
     "env-key", "https://env-a.example", "https://env-p.example"),
    ("empty arguments fall through to the environment",
     {"api_key": "", "api_url": "", "proxy_url": ""},
     {"TRELVANE_API_KEY": "env-key", "TRELVANE_API_URL": "https://env-a.example",
      "TRELVANE_PROXY_URL": "https://env-p.example"},
     "env-key", "https://env-a.example", "https://env-p.example"),
    ("empty arguments and variables fall through to the constants",
     {"api_key": "", "api_url": "", "proxy_url": ""},
     {"TRELVANE_API_URL": "", "TRELVANE_PROXY_URL": ""},
     None, DEFAULT_API, DEFAULT_PROXY),
    ("empty key variable is stored as the empty text", {"api_key": ""},
     {"TRELVANE_API_KEY": ""}, "", DEFAULT_API, DEFAULT_PROXY),
    ("None arguments read the environment", {"api_key": None, "api_url": None},
     {"TRELVANE_API_KEY": "env-key", "TRELVANE_API_URL": "https://env-a.example"},
     "env-key", "https://env-a.example", DEFAULT_PROXY),
    ("every trailing slash is stripped",
     {"api_url": "https://a.example/base///", "proxy_url": "https://p.example/"}, {},
     None, "https://a.example/base", "https://p.example"),
    ("trailing slashes of variables are stripped", {},
     {"TRELVANE_API_URL": "https://env-a.example//", "TRELVANE_PROXY_URL": "https://p.example/"},
     None, "https://env-a.example", "https://p.example"),
    ("a URL of only slashes is true and stored as the empty text",
     {"api_url": "///", "proxy_url": "/"},
     {"TRELVANE_API_URL": "https://env-a.example", "TRELVANE_PROXY_URL": "https://env-p.example"},
     None, "", ""),
    ("inner slashes stay", {"api_url": "https://a.example//v2/"}, {},
     None, "https://a.example//v2", DEFAULT_PROXY),
]


@pytest.mark.parametrize(
    "kwargs, env, api_key, api_url, proxy_url",
    [row[1:] for row in CONFIG_CASES],
    ids=[row[0] for row in CONFIG_CASES],
)
def test_configuration_sources(monkeypatch, kwargs, env, api_key, api_url, proxy_url):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    client = TrelvaneClient(**kwargs)
    assert (client.api_key, client.api_url, client.proxy_url) == (api_key, api_url, proxy_url)


def test_defaults_and_attribute_order():
    client = TrelvaneClient()
    assert list(vars(client)) == [*CONFIG_ATTRIBUTES, *NAMESPACE_ATTRIBUTES, "_session"]
    assert client.timeout == 60 and type(client.timeout) is int
    assert client.max_retries == 3
    assert client.verify_ssl is True
    assert type(client._session) is requests.Session
    assert client._session.verify is True


def test_environment_is_read_only_when_needed_and_anew(monkeypatch):
    reads = []
    real_getenv = client_module.os.getenv

    def getenv(name, *default):
        reads.append(name)
        return real_getenv(name, *default)

    monkeypatch.setattr(client_module, "os", types.SimpleNamespace(getenv=getenv))
    TrelvaneClient(api_key="k", api_url="https://a.example", proxy_url="https://p.example")
    assert reads == []
    TrelvaneClient()
    assert reads == ["TRELVANE_API_KEY", "TRELVANE_API_URL", "TRELVANE_PROXY_URL"]
    monkeypatch.setenv("TRELVANE_API_URL", "https://later.example/")
    assert TrelvaneClient().api_url == "https://later.example"


def test_six_positional_arguments():
    client = TrelvaneClient("key", "https://a.example/", "https://p.example/", 7, 2, False)
    assert [getattr(client, name) for name in CONFIG_ATTRIBUTES] == [
        "key", "https://a.example", "https://p.example", 7, 2, False,
    ]
    assert client._session.verify is False


def test_argument_binding_errors():
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'retries'"):
        TrelvaneClient(retries=2)
    with pytest.raises(TypeError, match=r"takes from 1 to 7 positional arguments but 8 were"):
        TrelvaneClient("k", "a", "p", 1, 1, True, "extra")


def test_other_settings_are_stored_unchanged():
    timeout = (3.05, 27)
    client = TrelvaneClient(timeout=timeout, max_retries="not checked", verify_ssl=0)
    assert client.timeout is timeout
    assert client.max_retries == "not checked"
    assert client.verify_ssl == 0 and client._session.verify == 0
    assert TrelvaneClient(timeout=None).timeout is None


def test_verify_ssl_as_ca_bundle_path():
    bundle = "certs/company-ca.pem"
    client = TrelvaneClient(verify_ssl=bundle)
    assert client.verify_ssl is bundle
    assert client._session.verify is bundle


# ---- class constants read through the instance -----------------------------------------------


def test_subclass_constant_is_the_fallback():
    class Staging(TrelvaneClient):
        DEFAULT_API_URL = "https://staging.example/"
        DEFAULT_PROXY_URL = ""

    client = Staging()
    assert client.api_url == "https://staging.example"
    assert client.proxy_url == ""  # the constant is taken whatever its value


def test_constant_assigned_on_the_class_before_construction(monkeypatch):
    monkeypatch.setattr(TrelvaneClient, "DEFAULT_PROXY_URL", "https://other-proxy.example//")
    assert TrelvaneClient().proxy_url == "https://other-proxy.example"
    assert TrelvaneClient(proxy_url="https://given.example").proxy_url == "https://given.example"


def test_constant_looked_up_on_the_instance():
    class PerInstance(TrelvaneClient):
        def __init__(self, region, **kwargs):
            self.DEFAULT_API_URL = f"https://{region}.example/"
            super().__init__(**kwargs)

        @property
        def DEFAULT_PROXY_URL(self):
            return f"https://proxy.{self.DEFAULT_API_URL[8:]}"

    client = PerInstance("eu")
    assert client.api_url == "https://eu.example"
    assert client.proxy_url == "https://proxy.eu.example"


def test_default_timeout_is_fixed_when_the_class_is_made(monkeypatch):
    monkeypatch.setattr(TrelvaneClient, "DEFAULT_TIMEOUT", 5)
    assert TrelvaneClient().timeout == 60
    assert inspect.signature(TrelvaneClient.__init__).parameters["timeout"].default == 60


# ---- bad configuration: clear errors, nothing half-built -------------------------------------


@pytest.fixture
def construction_log(monkeypatch):
    """Records, in order, every namespace built and every session opened.

    The namespace classes are replaced in the client module's namespace, where the
    constructor looks them up at each construction."""
    events = []

    def stand_in(name):
        def __init__(self, client):
            self._client = client
            events.append((name, list(vars(client))))

        return type(name, (), {"__init__": __init__})

    for name in ("Chat", "TenantManager", "FeedbackManager", "TrainingManager"):
        monkeypatch.setattr(client_module, name, stand_in(name))

    class RecordingSession(requests.Session):
        def __init__(self, *args, **kwargs):
            events.append(("Session", args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(requests, "Session", RecordingSession)
    return events


def test_namespaces_built_in_order_before_the_session(construction_log):
    client = TrelvaneClient(verify_ssl="bundle.pem")
    assert construction_log == [
        ("Chat", CONFIG_ATTRIBUTES),
        ("TenantManager", [*CONFIG_ATTRIBUTES, "chat"]),
        ("FeedbackManager", [*CONFIG_ATTRIBUTES, "chat", "tenants"]),
        ("TrainingManager", [*CONFIG_ATTRIBUTES, "chat", "tenants", "feedback"]),
        ("Session", (), {}),
    ]
    assert type(client.chat).__name__ == "Chat" and client.chat._client is client
    assert client._session.verify == "bundle.pem"


def test_failing_namespace_leaves_no_session(construction_log, monkeypatch):
    class Broken:
        def __init__(self, client):
            raise RuntimeError("feedback unavailable")

    monkeypatch.setattr(client_module, "FeedbackManager", Broken)
    with pytest.raises(RuntimeError, match="feedback unavailable"):
        TrelvaneClient()
    assert [event[0] for event in construction_log] == ["Chat", "TenantManager"]


class NoneApiUrl(TrelvaneClient):
    DEFAULT_API_URL = None


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: TrelvaneClient(api_url=8080), AttributeError),
        (lambda: TrelvaneClient(api_url=["https://a.example/"]), AttributeError),
        (lambda: TrelvaneClient(proxy_url=b"https://p.example/"), TypeError),
        (lambda: NoneApiUrl(), AttributeError),
    ],
    ids=["int", "list", "bytes", "None constant"],
)
def test_url_that_is_not_text(construction_log, make, error):
    with pytest.raises(error):
        make()
    assert construction_log == []


def test_str_subclass_url_is_stripped():
    class Url(str):
        pass

    client = TrelvaneClient(api_url=Url("https://a.example//"))
    assert client.api_url == "https://a.example"


# ---- namespaces -------------------------------------------------------------------------------


def test_namespaces_refer_back_to_the_client():
    client = TrelvaneClient()
    assert type(client.chat) is Chat
    assert type(client.chat.completions) is ChatCompletions
    assert type(client.tenants) is TenantManager
    assert type(client.feedback) is FeedbackManager
    assert type(client.training) is TrainingManager
    for namespace in (client.chat.completions, client.tenants, client.feedback, client.training):
        assert vars(namespace) == {"_client": client}
    assert vars(client.chat) == {"completions": client.chat.completions}
    assert not hasattr(client.chat, "_client")

    other = TrelvaneClient()
    for name in NAMESPACE_ATTRIBUTES:
        assert getattr(other, name) is not getattr(client, name)
    assert other.tenants._client is other


NAMESPACE_CLASSES = [ChatCompletions, TenantManager, FeedbackManager, TrainingManager]


@pytest.mark.parametrize("cls", [Chat, *NAMESPACE_CLASSES], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("value", [None, 0, "not a client", object()], ids=repr)
def test_namespace_constructors_accept_anything(cls, value):
    for namespace in (cls(value), cls(client=value)):
        inner = namespace.completions if cls is Chat else namespace
        assert inner._client is value


@pytest.mark.parametrize("cls", [Chat, *NAMESPACE_CLASSES], ids=lambda cls: cls.__name__)
def test_namespace_constructor_signature(cls):
    assert str(inspect.signature(cls.__init__)) == "(self, client: 'TrelvaneClient')"
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == (
        f"{cls.__name__}.__init__() missing 1 required positional argument: 'client'"
    )


def test_chat_looks_up_chat_completions_at_each_call(monkeypatch):
    built = []

    class Recording:
        def __init__(self, *args, **kwargs):
            built.append((args, kwargs))

    monkeypatch.setattr(chat_module, "ChatCompletions", Recording)
    client = TrelvaneClient()
    assert type(client.chat.completions) is Recording
    assert built == [((client,), {})]


def test_dropped_client_is_freed_with_its_namespaces():
    client = TrelvaneClient()
    parts = [client, client.chat, client.chat.completions, client.tenants, client.feedback,
             client.training, client._session]
    refs = [weakref.ref(part) for part in parts]
    del client, parts
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)


# ---- closing ------------------------------------------------------------------------------------


class CountingSession(requests.Session):
    def __init__(self):
        super().__init__()
        self.closed = 0

    def close(self):
        self.closed += 1
        super().close()


@pytest.fixture
def counted():
    client = TrelvaneClient()
    client._session = CountingSession()
    return client


def test_close_closes_only_the_session(counted):
    namespaces = [getattr(counted, name) for name in NAMESPACE_ATTRIBUTES]
    assert counted.close() is None
    counted.close()  # a second close is not refused
    assert counted._session.closed == 2
    assert [getattr(counted, name) for name in NAMESPACE_ATTRIBUTES] == namespaces


def test_with_block_returns_the_client_and_closes(counted):
    with counted as entered:
        assert entered is counted
        assert counted._session.closed == 0
    assert counted._session.closed == 1
    assert counted.__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        counted.__exit__()


def test_exception_in_with_block_passes_on_after_closing(counted):
    failure = ValueError("inside the block")
    with pytest.raises(ValueError) as info, counted:
        raise failure
    assert info.value is failure
    assert counted._session.closed == 1


def test_exit_looks_up_close_on_the_instance():
    calls = []

    class Tracked(TrelvaneClient):
        def close(self):
            calls.append("subclass")
            super().close()

    with Tracked():
        pass
    assert calls == ["subclass"]

    client = TrelvaneClient()
    client.close = lambda: calls.append("instance")
    with pytest.raises(KeyError), client:
        raise KeyError("x")
    assert calls == ["subclass", "instance"]


def test_close_failure_passes_on(counted):
    def broken_close():
        raise OSError("close failed")

    counted._session.close = broken_close
    with pytest.raises(OSError, match="close failed"):
        counted.close()
    with pytest.raises(OSError, match="close failed") as info, counted:
        raise ValueError("inside the block")
    assert type(info.value.__context__) is ValueError


# ---- certificate checks over real HTTPS ------------------------------------------------------


@pytest.fixture
def https_service(tmp_path, monkeypatch):
    trustme = pytest.importorskip("trustme")
    # requests lets these variables replace the session's own verify setting.
    monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    authority = trustme.CA()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    authority.issue_cert("127.0.0.1").configure_cert(context)
    bundle = tmp_path / "ca.pem"
    authority.cert_pem.write_to_path(str(bundle))
    with StandIn(tls=context) as running:
        running.route("GET", r"/api/v1/ping")(lambda request, service, match: Response.json("pong"))
        running.bundle = str(bundle)
        yield running


def test_ca_bundle_path_verifies_the_server(https_service):
    with TrelvaneClient(api_url=https_service.url, verify_ssl=https_service.bundle) as client:
        assert client._request(method="GET", path="/api/v1/ping") == "pong"


def test_default_verification_refuses_an_unknown_authority(https_service):
    client = TrelvaneClient(api_url=https_service.url, max_retries=1)
    with pytest.raises(TrelvaneConnectionError, match="CERTIFICATE_VERIFY_FAILED"):
        client._request(method="GET", path="/api/v1/ping")


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_verification_switched_off(https_service):
    with TrelvaneClient(api_url=https_service.url, verify_ssl=False) as client:
        assert client._request(method="GET", path="/api/v1/ping") == "pong"
