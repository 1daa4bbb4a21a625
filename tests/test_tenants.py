"""client.tenants: signatures, the exact request of each method, answer handling,
and whole stories against the stand-in service."""

import inspect
import typing

import pydantic
import pytest
from trelvane_sdk.exceptions import InvalidRequestError, NotFoundError
from trelvane_sdk.tenants import TenantManager

from tests.support.service import Response
from tests.support.recording import RecordingClient
from trelvane_sdk import Tenant, TrelvaneError

METHODS = ["list", "get", "create", "update", "delete", "get_usage", "regenerate_api_key"]

SIGNATURES = {
    "list": "(self, limit: int = 100, offset: int = 0, is_active: Optional[bool] = None)"
    " -> List[trelvane_sdk.models.Tenant]",
    "get": "(self, tenant_id: str) -> trelvane_sdk.models.Tenant",
    "create": "(self, name: str, slug: Optional[str] = None, plan: str = 'free',"
    " metadata: Optional[Dict[str, Any]] = None) -> trelvane_sdk.models.Tenant",
    "update": "(self, tenant_id: str, name: Optional[str] = None, plan: Optional[str] = None,"
    " is_active: Optional[bool] = None, metadata: Optional[Dict[str, Any]] = None)"
    " -> trelvane_sdk.models.Tenant",
    "delete": "(self, tenant_id: str) -> bool",
    "get_usage": "(self, tenant_id: str) -> Dict[str, Any]",
    "regenerate_api_key": "(self, tenant_id: str) -> Dict[str, str]",
}

TENANT = {"id": "t1", "name": "Acme", "slug": "acme", "created_at": "2024-05-01T10:00:00Z"}


@pytest.fixture
def recorder():
    return RecordingClient(TENANT)


@pytest.fixture
def tenants(recorder):
    return TenantManager(recorder)


# ---- declarations -------------------------------------------------------------


@pytest.mark.parametrize("name", METHODS)
def test_signature(name):
    function = vars(TenantManager)[name]
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__qualname__ == f"TenantManager.{name}"
    assert function.__module__ == "trelvane_sdk.tenants"
    assert function.__doc__


def test_annotations_are_the_typing_objects():
    # The very typing objects a Python module would declare (not the builtin generics).
    hints = TenantManager.update.__annotations__
    assert hints["is_active"] == typing.Optional[bool]  # noqa: UP045
    assert hints["metadata"] == typing.Optional[typing.Dict[str, typing.Any]]  # noqa: UP006, UP045
    assert TenantManager.list.__annotations__["return"] == typing.List[Tenant]  # noqa: UP006
    assert TenantManager.list.__annotations__["return"] != list[Tenant]


def test_methods_in_declaration_order():
    names = [name for name in vars(TenantManager) if name == "__init__" or name[0] != "_"]
    assert names == ["__init__", *METHODS]


def test_bad_arguments_raise_the_hosts_texts(tenants):
    with pytest.raises(
        TypeError,
        match=r"^TenantManager\.get\(\) missing 1 required positional"
        r" argument: 'tenant_id'$",
    ):
        tenants.get()
    with pytest.raises(TypeError, match="unexpected keyword argument 'tenant_id'"):
        tenants.list(tenant_id="t1")
    with pytest.raises(TypeError, match=r"takes from 1 to 4 positional arguments but 5"):
        tenants.list(1, 2, True, 4)


# ---- the request of each method -----------------------------------------------


def req(method, path, **extra):
    """The keywords expected at `_request`, in the order they are to be given."""
    return {"method": method, "path": path, **extra}


