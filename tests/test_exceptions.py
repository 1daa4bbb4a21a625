"""trelvane_sdk.exceptions: the error family, checked against a Python twin.

Every construction in the tables runs against the native class and its twin
in tests.twins_exceptions; the two must agree on everything a caller can see
(attributes, args, text form, representation, the host's TypeError texts).
"""

import builtins
import contextlib
import copy
import inspect
import pickle
import pydoc
import sys
import traceback
import typing

import pytest

from tests import twins_exceptions as twin
from trelvane_sdk import exceptions as native

NAMES = twin.CLASS_NAMES

PARENTS = {
    "TrelvaneError": "Exception",
    "AuthenticationError": "TrelvaneError",
    "RateLimitError": "TrelvaneError",
    "InvalidRequestError": "TrelvaneError",
    "NotFoundError": "TrelvaneError",
    "ServerError": "TrelvaneError",
    "TrainingError": "TrelvaneError",
    "TrainingJobNotFoundError": "TrainingError",
    "TrainingDataError": "TrainingError",
    "ConnectionError": "TrelvaneError",
    "TimeoutError": "TrelvaneError",
}


def snapshot(error):
    """Everything a caller sees of an error, in a comparable form."""
    return (
        type(error).__name__,
        error.args,
        list(vars(error).items()),
        str(error),
        repr(error),
    )


