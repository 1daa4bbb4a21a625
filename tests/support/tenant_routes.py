"""Tenant routes of the stand-in service.

Tenants live in ``service.state["tenants"]``, a dict from tenant id to the
tenant as the service answers it, in creation order.  Identifiers are read
from the raw path one segment at a time (``Request.segments``), so an id that
holds "/", "?", "#" or "%" arrives percent-encoded in one segment and is
decoded back to the same text.

``service.state["clock"]``, when set, is a callable giving the current
date-time; tests set it to give records known timestamps.
"""

from __future__ import annotations

import re
import secrets
import uuid
from datetime import datetime, timezone
from typing import Any

from .service import SEGMENT, Response

PLANS = ("free", "pro", "enterprise")


def now(service) -> str:
    clock = service.state.get("clock")
    when = clock() if clock is not None else datetime.now(timezone.utc)
    return when.isoformat()


def not_found(what: str) -> Response:
    return Response.json({"detail": f"{what} not found"}, status=404)


def bad_request(detail: str) -> Response:
    return Response.json({"detail": detail, "error_code": "VALIDATION_ERROR"}, status=400)


def truth(text: str) -> bool | None:
    """A true/false query value as the HTTP library writes it ("True"/"False")."""
    lowered = text.lower()
    if lowered in ("true", "1"):
        return True
    if lowered in ("false", "0"):
        return False
    return None


def slugify(name: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-") or "tenant"


def add_tenant(service, tenant_id: str, name: str = "Seeded", **fields: Any) -> dict[str, Any]:
    """Store a tenant under a chosen id (for tests that need a particular identifier)."""
    tenant = new_tenant(service, tenant_id, name, fields.pop("slug", None) or slugify(name))
    tenant.update(fields)
    service.state["tenants"][tenant_id] = tenant
    return tenant


def new_tenant(service, tenant_id: str, name: str, slug: str) -> dict[str, Any]:
    return {
        "id": tenant_id,
        "name": name,
        "slug": slug,
        "plan": "free",
        "is_active": True,
        "created_at": now(service),
        "updated_at": None,
        "monthly_tokens_limit": None,
        "monthly_tokens_used": 0,
        "monthly_requests_limit": None,
        "monthly_requests_used": 0,
        "features": [],
        "metadata": {},
    }


def install(service) -> None:
    tenants: dict[str, dict[str, Any]] = service.state.setdefault("tenants", {})
    keys: dict[str, str] = service.state.setdefault("api_keys", {})

    def tenant_of(request) -> dict[str, Any] | None:
        return tenants.get(request.segments[3])

    def check_fields(body: dict[str, Any]) -> Response | None:
        if "name" in body and (not isinstance(body["name"], str) or not body["name"]):
            return bad_request("name must be a non-empty text")
        if "plan" in body and body["plan"] not in PLANS:
            return bad_request(f"Unknown plan: {body['plan']}")
        if "metadata" in body and not isinstance(body["metadata"], dict):
            return bad_request("metadata must be an object")
        if "is_active" in body and not isinstance(body["is_active"], bool):
            return bad_request("is_active must be true or false")
        return None

    @service.route("POST", "/api/v1/tenants")
    def create(request, service, match):
        body = request.json()
        if "name" not in body:
            return bad_request("name is required")
        refused = check_fields(body)
        if refused is not None:
            return refused
        slug = body.get("slug")
        if slug is None:
            slug = slugify(body["name"])
        if any(t["slug"] == slug for t in tenants.values()):
            return Response.json({"detail": f"Slug already in use: {slug}"}, status=409)
        tenant = new_tenant(service, f"ten_{uuid.uuid4().hex[:12]}", body["name"], slug)
        tenant["plan"] = body.get("plan", "free")
        tenant["metadata"] = body.get("metadata", {})
        tenants[tenant["id"]] = tenant
        return Response.json(tenant, status=201)

    @service.route("GET", "/api/v1/tenants")
    def list_tenants(request, service, match):
        query = dict(request.query)
        try:
            limit = int(query.get("limit", 100))
            offset = int(query.get("offset", 0))
        except ValueError:
            return bad_request("limit and offset must be integers")
        found = list(tenants.values())
        if "is_active" in query:
            wanted = truth(query["is_active"])
            if wanted is None:
                return bad_request("is_active must be true or false")
            found = [t for t in found if t["is_active"] is wanted]
        return Response.json({"tenants": found[offset : offset + limit], "total": len(found)})

    @service.route("GET", f"/api/v1/tenants/{SEGMENT}")
    def get(request, service, match):
        tenant = tenant_of(request)
        return Response.json(tenant) if tenant is not None else not_found("Tenant")

    @service.route("PATCH", f"/api/v1/tenants/{SEGMENT}")
    def update(request, service, match):
        tenant = tenant_of(request)
        if tenant is None:
            return not_found("Tenant")
        body = request.json()
        refused = check_fields(body)
        if refused is not None:
            return refused
        for key in ("name", "plan", "is_active", "metadata"):
            if key in body:
                tenant[key] = body[key]
        tenant["updated_at"] = now(service)
        return Response.json(tenant)

    @service.route("DELETE", f"/api/v1/tenants/{SEGMENT}")
    def delete(request, service, match):
        tenant = tenant_of(request)
        if tenant is None:
            return not_found("Tenant")
        del tenants[tenant["id"]]
        keys.pop(tenant["id"], None)
        feedback = service.state.get("feedback", {})
        for entry_id in [k for k, v in feedback.items() if v["tenant_id"] == tenant["id"]]:
            del feedback[entry_id]
        return Response(status=204)

    @service.route("GET", f"/api/v1/tenants/{SEGMENT}/usage")
    def usage(request, service, match):
        tenant = tenant_of(request)
        if tenant is None:
            return not_found("Tenant")
        feedback = service.state.get("feedback", {}).values()
        return Response.json(
            {
                "tenant_id": tenant["id"],
                "monthly_tokens_used": tenant["monthly_tokens_used"],
                "monthly_tokens_limit": tenant["monthly_tokens_limit"],
                "monthly_requests_used": tenant["monthly_requests_used"],
                "monthly_requests_limit": tenant["monthly_requests_limit"],
                "feedback_count": sum(1 for f in feedback if f["tenant_id"] == tenant["id"]),
            }
        )

    @service.route("POST", f"/api/v1/tenants/{SEGMENT}/regenerate-key")
    def regenerate_key(request, service, match):
        tenant = tenant_of(request)
        if tenant is None:
            return not_found("Tenant")
        keys[tenant["id"]] = f"tv_{secrets.token_hex(16)}"
        return Response.json({"tenant_id": tenant["id"], "api_key": keys[tenant["id"]]})
