"""client.feedback: signatures, the exact request of each method, the rating test,
answer handling, and whole stories against the stand-in service."""

import csv
import inspect
import io
import json
import typing
from datetime import datetime, timedelta, timezone

import pydantic
import pytest
from trelvane_sdk.exceptions import InvalidRequestError, NotFoundError
from trelvane_sdk.feedback import FeedbackManager
from trelvane_sdk.models import FeedbackStats

from tests.support.service import Response
from tests.support.recording import RecordingClient
from trelvane_sdk import Feedback

METHODS = ["create", "list", "get", "delete", "stats", "export"]

SIGNATURES = {
    "create": "(self, request_id: str, rating: int, comment: Optional[str] = None,"
    " tags: Optional[List[str]] = None, prompt: Optional[str] = None,"
    " response: Optional[str] = None, tenant_id: Optional[str] = None)"
    " -> trelvane_sdk.models.Feedback",
    "list": "(self, tenant_id: Optional[str] = None, limit: int = 100, offset: int = 0,"
    " rating: Optional[int] = None, start_date: Optional[datetime.datetime] = None,"
    " end_date: Optional[datetime.datetime] = None, tags: Optional[List[str]] = None)"
    " -> List[trelvane_sdk.models.Feedback]",
    "get": "(self, feedback_id: str, tenant_id: Optional[str] = None)"
    " -> trelvane_sdk.models.Feedback",
    "delete": "(self, feedback_id: str, tenant_id: Optional[str] = None) -> bool",
    "stats": "(self, tenant_id: Optional[str] = None,"
    " start_date: Optional[datetime.datetime] = None,"
    " end_date: Optional[datetime.datetime] = None) -> trelvane_sdk.models.FeedbackStats",
    "export": "(self, tenant_id: Optional[str] = None, format: str = 'jsonl',"
    " rating: Optional[int] = None) -> str",
}

ENTRY = {
    "id": "f1",
    "tenant_id": "t1",
    "request_id": "r1",
    "rating": 1,
    "created_at": "2024-05-01T10:00:00Z",
}
STATS = {
    "total_count": 2,
    "positive_count": 1,
    "negative_count": 1,
    "neutral_count": 0,
    "positive_rate": 0.5,
}
MAY_1 = datetime(2024, 5, 1, 8, 30)
MAY_2 = datetime(2024, 5, 2, 9, 0, tzinfo=timezone.utc)


@pytest.fixture
def recorder():
    return RecordingClient(ENTRY)


@pytest.fixture
def feedback(recorder):
    return FeedbackManager(recorder)


# ---- declarations -------------------------------------------------------------


@pytest.mark.parametrize("name", METHODS)
def test_signature(name):
    function = vars(FeedbackManager)[name]
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__qualname__ == f"FeedbackManager.{name}"
    assert function.__module__ == "trelvane_sdk.feedback"
    assert function.__doc__


def test_date_annotations_are_the_datetime_type():
    start = FeedbackManager.list.__annotations__["start_date"]
    assert start == typing.Optional[datetime]  # noqa: UP045
    assert FeedbackManager.stats.__annotations__["return"] is FeedbackStats


def test_methods_in_declaration_order():
    names = [name for name in vars(FeedbackManager) if name == "__init__" or name[0] != "_"]
    assert names == ["__init__", *METHODS]


# ---- the request of each method -----------------------------------------------

PLAIN = "/api/v1/feedback"
SCOPED = "/api/v1/tenants/t1/feedback"
BASIC = {"limit": 100, "offset": 0}


def req(method, path, **extra):
    """The keywords expected at `_request`, in the order they are to be given."""
    return {"method": method, "path": path, **extra}


