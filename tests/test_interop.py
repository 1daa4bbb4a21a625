"""The interop layer seen from Python: native functions against Python twins.

The twins below are what the classes would be in plain Python: same names,
qualified names, parameters, defaults and annotations. Every comparison runs
the same thing against the native object and its twin. Differences that come
from the native function not being a Python function at all (no `__code__`,
`inspect.isfunction` false, no frame in tracebacks) are left out.
"""

# The twins carry the annotations of the native declarations (typing's
# Optional and Dict), so the modern spellings would not compare equal.
# ruff: noqa: UP006, UP035, UP045

import functools
import gc
import inspect
import pickle
import pydoc
import sys
import types
import typing
import weakref
from typing import Any, Dict, Optional

import pytest
import requests

from tests import twins_exceptions as twin_errors
from trelvane_sdk import chat, client, exceptions, feedback, models, tenants, training

Native = client.TrelvaneClient


def twin_of(native_cls):
    """Give a twin class the module and help texts of its native class."""

    def decorate(cls):
        cls.__module__ = native_cls.__module__
        cls.__doc__ = native_cls.__doc__
        for name, value in vars(cls).items():
            if inspect.isfunction(value):
                value.__module__ = native_cls.__module__
                value.__doc__ = vars(native_cls)[name].__doc__
        return cls

    return decorate


@twin_of(Native)
class TrelvaneClient:
    """Twin of the client (the decorator lends it the native help text)."""

    DEFAULT_API_URL = Native.DEFAULT_API_URL
    DEFAULT_PROXY_URL = Native.DEFAULT_PROXY_URL
    DEFAULT_TIMEOUT = 60

    def __init__(
        self,
        api_key: Optional[str] = None,
        api_url: Optional[str] = None,
        proxy_url: Optional[str] = None,
        timeout: int = DEFAULT_TIMEOUT,
        max_retries: int = 3,
        verify_ssl: bool = True,
    ):
        # What the native constructor sets on the instance, so that a class
        # statement lists the same static attributes.
        self.api_key = api_key
        self.api_url = api_url
        self.proxy_url = proxy_url
        self.timeout = timeout
        self.max_retries = max_retries
        self.verify_ssl = verify_ssl
        self.chat = self.tenants = self.feedback = self.training = None
        self._session = None

    def _get_headers(self) -> Dict[str, str]:
        pass

    def _get_base_url(self, path: str) -> str:
        pass

    def _request(
        self,
        method: str,
        path: str,
        params: Optional[Dict[str, Any]] = None,
        json: Optional[Dict[str, Any]] = None,
        files: Optional[Dict[str, Any]] = None,
        raw_response: bool = False,
    ) -> Any:
        pass

    def _request_stream(
        self, method: str, path: str, json: Optional[Dict[str, Any]] = None
    ) -> requests.Response:
        pass

    def _handle_response(self, response: requests.Response, raw: bool = False) -> Any:
        pass

    def _handle_error(self, response: requests.Response):
        pass

    def list_models(self) -> list[models.ModelInfo]:
        pass

    def close(self):
        pass

    def __enter__(self):
        pass

    def __exit__(self, exc_type, exc_val, exc_tb):
        pass


@twin_of(tenants.TenantManager)
class TenantManager:
    def __init__(self, client: "TrelvaneClient"):
        self._client = client


@twin_of(feedback.FeedbackManager)
class FeedbackManager:
    def __init__(self, client: "TrelvaneClient"):
        self._client = client


@twin_of(training.TrainingManager)
class TrainingManager:
    def __init__(self, client: "TrelvaneClient"):
        self._client = client


@twin_of(chat.ChatCompletions)
class ChatCompletions:
    def __init__(self, client: "TrelvaneClient"):
        self._client = client


@twin_of(chat.Chat)
class Chat:
    def __init__(self, client: "TrelvaneClient"):
        self.completions = ChatCompletions(client)


NAMESPACES = {
    "TenantManager": (tenants.TenantManager, TenantManager),
    "FeedbackManager": (feedback.FeedbackManager, FeedbackManager),
    "TrainingManager": (training.TrainingManager, TrainingManager),
    "ChatCompletions": (chat.ChatCompletions, ChatCompletions),
    "Chat": (chat.Chat, Chat),
}