REQUESTS = [
    (
        "list()",
        lambda m: m.list(),
        req("GET", "/api/v1/tenants", params={"limit": 100, "offset": 0}),
    ),
    (
        "list positional",
        lambda m: m.list(5, 10, True),
        req("GET", "/api/v1/tenants", params={"limit": 5, "offset": 10, "is_active": True}),
    ),
    (
        "list inactive is sent",
        lambda m: m.list(is_active=False),
        req("GET", "/api/v1/tenants", params={"limit": 100, "offset": 0, "is_active": False}),
    ),
    (
        "list is_active None left out",
        lambda m: m.list(offset=3, is_active=None),
        req("GET", "/api/v1/tenants", params={"limit": 100, "offset": 3}),
    ),
    (
        "list values unconverted",
        lambda m: m.list(limit="7", offset=1.5),
        req("GET", "/api/v1/tenants", params={"limit": "7", "offset": 1.5}),
    ),
    ("get", lambda m: m.get("t1"), req("GET", "/api/v1/tenants/t1")),
    (
        "create name only",
        lambda m: m.create("Acme"),
        req("POST", "/api/v1/tenants", json={"name": "Acme", "plan": "free", "metadata": {}}),
    ),
    (
        "create empty metadata",
        lambda m: m.create(name="Acme", metadata={}),
        req("POST", "/api/v1/tenants", json={"name": "Acme", "plan": "free", "metadata": {}}),
    ),
    (
        "create everything",
        lambda m: m.create("Acme", "", "pro", {"tier": 2}),
        req(
            "POST",
            "/api/v1/tenants",
            json={"name": "Acme", "slug": "", "plan": "pro", "metadata": {"tier": 2}},
        ),
    ),
    (
        "update nothing",
        lambda m: m.update("t1"),
        req("PATCH", "/api/v1/tenants/t1", json={}),
    ),
    (
        "update empty metadata",
        lambda m: m.update("t1", metadata={}),
        req("PATCH", "/api/v1/tenants/t1", json={"metadata": {}}),
    ),
    (
        "update deactivate",
        lambda m: m.update(tenant_id="t1", is_active=False),
        req("PATCH", "/api/v1/tenants/t1", json={"is_active": False}),
    ),
    (
        "update everything",
        lambda m: m.update("t1", "", "pro", True, {"k": None}),
        req(
            "PATCH",
            "/api/v1/tenants/t1",
            json={"name": "", "plan": "pro", "is_active": True, "metadata": {"k": None}},
        ),
    ),
    ("delete", lambda m: m.delete("t1"), req("DELETE", "/api/v1/tenants/t1")),
    ("usage", lambda m: m.get_usage("t1"), req("GET", "/api/v1/tenants/t1/usage")),
    (
        "regenerate",
        lambda m: m.regenerate_api_key(tenant_id="t1"),
        req("POST", "/api/v1/tenants/t1/regenerate-key"),
    ),
    (
        "identifier encoded",
        lambda m: m.get("a/b c"),
        req("GET", "/api/v1/tenants/a%2Fb%20c"),
    ),
]


@pytest.mark.parametrize(
    "call, expected", [case[1:] for case in REQUESTS], ids=[case[0] for case in REQUESTS]
)
def test_request(recorder, tenants, call, expected):
    call(tenants)
    assert len(recorder.calls) == 1
    args, kwargs = recorder.calls[0]
    assert args == ()
    # repr shows key order and exact types (False is not 0, "7" is not 7).
    assert repr(kwargs) == repr(expected)


def test_no_call_changes_the_manager(recorder, tenants):
    tenants.list()
    tenants.create("Acme")
    assert vars(tenants) == {"_client": recorder}


# ---- answers ------------------------------------------------------------------

OTHER = dict(TENANT, id="t2", plan="pro")


@pytest.mark.parametrize(
    "answer, ids",
    [
        ([], []),
        ({}, []),
        ({"items": [TENANT]}, []),
        ({"tenants": []}, []),
        ({"tenants": [TENANT, OTHER], "total": 2}, ["t1", "t2"]),
        ([OTHER, TENANT], ["t2", "t1"]),
    ],
    ids=["empty list", "no key", "other key", "empty under key", "under key", "bare list"],
)
def test_list_answers(recorder, tenants, answer, ids):
    recorder.answer = answer
    result = tenants.list()
    assert type(result) is list and result is not answer
    assert all(type(item) is Tenant for item in result)
    assert [item.id for item in result] == ids


@pytest.mark.parametrize(
    "answer, error",
    [
        ("<html>not json</html>", AttributeError),
        (42, AttributeError),
        ({"tenants": None}, TypeError),
        ({"tenants": [TENANT, "t2"]}, TypeError),
        (
            [TENANT, {"id": "t2", "name": "No slug", "created_at": "2024-05-01T10:00:00Z"}],
            pydantic.ValidationError,
        ),
        ([TENANT, dict(TENANT, plan=None)], pydantic.ValidationError),
    ],
    ids=["text", "number", "null list", "item no mapping", "item without slug", "null plan"],
)
def test_list_answer_failures(recorder, tenants, answer, error):
    recorder.answer = answer
    with pytest.raises(error):
        tenants.list()


@pytest.mark.parametrize("method", ["get", "create", "update"])
def test_single_record_answers(recorder, tenants, method):
    recorder.answer = dict(TENANT, unknown="dropped", updated_at=None)
    tenant = getattr(tenants, method)("t1")
    assert type(tenant) is Tenant
    assert tenant.id == "t1" and tenant.plan == "free" and tenant.metadata == {}
    assert tenant.created_at.year == 2024
    recorder.answer = ["not", "a", "mapping"]
    with pytest.raises(TypeError, match="must be a mapping"):
        getattr(tenants, method)("t1")


@pytest.mark.parametrize("answer", ["", "not json", None, {"deleted": False}, []])
def test_delete_is_true_whatever_the_answer(recorder, tenants, answer):
    recorder.answer = answer
    assert tenants.delete("t1") is True


@pytest.mark.parametrize("method", ["get_usage", "regenerate_api_key"])
@pytest.mark.parametrize("answer", [{"tokens": 5}, "plain text", None, [1, 2]])
def test_usage_and_key_answers_are_handed_back(recorder, tenants, method, answer):
    recorder.answer = answer
    assert getattr(tenants, method)("t1") is answer