REQUESTS = [
    (
        "create minimal",
        lambda m: m.create("r1", 1),
        req("POST", PLAIN, json={"request_id": "r1", "rating": 1, "tags": []}),
    ),
    (
        "create everything",
        lambda m: m.create("r1", -1, "meh", ["slow", "wrong"], "p", "a", "t1"),
        req(
            "POST",
            SCOPED,
            json={
                "request_id": "r1",
                "rating": -1,
                "comment": "meh",
                "tags": ["slow", "wrong"],
                "prompt": "p",
                "response": "a",
            },
        ),
    ),
    (
        "create empty tags and tenant",
        lambda m: m.create("r1", 0, tags=[], tenant_id=""),
        req("POST", PLAIN, json={"request_id": "r1", "rating": 0, "tags": []}),
    ),
    (
        "create empty comment is sent",
        lambda m: m.create("r1", 0, comment="", response=""),
        req(
            "POST",
            PLAIN,
            json={"request_id": "r1", "rating": 0, "comment": "", "tags": [], "response": ""},
        ),
    ),
    (
        "create true rating",
        lambda m: m.create(request_id="r1", rating=True),
        req("POST", PLAIN, json={"request_id": "r1", "rating": 1, "tags": []}),
    ),
    ("list()", lambda m: m.list(), req("GET", PLAIN, params=BASIC)),
    (
        "list everything",
        lambda m: m.list("t1", 10, 5, -1, MAY_1, MAY_2, ["a", "b"]),
        req(
            "GET",
            SCOPED,
            params={
                "limit": 10,
                "offset": 5,
                "rating": -1,
                "start_date": "2024-05-01T08:30:00",
                "end_date": "2024-05-02T09:00:00+00:00",
                "tags": "a,b",
            },
        ),
    ),
    (
        "list rating 0 is sent",
        lambda m: m.list(rating=0),
        req("GET", PLAIN, params={**BASIC, "rating": 0}),
    ),
    (
        "list rating untested",
        lambda m: m.list(rating=7),
        req("GET", PLAIN, params={**BASIC, "rating": 7}),
    ),
    (
        "list empty tags",
        lambda m: m.list(tags=[]),
        req("GET", PLAIN, params=BASIC),
    ),
    (
        "list comma inside a tag",
        lambda m: m.list(tags=["a,b", "c d"]),
        req("GET", PLAIN, params={**BASIC, "tags": "a,b,c d"}),
    ),
    (
        "list tags tuple",
        lambda m: m.list(tags=("x",)),
        req("GET", PLAIN, params={**BASIC, "tags": "x"}),
    ),
    (
        "list end date only",
        lambda m: m.list(end_date=MAY_2),
        req("GET", PLAIN, params={**BASIC, "end_date": "2024-05-02T09:00:00+00:00"}),
    ),
    (
        "list empty text date is false",
        lambda m: m.list(start_date="", tenant_id=""),
        req("GET", PLAIN, params=BASIC),
    ),
    ("get", lambda m: m.get("f1"), req("GET", f"{PLAIN}/f1")),
    ("get scoped", lambda m: m.get("f1", "t1"), req("GET", f"{SCOPED}/f1")),
    ("delete", lambda m: m.delete("f1"), req("DELETE", f"{PLAIN}/f1")),
    (
        "delete scoped",
        lambda m: m.delete(feedback_id="f1", tenant_id="t1"),
        req("DELETE", f"{SCOPED}/f1"),
    ),
    ("stats()", lambda m: m.stats(), req("GET", f"{PLAIN}/stats", params={})),
    (
        "stats start only",
        lambda m: m.stats(start_date=MAY_1),
        req("GET", f"{PLAIN}/stats", params={"start_date": "2024-05-01T08:30:00"}),
    ),
    (
        "stats scoped span",
        lambda m: m.stats("t1", MAY_1, MAY_2),
        req(
            "GET",
            f"{SCOPED}/stats",
            params={"start_date": "2024-05-01T08:30:00", "end_date": "2024-05-02T09:00:00+00:00"},
        ),
    ),
    (
        "export()",
        lambda m: m.export(),
        req("GET", f"{PLAIN}/export", params={"format": "jsonl"}, raw_response=True),
    ),
    (
        "export scoped csv bad",
        lambda m: m.export("t1", "csv", -1),
        req("GET", f"{SCOPED}/export", params={"format": "csv", "rating": -1}, raw_response=True),
    ),
    (
        "export format untested",
        lambda m: m.export(format="xml", rating=9),
        req("GET", f"{PLAIN}/export", params={"format": "xml", "rating": 9}, raw_response=True),
    ),
]


@pytest.mark.parametrize(
    "call, expected", [case[1:] for case in REQUESTS], ids=[case[0] for case in REQUESTS]
)
def test_request(recorder, feedback, call, expected):
    recorder.answer = STATS if "stats" in expected["path"] else ENTRY
    call(feedback)
    assert len(recorder.calls) == 1
    args, kwargs = recorder.calls[0]
    assert args == ()
    # repr shows key order and exact types (0 is not False, "a,b" is one text).
    assert repr(kwargs) == repr(expected)