# (native function, twin function): every method of the client, the namespace
# constructors and the error family's constructors and text form.
# fmt: off
PAIRS = [
    *[
        pytest.param(vars(Native)[name], vars(TrelvaneClient)[name], id=f"client.{name}")
        for name in vars(TrelvaneClient)
        if inspect.isfunction(vars(TrelvaneClient)[name])
    ],
    *[
        pytest.param(native_cls.__init__, twin_cls.__init__, id=f"{name}.__init__")
        for name, (native_cls, twin_cls) in NAMESPACES.items()
    ],
    *[
        pytest.param(
            getattr(exceptions, name).__init__,
            getattr(twin_errors, name).__init__,
            id=f"{name}.__init__",
        )
        for name in twin_errors.CLASS_NAMES
    ],
    pytest.param(exceptions.TrelvaneError.__str__, twin_errors.TrelvaneError.__str__,
                 id="TrelvaneError.__str__"),
]
# fmt: on


def parameters(signature):
    return [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()]


@pytest.fixture
def native_client():
    instance = Native(api_key="k", api_url="http://127.0.0.1:9", proxy_url="http://127.0.0.1:9")
    yield instance
    instance.close()


# ---- what the functions declare ------------------------------------------------


def test_client_methods_in_declaration_order():
    def methods(cls):
        return [name for name, value in vars(cls).items() if callable(value)]

    assert methods(Native) == methods(TrelvaneClient)
    assert client.Trelvane is Native


class Plain:
    """A class statement of the running interpreter, left as it made it."""


def test_client_namespace_is_that_of_a_class_statement():
    # The same keys in the same order as the running interpreter's class
    # statement gives.  The twin lost its __firstlineno__ (from 3.13) when the
    # decorator moved it to the native module, as any class does: compare that
    # key with a plain class statement instead.
    def keys(cls):
        return [key for key in vars(cls) if key != "__firstlineno__"]

    assert keys(Native) == keys(TrelvaneClient)
    assert ("__firstlineno__" in vars(Native)) == ("__firstlineno__" in vars(Plain))
    line = vars(Native).get("__firstlineno__")
    assert line is None or (type(line) is int and line >= 1)


def test_record_namespaces_are_those_of_class_statements():
    import pydantic

    class Record(pydantic.BaseModel):
        """A record written as a class statement."""

        name: str

    statement = ["__module__", "__firstlineno__", "__annotations__", "__doc__",
                 "__static_attributes__"]
    statement = [key for key in vars(Record) if key in statement]
    names = [name for name, value in vars(models).items()
             if isinstance(value, type) and value.__module__ == models.__name__]
    lines = []
    for name in names:
        cls = getattr(models, name)
        assert [key for key in vars(cls) if key in statement] == statement, name
        assert vars(cls).get("__static_attributes__") == vars(Record).get("__static_attributes__")
        lines.append(vars(cls).get("__firstlineno__"))
    # without source lines, the records are numbered in the order they are declared
    numbered = "__firstlineno__" in vars(Record)
    assert lines == (list(range(1, len(names) + 1)) if numbered else [None] * len(names))


@pytest.mark.parametrize(
    ("native", "twin"),
    [
        pytest.param(Native, TrelvaneClient, id="TrelvaneClient"),
        *[pytest.param(native, twin, id=name) for name, (native, twin) in NAMESPACES.items()],
    ],
)
def test_static_attributes_are_what_the_methods_set_on_self(native, twin, native_client):
    # From 3.13 a class statement lists the attributes its methods set on self.
    assert vars(native).get("__static_attributes__") == vars(twin).get("__static_attributes__")
    if "__static_attributes__" in vars(Plain):
        instance = native_client if native is Native else native(native_client)
        assert set(native.__static_attributes__) == set(vars(instance))


@pytest.mark.parametrize(("native", "twin"), PAIRS)
def test_signature_matches_twin(native, twin):
    native_sig, twin_sig = inspect.signature(native), inspect.signature(twin)
    assert str(native_sig) == str(twin_sig)
    assert parameters(native_sig) == parameters(twin_sig)
    assert native_sig.return_annotation == twin_sig.return_annotation
    assert native_sig == twin_sig


