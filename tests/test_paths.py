"""Identifiers reach the service as exactly one path segment.

Each identifier is written into the path percent-encoded (every byte of its
UTF-8 form other than A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex), so a
"/", "?", "#" or "%" inside it stays inside its segment, and the service,
which decodes the raw path one segment at a time, reads back the same text.
"""

from urllib.parse import quote

import pytest

from tests.support.feedback_routes import add_entry
from tests.support.tenant_routes import add_tenant

IDENTIFIERS = [
    ("slash", "acme/eu"),
    ("question mark", "what?x=1"),
    ("hash", "x#y"),
    ("percent", "100%"),
    ("encoded-looking", "%2F%41"),
    ("blank", "two words"),
    ("plus ampersand", "a+b&c;d"),
    ("non-ascii", "Zürich-東京"),
    ("decomposed accent", "e\u0301"),
    ("everything", "a/b ?#%é"),
    ("unreserved only", "Ab-._~9"),
]
PARAMS = pytest.mark.parametrize(
    "ident", [v for _, v in IDENTIFIERS], ids=[k for k, _ in IDENTIFIERS]
)


def segment(ident) -> str:
    """The expected raw segment; quote() with nothing safe keeps only the unreserved."""
    return quote(format(ident, ""), safe="")


def test_raw_form_uses_upper_case_hex(client, service):
    add_tenant(service, "a/b ?#%é")
    client.tenants.get("a/b ?#%é")
    assert service.last.path == "/api/v1/tenants/a%2Fb%20%3F%23%25%C3%A9"


@PARAMS
def test_tenant_identifier(client, service, ident):
    add_tenant(service, ident)
    base = f"/api/v1/tenants/{segment(ident)}"
    calls = [
        (lambda: client.tenants.get(ident).id, base),
        (lambda: client.tenants.update(ident, plan="pro").id, base),
        (lambda: client.tenants.get_usage(ident)["tenant_id"], base + "/usage"),
        (lambda: client.tenants.regenerate_api_key(ident)["tenant_id"], base + "/regenerate-key"),
    ]
    for call, path in calls:
        assert call() == ident
        assert service.last.path == path
        assert service.last.segments[3] == ident
    assert client.tenants.delete(ident) is True
    assert service.last.path == base
    assert ident not in service.state["tenants"]


@PARAMS
def test_feedback_identifier_plain(client, service, ident):
    add_entry(service, ident)
    path = f"/api/v1/feedback/{segment(ident)}"
    assert client.feedback.get(ident).id == ident
    assert service.last.path == path
    assert client.feedback.delete(ident) is True
    assert service.last.path == path
    assert ident not in service.state["feedback"]


@PARAMS
def test_feedback_identifiers_scoped(client, service, ident):
    tenant = f"t {ident}"  # a different identifier in the tenant's place
    add_tenant(service, tenant)
    add_entry(service, ident, tenant_id=tenant)
    scope = f"/api/v1/tenants/{segment(tenant)}/feedback"

    assert client.feedback.get(ident, tenant).tenant_id == tenant
    assert service.last.path == f"{scope}/{segment(ident)}"
    assert service.last.segments[3:] == [tenant, "feedback", ident]

    created = client.feedback.create("r1", 1, tenant_id=tenant)
    assert created.tenant_id == tenant and service.last.path == scope
    assert {e.id for e in client.feedback.list(tenant)} == {ident, created.id}
    assert client.feedback.stats(tenant).total_count == 2
    assert service.last.path == f"{scope}/stats"
    assert client.feedback.export(tenant).count("\n") == 2
    assert service.last.path == f"{scope}/export"

    assert client.feedback.delete(ident, tenant_id=tenant) is True
    assert service.last.path == f"{scope}/{segment(ident)}"
    assert ident not in service.state["feedback"]


def test_integer_identifiers(client, service):
    add_tenant(service, "42")
    add_entry(service, "7", tenant_id="42")
    assert client.tenants.get(42).id == "42"
    assert service.last.path == "/api/v1/tenants/42"
    assert client.feedback.get(7, tenant_id=42).id == "7"
    assert service.last.path == "/api/v1/tenants/42/feedback/7"


def test_identifiers_go_in_the_path_only(client, service):
    tenant = "acme/eu"
    add_tenant(service, tenant)
    client.feedback.create("r1", 1, tenant_id=tenant)
    client.feedback.list(tenant, tags=["x"])
    client.tenants.update(tenant, name="Acme EU")
    for request in service.requests:
        assert "acme" not in request.query_string
        assert b"acme" not in request.body


class EmptyText:
    """An identifier whose text form is empty."""

    def __format__(self, spec):
        return ""


# "." and ".." are unreserved, so they enter a path unchanged, and the HTTP
# library then resolves them as dot segments ("/tenants/t1/feedback/.." is sent
# as "/tenants/t1/"): the request reaches another resource than the one named.
# No escaping survives (the library decodes "%2E" back to "." before it
# resolves), so such identifiers have to be refused before anything is sent.
# An empty identifier addresses the collection instead ("DELETE /tenants/").
DOT_CALLS = [
    ("feedback delete ..", lambda c, t: c.feedback.delete("..", tenant_id=t)),
    ("feedback get under tenant ..", lambda c, t: c.feedback.get(".", tenant_id="..")),
    ("tenant delete .", lambda c, t: c.tenants.delete(".")),
    ("tenant update ..", lambda c, t: c.tenants.update("..", name="x")),
    ("tenant delete empty", lambda c, t: c.tenants.delete("")),
    ("job logs empty", lambda c, t: c.training.get_logs("")),
    ("job cancel empty under tenant", lambda c, t: c.training.cancel("", tenant_id=t)),
    ("dataset upload empty", lambda c, t: c.training.upload_dataset("", __file__)),
    ("feedback get empty text form", lambda c, t: c.feedback.get(EmptyText(), tenant_id=t)),
    ("tenant usage empty text form", lambda c, t: c.tenants.get_usage(EmptyText())),
]


@pytest.mark.parametrize("call", [c for _, c in DOT_CALLS], ids=[n for n, _ in DOT_CALLS])
def test_dot_segment_identifiers_never_reach_another_resource(client, service, call):
    add_tenant(service, "t1")
    with pytest.raises(ValueError, match="cannot be sent as a path segment"):
        call(client, "t1")
    assert service.requests == []