def test_dates_are_sent_as_their_isoformat(recorder, feedback):
    class Stamp:
        def isoformat(self):
            return "the isoformat text"

    feedback.list(start_date=Stamp())
    assert recorder.calls[0][1]["params"]["start_date"] == "the isoformat text"


# ---- the rating test ----------------------------------------------------------


@pytest.mark.parametrize(
    "rating",
    [2, -2, None, "1", "0", 0.5, 2 + 0j, [1]],
    ids=["2", "-2", "None", "text 1", "text 0", "0.5", "complex 2", "list"],
)
def test_rating_refused_before_anything_is_sent(recorder, feedback, rating):
    with pytest.raises(InvalidRequestError) as caught:
        feedback.create("r1", rating)
    assert caught.value.args == ("Rating must be -1, 0, or 1",)
    assert caught.value.error_code == "INVALID_REQUEST" and caught.value.http_status == 400
    assert str(caught.value) == "Rating must be -1, 0, or 1 [INVALID_REQUEST] (HTTP 400)"
    assert recorder.calls == []


def test_rating_test_comes_before_the_record(recorder, feedback):
    with pytest.raises(InvalidRequestError):
        feedback.create(None, 5)
    with pytest.raises(pydantic.ValidationError):
        feedback.create(None, 1)
    assert recorder.calls == []


@pytest.mark.parametrize("rating, sent", [(True, 1), (False, 0), (1.0, 1), (-1.0, -1), (0, 0)])
def test_ratings_equal_to_an_allowed_value_pass(recorder, feedback, rating, sent):
    feedback.create("r1", rating)
    assert recorder.calls[0][1]["json"]["rating"] == sent


def test_rating_compared_by_the_hosts_equality(recorder, feedback):
    class Loose:
        def __eq__(self, other):
            return other == 0

        __hash__ = object.__hash__

    # Passes the rating test, then the record refuses what is no integer.
    with pytest.raises(pydantic.ValidationError):
        feedback.create("r1", Loose())
    assert recorder.calls == []


# ---- failures before anything is sent -----------------------------------------


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: m.list(start_date="2024-05-01"), AttributeError),
        (lambda m: m.list(end_date=20240501), AttributeError),
        (lambda m: m.stats(end_date="2024-05-01"), AttributeError),
        (lambda m: m.list(tags=["a", 2]), TypeError),
        (lambda m: m.list(tags=[None]), TypeError),
        (lambda m: m.create("r1", 1, tags=[3]), pydantic.ValidationError),
        (lambda m: m.create("r1", 1, comment=5), pydantic.ValidationError),
        (lambda m: m.create(request_id=None, rating=0), pydantic.ValidationError),
    ],
    ids=[
        "text date",
        "number date",
        "stats text date",
        "number tag",
        "None tag",
        "create number tag",
        "create number comment",
        "create no request id",
    ],
)
def test_refused_before_sending(recorder, feedback, call, error):
    with pytest.raises(error):
        call(feedback)
    assert recorder.calls == []


# ---- answers ------------------------------------------------------------------

OTHER = dict(ENTRY, id="f2", rating=-1, tags=["slow"])


@pytest.mark.parametrize(
    "answer, ids",
    [
        ([], []),
        ({}, []),
        ({"entries": [ENTRY]}, []),
        ({"feedbacks": [ENTRY, OTHER], "total": 2}, ["f1", "f2"]),
        ([OTHER, ENTRY], ["f2", "f1"]),
    ],
    ids=["empty list", "no key", "other key", "under key", "bare list"],
)
def test_list_answers(recorder, feedback, answer, ids):
    recorder.answer = answer
    result = feedback.list()
    assert type(result) is list and result is not answer
    assert all(type(item) is Feedback for item in result)
    assert [item.id for item in result] == ids


@pytest.mark.parametrize(
    "answer, error",
    [
        ("not json", AttributeError),
        (None, AttributeError),
        ({"feedbacks": None}, TypeError),
        ({"feedbacks": [ENTRY, 7]}, TypeError),
        ([ENTRY, dict(ENTRY, rating=5)], pydantic.ValidationError),
        ([ENTRY, dict(ENTRY, tags=None)], pydantic.ValidationError),
    ],
    ids=["text", "null", "null list", "item no mapping", "rating 5", "null tags"],
)
def test_list_answer_failures(recorder, feedback, answer, error):
    recorder.answer = answer
    with pytest.raises(error):
        feedback.list()