@pytest.mark.parametrize(("native", "twin"), PAIRS)
def test_function_attributes_match_twin(native, twin):
    for attribute in (
        "__name__",
        "__qualname__",
        "__defaults__",
        "__kwdefaults__",
        "__annotations__",
    ):
        assert getattr(native, attribute) == getattr(twin, attribute), attribute
    assert twin_errors.normalise(twin.__module__) == native.__module__
    assert native.__module__ == native.__globals__["__name__"]
    assert isinstance(native.__doc__, str) and native.__doc__.strip()
    assert inspect.get_annotations(native) == inspect.get_annotations(twin)
    assert repr(native).split(" at ")[0] == repr(twin).split(" at ")[0]
    assert vars(native) == {}


@pytest.mark.parametrize(
    "name", ["__init__", "_request", "_request_stream", "list_models", "_handle_response"]
)
def test_type_hints_match_twin(name):
    assert typing.get_type_hints(getattr(Native, name)) == typing.get_type_hints(
        getattr(TrelvaneClient, name)
    )


def test_bound_method_signature_matches_twin(native_client):
    twin_client = TrelvaneClient()
    for name in ("_request", "_get_base_url", "close", "__exit__"):
        assert inspect.signature(getattr(native_client, name)) == inspect.signature(
            getattr(twin_client, name)
        )
    partial = functools.partial(Native._request, native_client, "GET")
    assert inspect.signature(partial) == inspect.signature(
        functools.partial(TrelvaneClient._request, twin_client, "GET")
    )


def test_help_of_the_client_class_is_that_of_the_python_class():
    assert pydoc.render_doc(Native, renderer=pydoc.plaintext) == pydoc.render_doc(
        TrelvaneClient, renderer=pydoc.plaintext
    )


def test_help_of_a_bound_method_is_that_of_the_python_method(native_client):
    twin_client = TrelvaneClient()
    for name in ("_request", "close", "__init__"):
        assert pydoc.render_doc(
            getattr(native_client, name), renderer=pydoc.plaintext
        ) == pydoc.render_doc(getattr(twin_client, name), renderer=pydoc.plaintext)


def test_help_of_a_bare_function_differs_only_in_its_description():
    # pydoc calls a Python function "function NAME" after inspect.isfunction,
    # which no other type passes; the rest of the page is the same.
    native_page = pydoc.render_doc(Native._request, renderer=pydoc.plaintext)
    twin_page = pydoc.render_doc(TrelvaneClient._request, renderer=pydoc.plaintext)
    assert native_page.splitlines()[1:] == twin_page.splitlines()[1:]