def outcome(family, name, args, kwargs):
    """What constructing `name` from `family` gives: the error, or the refusal."""
    try:
        error = getattr(family, name)(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the refusal is the result
        return ("refused", type(exc).__name__, twin.normalise(str(exc)))
    return ("made", snapshot(error))


# ---- the module and its classes ---------------------------------------------


def test_module_binds_typing_names_then_the_eleven_classes_in_order():
    names = [name for name in vars(native) if not name.startswith("__")]
    assert names == ["Optional", "Dict", "Any", *NAMES]
    assert native.Optional is typing.Optional
    assert native.Dict is typing.Dict  # noqa: UP006 - the binding itself
    assert native.Any is typing.Any
    assert not hasattr(native, "__all__")
    assert "exception" in native.__doc__.lower()


@pytest.mark.parametrize("name", NAMES)
def test_class_shape(name):
    cls = getattr(native, name)
    parent = PARENTS[name]
    expected_parent = Exception if parent == "Exception" else getattr(native, parent)
    assert cls.__bases__ == (expected_parent,)
    assert type(cls) is type
    assert cls.__module__ == "trelvane_sdk.exceptions"
    assert cls.__name__ == cls.__qualname__ == name
    # The body defines the constructor (and, at the root, the text form) only,
    # in the order the running interpreter's class statement would put them,
    # with the same static attributes (from 3.13) as the twin's methods set.
    twin_cls = getattr(twin, name)
    assert list(vars(cls)) == list(vars(twin_cls))
    assert vars(cls).get("__static_attributes__") == vars(twin_cls).get("__static_attributes__")


def test_classes_number_their_bodies_in_declaration_order():
    # Without source lines, __firstlineno__ (from 3.13) still orders the classes
    # of the module as a class statement's line numbers would.
    lines = [vars(getattr(native, name)).get("__firstlineno__") for name in NAMES]
    if all(line is None for line in lines):
        assert not hasattr(twin.TrelvaneError, "__firstlineno__")
    else:
        assert lines == list(range(1, len(NAMES) + 1))


@pytest.mark.parametrize("name", NAMES)
def test_help_text_says_when_raised(name):
    doc = getattr(native, name).__doc__
    assert isinstance(doc, str) and doc.strip()
    assert inspect.getdoc(getattr(native, name)) == inspect.cleandoc(doc)


def test_rate_limit_help_explains_retry_after():
    doc = native.RateLimitError.__doc__
    assert "retry_after" in doc and "seconds" in doc


@contextlib.contextmanager
def native_docs(twin_cls, native_cls):
    """Lend the twin class and its methods the native help texts."""
    saved = [(twin_cls, twin_cls.__doc__)]
    twin_cls.__doc__ = native_cls.__doc__
    for key, value in vars(twin_cls).items():
        if inspect.isfunction(value):
            saved.append((value, value.__doc__))
            value.__doc__ = vars(native_cls)[key].__doc__
    try:
        yield
    finally:
        for obj, doc in saved:
            obj.__doc__ = doc


@pytest.mark.parametrize("name", NAMES)
def test_help_renders_as_for_the_python_class(name):
    native_cls, twin_cls = getattr(native, name), getattr(twin, name)
    with native_docs(twin_cls, native_cls), native_docs(twin.TrelvaneError, native.TrelvaneError):
        expected = twin.normalise(pydoc.render_doc(twin_cls, renderer=pydoc.plaintext))
    assert pydoc.render_doc(native_cls, renderer=pydoc.plaintext) == expected


@pytest.mark.parametrize("name", NAMES)
def test_constructor_signature_matches_twin(name):
    native_init = getattr(native, name).__init__
    twin_init = getattr(twin, name).__init__
    assert str(inspect.signature(native_init)) == str(inspect.signature(twin_init))
    assert inspect.signature(native_init) == inspect.signature(twin_init)
    assert native_init.__annotations__ == twin_init.__annotations__
    assert native_init.__defaults__ == twin_init.__defaults__
    assert native_init.__qualname__ == twin_init.__qualname__ == f"{name}.__init__"


def test_text_form_signature():
    assert inspect.signature(native.TrelvaneError.__str__) == inspect.signature(
        twin.TrelvaneError.__str__
    )
    assert native.TrelvaneError.__str__.__annotations__ == {"return": str}


# ---- construction: native and twin side by side ----------------------------

# (class, args, kwargs, the text form when the part's examples give one)
# fmt: off
MADE = [
    pytest.param("AuthenticationError", (), {}, "Authentication failed [AUTH_ERROR] (HTTP 401)",
                 id="auth-default"),
    pytest.param("RateLimitError", (), {"retry_after": 30},
                 "Rate limit exceeded [RATE_LIMIT] (HTTP 429)", id="rate-limit-30"),
    pytest.param("ConnectionError", (), {}, "Failed to connect to Trelvane API [CONNECTION_ERROR]",
                 id="connection-default"),
    pytest.param("TimeoutError", ("Request timed out after 60s",), {},
                 "Request timed out after 60s [TIMEOUT]", id="timeout-60s"),
    pytest.param("ServerError", ("Unknown error",), {"http_status": 502},
                 "Unknown error [SERVER_ERROR] (HTTP 502)", id="server-502"),
    pytest.param("TrelvaneError", ("HTTP 403",), {"http_status": 403}, "HTTP 403 (HTTP 403)",
                 id="base-403-empty-body"),
    pytest.param("TrelvaneError", ("Unknown error",), {}, "Unknown error", id="base-message-only"),
    pytest.param("TrelvaneError", ("Unknown error",), {"http_status": 0, "error_code": ""},
                 "Unknown error", id="base-zero-status-empty-code"),
    pytest.param("TrainingJobNotFoundError", ("job-42",), {},
                 "Training job 'job-42' not found [JOB_NOT_FOUND]", id="job-42"),
    pytest.param("TrainingJobNotFoundError", (17,), {},
                 "Training job '17' not found [JOB_NOT_FOUND]", id="job-int"),
    pytest.param("TimeoutError", (), {"http_status": 504},
                 "Request timed out [TIMEOUT] (HTTP 504)", id="timeout-504"),
    pytest.param("TrainingDataError", (), {}, "Invalid training data [INVALID_TRAINING_DATA]",
                 id="training-data-default"),
    pytest.param("TrainingError", (), {}, "Training error [TRAINING_ERROR]",
                 id="training-default"),
    pytest.param("ServerError", (), {}, "Server error [SERVER_ERROR] (HTTP 500)",
                 id="server-default"),
    pytest.param("ServerError", (), {"http_status": 503}, None, id="server-503"),
    pytest.param("TrelvaneError", ("m", 404, "X", {"a": 1}), {}, "m [X] (HTTP 404)",
                 id="base-all-positional"),
    pytest.param("TrelvaneError", ("m",), {"http_status": 999, "error_code": 7}, "m [7] (HTTP 999)",
                 id="base-any-values"),
    pytest.param("RateLimitError", ("slow down", 12), {}, None, id="rate-limit-positional"),
    pytest.param("RateLimitError", (), {"retry_after": "30"}, None, id="rate-limit-text"),
    pytest.param("RateLimitError", ("m",), {"details": {"k": 1}}, None, id="rate-limit-details"),
    pytest.param("AuthenticationError", (), {"details": {"status_code": 401}}, None,
                 id="auth-details"),
    pytest.param("NotFoundError", (), {"details": {}}, None, id="not-found-empty-details"),
    pytest.param("TrainingJobNotFoundError", ("j",), {"http_status": 404, "details": {"a": 1}},
                 "Training job 'j' not found [JOB_NOT_FOUND] (HTTP 404)", id="job-with-status"),
    pytest.param("TrainingDataError", ("bad rows",), {"http_status": 422}, None,
                 id="training-data-status"),
    pytest.param("ConnectionError", ("down",), {"http_status": 503, "details": {"x": 1}}, None,
                 id="connection-status"),
    pytest.param("InvalidRequestError", ("bad",), {"details": {"field": "x"}}, None,
                 id="invalid-details"),
    pytest.param("InvalidRequestError", (), {"message": "kw"}, "kw [INVALID_REQUEST] (HTTP 400)",
                 id="message-by-keyword"),
    pytest.param("TrelvaneError", (), {"message": "kw", "details": {"a": 1}}, "kw",
                 id="base-keywords-only"),
]
# fmt: on


@pytest.mark.parametrize(("name", "args", "kwargs", "text"), MADE)
def test_construction_matches_twin(name, args, kwargs, text):
    made = outcome(native, name, args, kwargs)
    assert made == outcome(twin, name, args, kwargs)
    assert made[0] == "made"
    if text is not None:
        assert made[1][3] == text


# (class, args, kwargs, the start of the host's refusal)
# fmt: off
REFUSED = [
    pytest.param("AuthenticationError", (), {"http_status": 403},
                 "trelvane_sdk.exceptions.TrelvaneError.__init__() got multiple values for "
                 "keyword argument 'http_status'", id="auth-status"),
    pytest.param("RateLimitError", (), {"http_status": 1}, None, id="rate-limit-status"),
    pytest.param("InvalidRequestError", (), {"http_status": 1}, None, id="invalid-status"),
    pytest.param("NotFoundError", (), {"http_status": 1}, None, id="not-found-status"),
    *[
        pytest.param(name, ("x",) if name == "TrainingJobNotFoundError" else (),
                     {"error_code": "MINE"}, "multiple values for keyword argument 'error_code'",
                     id=f"{name}-code")
        for name in NAMES[1:]
    ],
    pytest.param("RateLimitError", (), {"error_code": "x", "http_status": 1},
                 "multiple values for keyword argument 'error_code'", id="first-repeat-wins"),
    pytest.param("ServerError", (), {"http_status": 502, "error_code": "x"},
                 "multiple values for keyword argument 'error_code'", id="server-code"),
    pytest.param("TrainingJobNotFoundError", ("j",), {"message": "m"},
                 "TrainingError.__init__() got multiple values for argument 'message'",
                 id="job-message"),
    pytest.param("TrainingJobNotFoundError", (), {"message": "m"},
                 "TrainingJobNotFoundError.__init__() missing 1 required positional argument: "
                 "'job_id'", id="job-missing"),
    pytest.param("TrelvaneError", (), {},
                 "TrelvaneError.__init__() missing 1 required positional argument: 'message'",
                 id="base-missing"),
    pytest.param("NotFoundError", (), {"foo": 1},
                 "TrelvaneError.__init__() got an unexpected keyword argument 'foo'",
                 id="unknown-keyword"),
    pytest.param("ServerError", (), {"retry_after": 1}, None, id="server-unknown"),
    pytest.param("TrelvaneError", ("m",), {"foo": 1}, None, id="base-unknown"),
    pytest.param("AuthenticationError", ("a", "b"), {},
                 "AuthenticationError.__init__() takes from 1 to 2 positional arguments but 3 "
                 "were given", id="auth-too-many"),
    pytest.param("RateLimitError", ("a", 1, 2), {}, None, id="rate-limit-too-many"),
    pytest.param("TrelvaneError", ("m", 1, 2, 3, 4), {}, None, id="base-too-many"),
    pytest.param("TrainingJobNotFoundError", ("j", "x"), {},
                 "TrainingJobNotFoundError.__init__() takes 2 positional arguments but 3 were "
                 "given", id="job-too-many"),
    pytest.param("TrelvaneError", ("m",), {"message": "x"},
                 "TrelvaneError.__init__() got multiple values for argument 'message'",
                 id="base-message-twice"),
    pytest.param("RateLimitError", ("m", 1), {"retry_after": 2}, None, id="retry-after-twice"),
    pytest.param("NotFoundError", (), {1: 2}, "keywords must be strings", id="key-not-text"),
]
# fmt: on


@pytest.mark.parametrize(("name", "args", "kwargs", "text"), REFUSED)
def test_refusal_matches_twin(name, args, kwargs, text):
    refused = outcome(native, name, args, kwargs)
    assert refused == outcome(twin, name, args, kwargs)
    assert refused[:2] == ("refused", "TypeError")
    if text is not None:
        assert text in refused[2]


# ---- attributes ---------------------------------------------------------------


def test_message_alone():
    error = native.TrelvaneError("boom")
    assert error.args == ("boom",)
    assert (error.message, error.http_status, error.error_code) == ("boom", None, None)
    assert error.details == {}
    assert native.TrelvaneError("boom").details is not error.details


@pytest.mark.parametrize("falsy", [None, {}, [], 0, "", False])
def test_false_details_become_a_fresh_mapping(falsy):
    first = native.NotFoundError(details=falsy)
    second = native.NotFoundError(details=falsy)
    assert first.details == {} and type(first.details) is dict
    assert first.details is not second.details
    assert first.details is not falsy


@pytest.mark.parametrize("details", [{"a": 1}, ["not", "a", "mapping"], 5])
def test_true_details_are_kept_as_the_same_object(details):
    error = native.AuthenticationError(details=details)
    assert error.details is details
    if isinstance(details, dict):
        details["later"] = True
        assert error.details["later"] is True


def test_details_whose_truth_test_fails_refuse_like_twin():
    class Undecided(dict):
        def __bool__(self):
            raise ValueError("no truth")

    for family in (native, twin):
        with pytest.raises(ValueError, match="no truth"):
            family.TrelvaneError("m", details=Undecided(a=1))


def test_own_attributes_are_set_unchanged():
    marker = object()
    assert native.RateLimitError(retry_after=marker).retry_after is marker
    assert native.RateLimitError().retry_after is None
    job = native.TrainingJobNotFoundError(17)
    assert job.job_id == 17 and job.http_status is None
    assert isinstance(job, native.TrainingError) and isinstance(job, native.TrelvaneError)


def test_message_object_is_stored_unchanged():
    detail = [{"loc": ["body", "x"], "msg": "field required"}]
    error = native.InvalidRequestError(detail)
    assert error.message is detail
    assert error.args == (detail,)
    assert error.args[0] is detail


@pytest.mark.parametrize(
    ("change", "text"),
    [
        (lambda e: setattr(e, "http_status", None), "Resource not found [NOT_FOUND]"),
        (lambda e: setattr(e, "http_status", 0), "Resource not found [NOT_FOUND]"),
        (lambda e: setattr(e, "error_code", ""), "Resource not found (HTTP 404)"),
        (lambda e: setattr(e, "error_code", None), "Resource not found (HTTP 404)"),
        (lambda e: setattr(e, "message", "Gone"), "Gone [NOT_FOUND] (HTTP 404)"),
        (lambda e: setattr(e, "http_status", 410), "Resource not found [NOT_FOUND] (HTTP 410)"),
        (lambda e: delattr(e, "message"), "None [NOT_FOUND] (HTTP 404)"),
    ],
)
def test_text_form_follows_attributes_at_each_call(change, text):
    results = []
    for family in (native, twin):
        error = family.NotFoundError()
        assert str(error) == "Resource not found [NOT_FOUND] (HTTP 404)"
        change(error)
        results.append((str(error), error.args))
    assert results[0] == results[1]
    assert results[0][0] == text
    # args keep the original message whatever the attribute says
    assert results[0][1] == ("Resource not found",)


def test_text_form_shown_by_an_uncaught_error():
    error = native.NotFoundError("No tenant t-1")
    line = traceback.format_exception_only(type(error), error)[-1]
    assert line == "trelvane_sdk.exceptions.NotFoundError: No tenant t-1 [NOT_FOUND] (HTTP 404)\n"


# ---- catching ------------------------------------------------------------------


@pytest.mark.parametrize("name", ["ConnectionError", "TimeoutError"])
def test_own_connection_and_timeout_errors_are_not_the_builtin_ones(name):
    cls = getattr(native, name)
    assert cls is not getattr(builtins, name)
    assert not issubclass(cls, getattr(builtins, name))
    assert not issubclass(cls, OSError)
    with pytest.raises(cls):
        try:
            raise cls()
        except getattr(builtins, name):  # must not catch it
            pytest.fail("caught by the built-in class")


@pytest.mark.parametrize("name", NAMES)
def test_every_error_is_caught_as_exception_and_as_the_root(name):
    cls = getattr(native, name)
    args = ("j",) if name == "TrainingJobNotFoundError" else ("m",)
    try:
        raise cls(*args)
    except native.TrelvaneError as caught:
        assert type(caught) is cls
    try:
        raise cls(*args)
    except Exception as caught:  # noqa: BLE001
        assert isinstance(caught, native.TrelvaneError)


# ---- classes derived by callers ----------------------------------------------------


@pytest.mark.parametrize("family", [native, twin], ids=["native", "twin"])
def test_caller_subclass_chains_through_super(family):
    class MyError(family.NotFoundError):
        def __init__(self, msg, **kw):
            super().__init__(msg, **kw)
            self.extra = True

    error = MyError("missing thing", details={"id": 3})
    assert str(error) == "missing thing [NOT_FOUND] (HTTP 404)"
    assert error.details == {"id": 3} and error.extra
    with pytest.raises(TypeError, match="multiple values for keyword argument 'http_status'"):
        MyError("x", http_status=500)


def record_mro(family):
    """A class placed between a native constructor and its parent sees the keywords."""

    class Audit(family.TrelvaneError):
        def __init__(self, message, **kwargs):
            self.seen = (message, dict(kwargs))
            super().__init__(message, **kwargs)

    class Audited(family.NotFoundError, Audit):
        pass

    class Mixin:
        def __init__(self, *args, **kwargs):
            self.mixed = (args, dict(kwargs))
            super().__init__(*args, **kwargs)

    class Mixed(Mixin, family.RateLimitError):
        pass

    audited = Audited("gone", details={"a": 1})
    mixed = Mixed("slow", 5, details={"b": 2})
    return (
        [c.__name__ for c in Audited.__mro__],
        audited.seen,
        snapshot(audited),
        mixed.mixed,
        snapshot(mixed),
    )


def test_cooperative_super_along_the_instance_mro_matches_twin():
    result = record_mro(native)
    assert result == record_mro(twin)
    assert result[1] == (
        "gone",
        {"http_status": 404, "error_code": "NOT_FOUND", "details": {"a": 1}},
    )
    assert result[4][2][-1] == ("retry_after", 5)


def test_native_constructor_refuses_an_instance_outside_its_class_like_twin():
    texts = []
    for family in (native, twin):
        with pytest.raises(TypeError) as caught:
            family.NotFoundError.__init__(family.TrelvaneError("x"))
        texts.append(str(caught.value))
    assert texts[0] == texts[1]


# ---- pickling and copying ------------------------------------------------------------


def round_trip(error, how):
    try:
        again = how(error)
    except Exception as exc:  # noqa: BLE001 - the failure is the result
        return ("failed", type(exc).__name__, twin.normalise(str(exc)))
    return ("copied", snapshot(again))


HOW = {
    "pickle": lambda e: pickle.loads(pickle.dumps(e)),
    "pickle-0": lambda e: pickle.loads(pickle.dumps(e, 0)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}

# fmt: off
KEPT = [
    ("TrelvaneError", ("m", 500, "X", {"a": 1}), {}, None),
    ("AuthenticationError", (), {"details": {"status_code": 401}}, None),
    ("RateLimitError", ("slow", 30), {}, None),
    ("ServerError", ("Unknown error",), {"http_status": 502}, None),
    ("TrainingJobNotFoundError", ("job-42",), {}, None),
    ("TimeoutError", (), {"http_status": 504}, None),
    # args that the constructor can no longer take: the host's refusal, as for the twin
    ("TrelvaneError", ("m",), {}, ()),
    ("AuthenticationError", (), {}, ("a", "b")),
    ("TrainingJobNotFoundError", ("j",), {}, ()),
]
# fmt: on


@pytest.mark.parametrize("how", list(HOW))
@pytest.mark.parametrize(("name", "args", "kwargs", "new_args"), KEPT)
def test_pickle_and_copy_match_twin(name, args, kwargs, new_args, how):
    results = []
    for family in (native, twin):
        error = getattr(family, name)(*args, **kwargs)
        if new_args is not None:
            error.args = new_args
        results.append(round_trip(error, HOW[how]))
    assert results[0] == results[1]
    if new_args is None and name != "TrainingJobNotFoundError":
        assert results[0][0] == "copied"


def test_pickled_error_keeps_its_attributes():
    error = native.RateLimitError("slow", 30, details={"a": 1})
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is native.RateLimitError
    assert (again.message, again.retry_after, again.http_status) == ("slow", 30, 429)
    assert again.details == {"a": 1}
    assert str(again) == str(error)


# ---- the text form never fails ---------------------------------------------------------


class StrFails:
    def __str__(self):
        raise RuntimeError("no text")


class StrAndReprFail(StrFails):
    def __repr__(self):
        raise RuntimeError("no repr")


class FormatFails:
    def __format__(self, spec):
        raise ValueError("no format")

    def __repr__(self):
        return "<FormatFails>"


class BoolFails:
    def __bool__(self):
        raise ValueError("no truth")


class FormattedText(str):
    def __format__(self, spec):
        return "formatted"


class PropertyFails(Exception):
    pass


# (attribute, value) set after construction of a NotFoundError
# fmt: off
ODD_VALUES = [
    pytest.param("message", [{"loc": ["body"], "msg": "required"}], id="list-message"),
    pytest.param("message", {"detail": "x"}, id="dict-message"),
    pytest.param("message", None, id="none-message"),
    pytest.param("message", 42, id="int-message"),
    pytest.param("message", StrFails(), id="str-raises"),
    pytest.param("message", StrAndReprFail(), id="str-and-repr-raise"),
    pytest.param("message", FormattedText("plain"), id="text-subclass-message"),
    pytest.param("error_code", FormatFails(), id="code-format-raises"),
    pytest.param("error_code", StrAndReprFail(), id="code-nothing-works"),
    pytest.param("error_code", FormattedText("CODE"), id="code-text-subclass"),
    pytest.param("error_code", BoolFails(), id="code-bool-raises"),
    pytest.param("http_status", BoolFails(), id="status-bool-raises"),
    pytest.param("http_status", FormatFails(), id="status-format-raises"),
    pytest.param("http_status", 404.5, id="status-float"),
]
# fmt: on


@pytest.mark.parametrize(("attribute", "value"), ODD_VALUES)
def test_text_form_of_odd_values_matches_twin_and_never_raises(attribute, value):
    texts = []
    for family in (native, twin):
        error = family.NotFoundError()
        setattr(error, attribute, value)
        texts.append(str(error))
    assert texts[0] == texts[1]
    assert isinstance(texts[0], str) and texts[0]


STR_FAILS = StrFails()


@pytest.mark.parametrize(
    ("message", "text"),
    [
        ([1, 2], "[1, 2]"),
        ({"detail": "x"}, "{'detail': 'x'}"),
        (None, "None"),
        (STR_FAILS, repr(STR_FAILS)),
        (StrAndReprFail(), "<unprintable StrAndReprFail object>"),
    ],
)
def test_message_that_is_not_text_through_the_constructor(message, text):
    error = native.TrelvaneError(message, http_status=422)
    assert str(error) == f"{text} (HTTP 422)"
    assert error.message is message


def test_code_and_status_go_through_the_hosts_formatting():
    error = native.TrelvaneError(FormattedText("m"), error_code=FormattedText("C"))
    assert str(error) == "m [formatted]"


def test_attribute_whose_lookup_fails_is_shown_as_none():
    results = []
    for family in (native, twin):

        class Broken(family.TrelvaneError):
            @property
            def error_code(self):
                raise PropertyFails("lookup")

            @error_code.setter
            def error_code(self, value):
                pass

        results.append(str(Broken("m", http_status=500)))
    assert results == ["m (HTTP 500)", "m (HTTP 500)"]


def test_interrupt_inside_the_text_form_is_not_swallowed():
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    for family in (native, twin):
        with pytest.raises(KeyboardInterrupt):
            str(family.TrelvaneError(Interrupting()))


def test_no_references_leak_through_constructors():
    marker = object()
    before = sys.getrefcount(marker)
    for _ in range(200):
        error = native.RateLimitError(marker, marker, details={"k": marker})
        str(error)
        del error
        with pytest.raises(TypeError):
            native.NotFoundError(marker, foo=marker)
        with pytest.raises(TypeError):
            native.AuthenticationError(marker, http_status=marker)
    assert sys.getrefcount(marker) == before