@pytest.mark.parametrize(
    "call", [lambda m: m.create("r1", 1), lambda m: m.get("f1")], ids=["create", "get"]
)
def test_entry_answers(recorder, feedback, call):
    recorder.answer = dict(ENTRY, extra="dropped")
    entry = call(feedback)
    assert type(entry) is Feedback
    assert (entry.id, entry.tags, entry.comment, entry.model) == ("f1", [], None, None)
    recorder.answer = dict(ENTRY, rating=5)
    with pytest.raises(pydantic.ValidationError):
        call(feedback)
    recorder.answer = "text"
    with pytest.raises(TypeError, match="must be a mapping"):
        call(feedback)


def test_stats_answer(recorder, feedback):
    recorder.answer = dict(STATS, positive_rate=1)
    stats = feedback.stats()
    assert type(stats) is FeedbackStats
    assert stats.positive_rate == 1.0 and type(stats.positive_rate) is float
    assert stats.tags_distribution == {}
    recorder.answer = dict(STATS, tags_distribution=None)
    with pytest.raises(pydantic.ValidationError):
        feedback.stats()


@pytest.mark.parametrize("answer", ["", "not json", None, {"deleted": False}])
def test_delete_is_true_whatever_the_answer(recorder, feedback, answer):
    recorder.answer = answer
    assert feedback.delete("f1") is True


@pytest.mark.parametrize("answer", ['{"a": 1}\n', "id,rating\r\n", ""])
def test_export_hands_back_the_answer(recorder, feedback, answer):
    recorder.answer = answer
    assert feedback.export() is answer


# ---- against the stand-in service ---------------------------------------------


@pytest.fixture
def clock(service):
    """Gives the stand-in's records known timestamps, one hour apart."""
    stamps = iter(
        datetime(2024, 5, 1, tzinfo=timezone.utc) + timedelta(hours=h) for h in range(100)
    )
    service.state["clock"] = lambda: next(stamps)


def test_feedback_story(client, service, clock):
    tenant = client.tenants.create("Acme")
    submitted = [
        client.feedback.create("req-1", 1, "spot on", ["fast", "accurate"], tenant_id=tenant.id),
        client.feedback.create(
            "req-2", -1, tags=["slow"], prompt="2+2?", response="5", tenant_id=tenant.id
        ),
        client.feedback.create("req-3", 1, tags=["fast"], tenant_id=tenant.id),
        client.feedback.create("req-4", 0, tenant_id=tenant.id),
    ]
    assert service.last.path == f"/api/v1/tenants/{tenant.id}/feedback"
    assert service.last.json() == {"request_id": "req-4", "rating": 0, "tags": []}
    assert all(entry.tenant_id == tenant.id for entry in submitted)
    assert submitted[1].prompt == "2+2?" and submitted[0].comment == "spot on"
    ids = [entry.id for entry in submitted]

    # Newest first, as the service lists them.
    assert [e.id for e in client.feedback.list(tenant.id)] == ids[::-1]
    assert [e.id for e in client.feedback.list(tenant.id, rating=1)] == [ids[2], ids[0]]
    assert [e.id for e in client.feedback.list(tenant.id, rating=0)] == [ids[3]]
    assert service.last.query_string == "limit=100&offset=0&rating=0"
    tagged = client.feedback.list(tenant.id, tags=["fast", "accurate"])
    assert [e.id for e in tagged] == [ids[0]]
    assert service.last.query_string == "limit=100&offset=0&tags=fast%2Caccurate"
    assert [e.id for e in client.feedback.list(tenant.id, limit=2, offset=1)] == ids[2:0:-1]
    assert client.feedback.get(ids[1], tenant.id) == submitted[1]

    stats = client.feedback.stats(tenant.id)
    assert (stats.total_count, stats.positive_count, stats.negative_count, stats.neutral_count) == (
        4,
        2,
        1,
        1,
    )
    assert stats.positive_rate == 0.5
    assert stats.tags_distribution == {"fast": 2, "accurate": 1, "slow": 1}

    lines = client.feedback.export(tenant.id)
    assert isinstance(lines, str) and lines.endswith("\n")
    assert [json.loads(line)["id"] for line in lines.splitlines()] == ids
    assert client.feedback.export(tenant.id, rating=-1).count("\n") == 1

    table = client.feedback.export(tenant.id, format="csv")
    assert table.startswith("id,tenant_id,request_id,rating,") and "\r\n" in table
    rows = list(csv.DictReader(io.StringIO(table)))
    assert [(r["id"], r["rating"], r["tags"]) for r in rows][:2] == [
        (ids[0], "1", "fast,accurate"),
        (ids[1], "-1", "slow"),
    ]

    assert client.feedback.delete(ids[1], tenant.id) is True
    with pytest.raises(NotFoundError):
        client.feedback.get(ids[1], tenant.id)
    assert client.feedback.stats(tenant.id).negative_count == 0

    assert client.tenants.delete(tenant.id) is True
    with pytest.raises(NotFoundError, match="^Tenant not found"):
        client.feedback.list(tenant.id)