def test_wrapping_with_functools_wraps_keeps_the_signature():
    def wrap(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            return function(*args, **kwargs)

        return wrapper

    native_wrapper, twin_wrapper = wrap(Native._request), wrap(TrelvaneClient._request)
    assert inspect.signature(native_wrapper) == inspect.signature(twin_wrapper)
    for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__"):
        assert getattr(native_wrapper, attribute) == getattr(twin_wrapper, attribute)
    assert native_wrapper.__wrapped__ is Native._request


# ---- argument binding: the host's TypeError texts ---------------------------


class Key(str):
    """A keyword name that is a text subclass."""


def make_targets(family):
    """Callables by name, for the native family or the twin family."""
    if family == "native":
        instance = Native(api_url="http://127.0.0.1:9", proxy_url="http://127.0.0.1:9")
        cls, errors, managers = Native, exceptions, {k: v[0] for k, v in NAMESPACES.items()}
    else:
        instance = TrelvaneClient()
        cls, errors, managers = (
            TrelvaneClient,
            twin_errors,
            {k: v[1] for k, v in NAMESPACES.items()},
        )
    return instance, {
        "Client": cls,
        "Client.__init__": cls.__init__,
        "Client.close": cls.close,
        "client.close": instance.close,
        "client._get_base_url": instance._get_base_url,
        "client._request": instance._request,
        "client.__exit__": instance.__exit__,
        "TenantManager": managers["TenantManager"],
        "Chat": managers["Chat"],
        "TrelvaneError": errors.TrelvaneError,
        "RateLimitError": errors.RateLimitError,
        "TrainingJobNotFoundError": errors.TrainingJobNotFoundError,
    }


C = object()  # stands for "the client" in the table below

# (target, positional arguments, keyword arguments)
# fmt: off
CALLS = [
    # missing one, two, three required
    ("Client.close", (), {}),
    ("client._get_base_url", (), {}),
    ("client._request", (), {}),
    ("client._request", ("GET",), {}),
    ("client._request", (), {"path": "/x"}),
    ("client.__exit__", (), {}),
    ("client.__exit__", (None,), {}),
    ("client.__exit__", (), {"exc_tb": None}),
    ("TenantManager", (), {}),
    ("TrelvaneError", (), {}),
    ("TrelvaneError", (), {"details": {"a": 1}}),
    ("TrainingJobNotFoundError", (), {}),
    # too many positional, without and with defaults
    ("client.close", (1,), {}),
    ("client._get_base_url", ("/a", "/b"), {}),
    ("client.__exit__", (1, 2, 3, 4), {}),
    ("TenantManager", (C, C), {}),
    ("Client", (1, 2, 3, 4, 5, 6, 7), {}),
    ("Client.__init__", (C, 1, 2, 3, 4, 5, 6, 7), {}),
    ("client._request", ("GET", "/x", 1, 2, 3, 4, 5), {}),
    ("TrelvaneError", ("m", 1, 2, 3, 4), {}),
    ("RateLimitError", ("m", 1, 2), {}),
    ("TrainingJobNotFoundError", ("j", "k"), {}),
    # unexpected keyword
    ("Client", (), {"x": 1}),
    ("Client", (), {"api_key": "k", "apikey": "k"}),
    ("client.close", (), {"force": True}),
    ("TenantManager", (C,), {"tenant": 1}),
    ("TrelvaneError", ("m",), {"status": 1}),
    # multiple values for an argument
    ("Client", ("k",), {"api_key": "k"}),
    ("Client", (None, None, None, 5), {"timeout": 5}),
    ("client._request", ("GET",), {"method": "POST"}),
    ("TenantManager", (C,), {"client": C}),
    ("RateLimitError", ("m", 1), {"retry_after": 2}),
    ("TrelvaneError", ("m",), {"message": "m"}),
    # the first fault in keyword order decides which refusal
    ("Client", ("k",), {"zzz": 1, "api_key": 2}),
    ("Client", ("k",), {"api_key": 2, "zzz": 1}),
    ("Client", (1, 2, 3, 4, 5, 6, 7), {"zzz": 1}),
    ("client._request", (), {"raw_response": True, "method": "GET", "json": 1}),
    # keywords that are not texts
    ("Client", (), {1: 2}),
    ("client.close", (), {1: 2}),
    ("RateLimitError", (), {1: 2}),
    ("TrelvaneError", ("m",), {None: 2}),
    # the collector takes unknown keywords on to the parent
    ("RateLimitError", (), {"details": {"a": 1}}),
    ("RateLimitError", (), {"retry_after": 3, "details": {"a": 1}}),
    ("RateLimitError", (), {"unknown": 1}),
    ("RateLimitError", (), {"message": "m", "retry_after": 1, "details": {"z": 0}}),
    # positional and keyword mixed, accepted
    ("Client", ("k",), {"timeout": 5, "verify_ssl": False}),
    ("Client", (), {Key("api_key"): "k"}),
    ("Client.__init__", (C,), {"max_retries": 1}),
    ("TenantManager", (), {"client": C}),
    ("Chat", (C,), {}),
    ("RateLimitError", ("m",), {"retry_after": 4}),
    ("TrelvaneError", ("m", 500), {"details": {"x": 1}, "error_code": "E"}),
    ("TrainingJobNotFoundError", (), {"job_id": "j", "http_status": 404}),
]
# fmt: on


def call_outcome(family, target, args, kwargs):
    instance, targets = make_targets(family)
    args = tuple(instance if a is C else a for a in args)
    kwargs = {k: (instance if v is C else v) for k, v in kwargs.items()}
    try:
        result = targets[target](*args, **kwargs)
    except TypeError as exc:
        return ("TypeError", twin_errors.normalise(str(exc)))
    finally:
        instance.close()
    if isinstance(result, Native):
        result.close()
    if isinstance(result, BaseException):
        return ("made", type(result).__name__, result.args, list(vars(result).items()), str(result))
    if target == "Client" or target.startswith(("TenantManager", "Chat")):
        return ("made", type(result).__name__)
    return ("returned",)


@pytest.mark.parametrize(("target", "args", "kwargs"), CALLS)
def test_call_matches_twin(target, args, kwargs):
    native = call_outcome("native", target, args, kwargs)
    assert native == call_outcome("twin", target, args, kwargs)


def test_call_table_covers_every_refusal_text():
    texts = [call_outcome("native", *row) for row in CALLS]
    refusals = " | ".join(t[1] for t in texts if t[0] == "TypeError")
    for piece in [
        "missing 1 required positional argument: 'self'",
        "missing 2 required positional arguments: 'method' and 'path'",
        "missing 3 required positional arguments: 'exc_type', 'exc_val', and 'exc_tb'",
        "TrelvaneClient.close() takes 1 positional argument but 2 were given",
        "TrelvaneClient.__init__() takes from 1 to 7 positional arguments but 8 were given",
        "TrelvaneClient.__init__() got an unexpected keyword argument 'x'",
        "TrelvaneClient.__init__() got multiple values for argument 'api_key'",
        "keywords must be strings",
        "TrelvaneError.__init__() got an unexpected keyword argument 'unknown'",
    ]:
        assert piece in refusals


def test_refusal_after_defaults_change_follows_them():
    saved = Native._get_base_url.__defaults__
    texts = []
    try:
        for function in (Native._get_base_url, TrelvaneClient._get_base_url):
            function.__defaults__ = ("/v1/chat",)
            with pytest.raises(TypeError) as caught:
                function(1, 2, 3)
            texts.append(str(caught.value))
            function.__defaults__ = None
    finally:
        Native._get_base_url.__defaults__ = saved
    assert texts[0] == texts[1]
    assert "takes from 1 to 2 positional arguments but 3 were given" in texts[0]


# ---- binding to instances and calling through the usual tools -------------------


def test_binding_to_instances_is_that_of_functions(native_client):
    bound = native_client.close
    assert type(bound) is types.MethodType
    assert bound.__func__ is Native.close and bound.__self__ is native_client
    assert bound == native_client.close and hash(bound) == hash(native_client.close)
    assert Native.close is vars(Native)["close"]
    assert Native.close.__get__(None, Native) is Native.close
    assert Native.close.__get__(native_client) == bound
    assert types.MethodType(Native.close, native_client) == bound
    for function in (Native.close, TrelvaneClient.close):
        with pytest.raises(TypeError, match=r"^__get__\(None, None\) is invalid$"):
            function.__get__(None, None)
    assert inspect.ismethod(bound) and inspect.isroutine(Native.close)
    assert callable(Native.close)


def test_calls_through_getattr_partial_and_map(native_client):
    paths = ["/v1/chat/completions", "/api/v1/tenants", "/v1/models"]
    expected = [native_client._get_base_url(p) for p in paths]
    assert expected == ["http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"]
    native_client.proxy_url = "http://proxy"
    expected = ["http://proxy", "http://127.0.0.1:9", "http://proxy"]
    assert list(map(native_client._get_base_url, paths)) == expected
    assert list(map(Native._get_base_url, [native_client] * 3, paths)) == expected
    assert [native_client._get_base_url(p) for p in paths] == expected
    assert functools.partial(Native._get_base_url, native_client)(paths[0]) == "http://proxy"
    assert functools.partial(Native._get_base_url, path=paths[1])(native_client) == expected[1]
    assert Native._get_base_url.__call__(native_client, paths[2]) == "http://proxy"
    method_caller = __import__("operator").methodcaller("_get_base_url", paths[0])
    assert method_caller(native_client) == "http://proxy"


def test_staticmethod_and_classmethod_wrap_native_functions():
    class Holder:
        api_url = "http://main"
        proxy_url = "http://chat"
        plain = staticmethod(Native._get_base_url)
        on_class = classmethod(Native._get_base_url)
        borrowed = Native._get_base_url

    holder = Holder()
    assert holder.plain(holder, "/v1/chat") == "http://chat"
    assert Holder.on_class("/api/v1/x") == holder.on_class("/api/v1/x") == "http://main"
    assert holder.borrowed("/v1/models") == "http://chat"
    assert vars(Holder)["plain"].__wrapped__ is Native._get_base_url
    assert vars(Holder)["plain"].__qualname__ == "TrelvaneClient._get_base_url"
    # a method used outside its class still chains from the class it was defined in,
    # and is refused in the running interpreter's own words
    with pytest.raises(TypeError) as twin_refusal:
        twin_errors.NotFoundError.__init__(holder)
    with pytest.raises(TypeError) as refusal:
        exceptions.NotFoundError.__init__(holder)
    assert str(refusal.value) == str(twin_refusal.value)


# ---- subclassing in Python ------------------------------------------------------


def test_subclass_overrides_methods_and_calls_super(service):
    class MyClient(Native):
        def __init__(self, *args, marker=None, **kwargs):
            super().__init__(*args, **kwargs)
            self.marker = marker

        def close(self):
            self.closed_by_subclass = True
            super().close()

        def _get_base_url(self, path):
            return super()._get_base_url(path).upper()

    with MyClient(api_url="http://h/", proxy_url="http://p//", marker=7) as instance:
        assert isinstance(instance, Native) and type(instance) is MyClient
        assert (instance.api_url, instance.proxy_url, instance.marker) == (
            "http://h",
            "http://p",
            7,
        )
        assert instance._get_base_url("/v1/chat") == "HTTP://P"
    assert instance.closed_by_subclass
    assert str(inspect.signature(MyClient)) == "(*args, marker=None, **kwargs)"
    assert MyClient.__init__.__qualname__.endswith("MyClient.__init__")
    assert MyClient.list_models is Native.list_models


def test_cooperative_super_through_a_mixin():
    calls = []

    class Recording:
        def __init__(self, *args, **kwargs):
            calls.append(("Recording", args, dict(kwargs)))
            super().__init__(*args, **kwargs)

    class Configured:
        def __init__(self, *args, **kwargs):
            calls.append(("Configured", args, dict(kwargs)))
            super().__init__(*args, **kwargs)

    class MixedClient(Recording, Configured, Native):
        pass

    instance = MixedClient("key", timeout=9, api_url="http://a", proxy_url="http://b")
    try:
        assert [c[0] for c in calls] == ["Recording", "Configured"]
        assert (instance.api_key, instance.timeout, instance.max_retries) == ("key", 9, 3)
        assert [c.__name__ for c in MixedClient.__mro__] == [
            "MixedClient",
            "Recording",
            "Configured",
            "TrelvaneClient",
            "object",
        ]
    finally:
        instance.close()


def test_native_super_reaches_python_classes_in_the_instance_mro():
    seen = []

    class Between(exceptions.TrelvaneError):
        def __init__(self, message, **kwargs):
            seen.append((message, kwargs))
            super().__init__(message, **kwargs)

    class Leaf(exceptions.ServerError, Between):
        pass

    error = Leaf("down", http_status=503)
    assert seen == [("down", {"http_status": 503, "error_code": "SERVER_ERROR"})]
    assert str(error) == "down [SERVER_ERROR] (HTTP 503)"


def endless_chain(family):
    """A class between NotFoundError and its parent that calls NotFoundError again."""

    class Loop(family.TrelvaneError):
        def __init__(self, message, **kwargs):
            family.NotFoundError.__init__(self, message)

    class Endless(family.NotFoundError, Loop):
        pass

    return Endless


@pytest.mark.parametrize("family", [exceptions, twin_errors], ids=["native", "twin"])
def test_endless_super_chain_ends_in_recursion_error(family):
    with pytest.raises(RecursionError):
        endless_chain(family)()


# ---- references, pickling and garbage collection --------------------------------


def test_weak_references_to_native_functions(native_client):
    ref = weakref.ref(Native.close)
    assert ref() is Native.close
    table = weakref.WeakKeyDictionary({Native.close: "close"})
    assert table[Native.close] == "close"
    method_ref = weakref.WeakMethod(native_client.close)
    assert method_ref() == native_client.close


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "function",
    [
        Native.__init__,
        Native._request,
        client.Trelvane.close,
        tenants.TenantManager.__init__,
        exceptions.TrainingJobNotFoundError.__init__,
        exceptions.TrelvaneError.__str__,
    ],
    ids=lambda f: f.__qualname__,
)
def test_pickle_by_reference(function, protocol):
    assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_pickle_of_a_function_not_found_under_its_name_fails_like_twin():
    results = []
    for function in (exceptions.TrelvaneError.__str__, twin_errors.TrelvaneError.__str__):
        function.__qualname__ = "TrelvaneError.missing"
        try:
            with pytest.raises(pickle.PicklingError) as caught:
                pickle.dumps(function)
            results.append(twin_errors.normalise(str(caught.value)).split(" at 0x")[0])
        finally:
            function.__qualname__ = "TrelvaneError.__str__"
    assert results[0] == results[1]