@pytest.mark.parametrize(
    "kwargs",
    [
        {"name": ""},
        {"name": "x" * 256},
        {"name": "Acme", "plan": None},
        {"name": None},
        {"name": "Acme", "metadata": ["a"]},
    ],
    ids=["empty name", "256 characters", "plan None", "name None", "metadata no mapping"],
)
def test_create_rejects_before_sending(recorder, tenants, kwargs):
    with pytest.raises(pydantic.ValidationError):
        tenants.create(**kwargs)
    assert recorder.calls == []


@pytest.mark.parametrize("name", ["x", "x" * 255, "   "])
def test_create_name_bounds_accept(recorder, tenants, name):
    tenants.create(name)
    assert recorder.calls[0][1]["json"]["name"] == name


def test_update_rejects_before_sending(recorder, tenants):
    with pytest.raises(pydantic.ValidationError):
        tenants.update("t1", is_active="perhaps")
    assert recorder.calls == []


# ---- against the stand-in service ---------------------------------------------


def test_tenant_lifecycle(client, service):
    created = client.tenants.create("Acme Corp", metadata={"region": "eu"})
    assert created.slug == "acme-corp" and created.plan == "free" and created.is_active
    assert created.created_at.tzinfo is not None and created.updated_at is None
    assert service.last.json() == {
        "name": "Acme Corp",
        "plan": "free",
        "metadata": {"region": "eu"},
    }

    assert client.tenants.get(created.id) == created

    changed = client.tenants.update(created.id, plan="pro", is_active=False)
    assert service.last.method == "PATCH"
    assert (changed.plan, changed.is_active, changed.name) == ("pro", False, "Acme Corp")
    assert changed.metadata == {"region": "eu"} and changed.updated_at is not None

    usage = client.tenants.get_usage(created.id)
    assert usage["tenant_id"] == created.id and usage["monthly_tokens_used"] == 0

    first = client.tenants.regenerate_api_key(created.id)
    assert service.last.body == b"" and service.last.query_string == ""
    second = client.tenants.regenerate_api_key(created.id)
    assert first["api_key"] != second["api_key"]

    assert client.tenants.delete(created.id) is True  # answered 204, empty body
    with pytest.raises(NotFoundError) as caught:
        client.tenants.get(created.id)
    assert caught.value.message == "Tenant not found" and caught.value.http_status == 404


def test_list_filters_and_pages(client, service):
    made = [client.tenants.create(f"Tenant {i}") for i in range(4)]
    client.tenants.update(made[1].id, is_active=False)

    assert [t.id for t in client.tenants.list()] == [t.id for t in made]
    assert [t.id for t in client.tenants.list(limit=2, offset=1)] == [made[1].id, made[2].id]
    assert [t.id for t in client.tenants.list(is_active=False)] == [made[1].id]
    assert service.last.query_string == "limit=100&offset=0&is_active=False"
    assert len(client.tenants.list(is_active=True)) == 3


def test_explicit_slug_and_conflict(client):
    tenant = client.tenants.create("Acme", slug="acme-eu", plan="enterprise")
    assert (tenant.slug, tenant.plan) == ("acme-eu", "enterprise")
    with pytest.raises(TrelvaneError) as caught:
        client.tenants.create("Other", slug="acme-eu")
    assert type(caught.value) is TrelvaneError and caught.value.http_status == 409


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.get("missing"),
        lambda t: t.update("missing", name="x"),
        lambda t: t.delete("missing"),
        lambda t: t.get_usage("missing"),
        lambda t: t.regenerate_api_key("missing"),
    ],
    ids=["get", "update", "delete", "usage", "regenerate"],
)
def test_missing_tenant_is_not_found(client, service, call):
    with pytest.raises(NotFoundError, match="^Tenant not found"):
        call(client.tenants)
    assert len(service.requests) == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.create("Acme", plan="platinum"),
        lambda t: t.update(t.create("Acme").id, plan="platinum"),
    ],
    ids=["create", "update"],
)
def test_refused_request_is_invalid_request(client, call):
    with pytest.raises(InvalidRequestError) as caught:
        call(client.tenants)
    assert caught.value.message == "Unknown plan: platinum"
    assert caught.value.error_code == "INVALID_REQUEST" and caught.value.http_status == 400


def test_answer_the_record_rejects_fails_after_the_request(client, service):
    tenant = client.tenants.create("Acme")
    answer = {k: v for k, v in service.state["tenants"][tenant.id].items() if k != "slug"}
    service.answer("PATCH", f"/api/v1/tenants/{tenant.id}", Response.json(answer))
    with pytest.raises(pydantic.ValidationError, match="slug"):
        client.tenants.update(tenant.id, name="Renamed")
    assert service.last.method == "PATCH"


def test_records_are_read_from_the_module_at_each_call(monkeypatch, recorder, tenants):
    import trelvane_sdk.tenants as module

    seen = []

    class Create(module.TenantCreate):
        def model_dump(self, **kwargs):
            seen.append(kwargs)
            return super().model_dump(**kwargs)

    monkeypatch.setattr(module, "TenantCreate", Create)
    monkeypatch.setattr(module, "Tenant", dict)
    assert tenants.create("Acme") == TENANT
    assert seen == [{"exclude_none": True}]