def test_plain_paths_use_the_callers_own_tenant(client, service):
    tenant = client.tenants.create("Acme")
    own = client.feedback.create("req-1", 1)
    scoped = client.feedback.create("req-2", -1, tenant_id=tenant.id)
    assert own.tenant_id == "default" and scoped.tenant_id == tenant.id
    assert [e.id for e in client.feedback.list()] == [own.id]
    assert [e.id for e in client.feedback.list(tenant_id="")] == [own.id]
    assert [e.id for e in client.feedback.list(tenant.id)] == [scoped.id]
    with pytest.raises(NotFoundError):
        client.feedback.get(scoped.id)  # not the caller's own
    assert client.feedback.stats().total_count == 1
    assert service.last.path == "/api/v1/feedback/stats" and service.last.query_string == ""


def test_time_span_filters(client, service, clock):
    made = [client.feedback.create(f"req-{i}", 1) for i in range(4)]  # 00:00, 01:00, ...
    start, end = made[1].created_at, made[2].created_at
    assert [e.id for e in client.feedback.list(start_date=start, end_date=end)] == [
        made[2].id,
        made[1].id,
    ]
    # A date-time without offset is read by the service as UTC.
    naive = datetime(2024, 5, 1, 2, 30)
    assert [e.id for e in client.feedback.list(start_date=naive)] == [made[3].id]
    assert service.last.query_string == "limit=100&offset=0&start_date=2024-05-01T02%3A30%3A00"
    assert client.feedback.stats(end_date=start).total_count == 2
    assert client.feedback.stats(start_date=naive, end_date=naive).positive_rate == 0.0


def test_export_returns_the_body_text_even_when_it_is_json(client, service):
    service.answer("GET", "/api/v1/feedback/export", Response.json({"feedbacks": []}))
    assert client.feedback.export() == '{"feedbacks": []}'


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: f.export(format="xml"), InvalidRequestError, "Unsupported export format: xml"),
        (lambda f: f.get("missing"), NotFoundError, "Feedback not found"),
        (lambda f: f.delete("missing"), NotFoundError, "Feedback not found"),
        (lambda f: f.create("r1", 1, tenant_id="nobody"), NotFoundError, "Tenant not found"),
        (lambda f: f.stats("nobody"), NotFoundError, "Tenant not found"),
    ],
    ids=["unknown format", "get missing", "delete missing", "unknown tenant", "stats tenant"],
)
def test_error_answers(client, service, call, error, message):
    with pytest.raises(error) as caught:
        call(client.feedback)
    assert caught.value.message == message
    assert len(service.requests) == 1


def test_rating_refused_sends_nothing(client, service):
    with pytest.raises(InvalidRequestError, match="^Rating must be -1, 0, or 1"):
        client.feedback.create("r1", 2)
    assert service.requests == []


def test_records_and_error_are_read_from_the_module_at_each_call(monkeypatch, recorder, feedback):
    import trelvane_sdk.feedback as module

    class Entry(Feedback):
        pass

    class Refused(InvalidRequestError):
        pass

    monkeypatch.setattr(module, "Feedback", Entry)
    monkeypatch.setattr(module, "InvalidRequestError", Refused)
    assert type(feedback.get("f1")) is Entry
    with pytest.raises(Refused):
        feedback.create("r1", 3)