def test_copy_keeps_the_same_function():
    import copy

    assert copy.copy(Native.close) is Native.close
    assert copy.deepcopy({"f": Native.close})["f"] is Native.close


def test_client_in_a_cycle_with_its_namespaces_is_freed():
    instance = Native(api_url="http://a", proxy_url="http://b")
    refs = [
        weakref.ref(instance),
        weakref.ref(instance.tenants),
        weakref.ref(instance.chat.completions),
        weakref.ref(instance._session),
    ]
    instance.callback = instance.close  # a bound method: one more cycle
    instance.close()
    del instance
    gc.collect()
    assert [r() for r in refs] == [None, None, None, None]


def test_python_subclass_and_its_instances_are_freed():
    class Temporary(exceptions.NotFoundError):
        pass

    error = Temporary()
    error.self_ref = error
    refs = [weakref.ref(Temporary), weakref.ref(error)]
    del Temporary, error
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_native_function_survives_collection_while_its_class_lives():
    function = Native._get_base_url
    ref = weakref.ref(function)
    garbage = [function]
    garbage.append(garbage)
    del function, garbage
    gc.collect()
    assert ref() is Native._get_base_url
    assert Native._get_base_url.__globals__ is vars(client)
    assert Native.__init__.__defaults__ == (None, None, None, 60, 3, True)
    assert Native._get_base_url.__module__ == "trelvane_sdk.client"
    instance = Native(api_url="http://a", proxy_url="http://b")
    try:
        assert instance._get_base_url("/v1/models") == "http://b"
    finally:
        instance.close()


def test_no_references_leak_through_binding():
    marker = object()
    before = sys.getrefcount(marker)
    for _ in range(200):
        with pytest.raises(TypeError):
            Native(marker, api_key=marker)
        with pytest.raises(TypeError):
            Native(marker, unknown=marker)
        with pytest.raises(TypeError):
            exceptions.RateLimitError(marker, marker, marker)
        exceptions.RateLimitError(marker, marker, details={marker: marker})
    assert sys.getrefcount(marker) == before


# ---- writable attributes ----------------------------------------------------------

WRITABLE = (
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__defaults__",
    "__kwdefaults__",
    "__annotations__",
    "__dict__",
)


@pytest.fixture
def scratch():
    """Native and twin functions whose attributes a test may change, put back afterwards."""
    functions = (Native._request, TrelvaneClient._request)
    saved = [{a: getattr(f, a) for a in WRITABLE} for f in functions]
    annotations = [dict(f.__annotations__) for f in functions]
    yield functions
    for function, values, ann in zip(functions, saved, annotations, strict=True):
        for attribute, value in values.items():
            setattr(function, attribute, value)
        function.__annotations__.clear()
        function.__annotations__.update(ann)
        vars(function).pop("__signature__", None)
        if "__signature__" in dir(function):
            function.__signature__ = None


def assign_outcome(function, attribute, value, delete):
    def current():
        found = getattr(function, attribute, "?")
        # each function has its own module namespace: compare its kind only
        return type(found) if attribute == "__globals__" else found

    try:
        if delete:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
    except (TypeError, AttributeError, ValueError) as exc:
        return (type(exc).__name__, str(exc), current())
    return ("ok", current())


# fmt: off
ASSIGNMENTS = [
    ("__defaults__", 5, False),
    ("__defaults__", [None], False),
    ("__defaults__", None, False),
    ("__defaults__", (), False),
    ("__defaults__", (1, 2, 3, 4), False),
    ("__defaults__", None, True),
    ("__kwdefaults__", 3, False),
    ("__kwdefaults__", {"x": 1}, False),
    ("__kwdefaults__", None, True),
    ("__annotations__", [], False),
    ("__annotations__", "x", False),
    ("__annotations__", None, False),
    ("__annotations__", {"path": bytes}, False),
    ("__annotations__", None, True),
    ("__name__", 3, False),
    ("__name__", None, True),
    ("__name__", "renamed", False),
    ("__qualname__", None, False),
    ("__qualname__", "Elsewhere.renamed", False),
    ("__module__", 3, False),
    ("__module__", None, True),
    ("__doc__", 3, False),
    ("__doc__", None, True),
    ("__dict__", 3, False),
    ("__dict__", None, True),
    ("__dict__", {"tag": 1}, False),
    ("__globals__", {}, False),
    ("__globals__", None, True),
]
# fmt: on


@pytest.mark.parametrize(("attribute", "value", "delete"), ASSIGNMENTS)
def test_assigning_attributes_matches_twin(scratch, attribute, value, delete):
    native, python = scratch
    outcomes = [assign_outcome(f, attribute, value, delete) for f in (native, python)]
    assert outcomes[0] == outcomes[1]
    # whatever was assigned, the function still binds its arguments, refusing alike
    refusals = []
    for function in (native, python):
        with pytest.raises(TypeError) as caught:
            function()
        refusals.append(str(caught.value))
    assert refusals[0] == refusals[1]


def test_too_many_defaults_are_refused_with_a_clear_error(scratch):
    native, _ = scratch
    before = native.__defaults__
    with pytest.raises(ValueError, match="more values than the function has parameters"):
        native.__defaults__ = tuple(range(10))
    assert native.__defaults__ == before


def test_signature_follows_changes_of_defaults_and_annotations(scratch):
    native, python = scratch
    assert inspect.signature(native) == inspect.signature(python)
    for function in scratch:
        function.__annotations__["return"] = int
        function.__annotations__["path"] = bytes
    assert inspect.signature(native) == inspect.signature(python)
    assert inspect.signature(native).return_annotation is int
    for function in scratch:
        function.__defaults__ = (1, 2, 3, 4)
        function.__annotations__ = {"method": bytes}
    assert str(inspect.signature(native)) == str(inspect.signature(python))
    assert str(inspect.signature(native)) == (
        "(self, method: bytes, path, params=1, json=2, files=3, raw_response=4)"
    )


def test_signature_set_by_the_caller_is_kept(scratch):
    native, python = scratch
    own = inspect.Signature([inspect.Parameter("only", inspect.Parameter.POSITIONAL_ONLY)])
    for function in scratch:
        function.__signature__ = own
        function.__defaults__ = (None,) * 4
        function.__annotations__["return"] = int
        assert inspect.signature(function) is own
    for function in scratch:
        function.__signature__ = None
    assert inspect.signature(native) == inspect.signature(python)


def test_changed_qualname_shows_in_refusals_like_twin(scratch):
    texts = []
    for function in scratch:
        function.__qualname__ = "Renamed.call"
        with pytest.raises(TypeError) as caught:
            function(None, "GET", unknown=1)
        texts.append(str(caught.value))
    assert texts[0] == texts[1] == "Renamed.call() got an unexpected keyword argument 'unknown'"


def test_defaults_replaced_during_a_call_stay_alive_for_it():
    function = exceptions.RateLimitError.__init__
    saved = function.__defaults__

    class Between(exceptions.TrelvaneError):
        def __init__(self, message, **kwargs):
            function.__defaults__ = saved  # drops the only reference to the list below
            gc.collect()
            super().__init__(message, **kwargs)

    class Leaf(exceptions.RateLimitError, Between):
        pass

    try:
        function.__defaults__ = ("m", [0] * 1000)
        error = Leaf()
        [object() for _ in range(1000)]
        assert error.retry_after == [0] * 1000
    finally:
        function.__defaults__ = saved


class Growing(str):
    """A keyword name whose comparison adds keywords to every mapping that holds it."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        for holder in gc.get_referrers(self):
            if isinstance(holder, dict) and any(key is self for key in list(holder)):
                for n in range(50):
                    holder[f"extra{n}"] = n
        return str.__eq__(self, other)


@pytest.mark.parametrize("family", [exceptions, twin_errors], ids=["native", "twin"])
def test_keywords_handed_on_are_those_of_the_call_even_if_a_key_changes_them(family):
    error = family.RateLimitError(**{Growing("details"): {"a": [1]}})
    assert error.details == {"a": [1]}
    assert str(error) == "Rate limit exceeded [RATE_LIMIT] (HTTP 429)"
