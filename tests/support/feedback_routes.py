"""Feedback routes of the stand-in service.

Entries live in ``service.state["feedback"]``, a dict from entry id to the
entry as the service answers it.  Every route exists twice: under
"/api/v1/feedback" for the caller's own tenant (``service.state
["default_tenant"]``) and under "/api/v1/tenants/{tenant_id}/feedback" for a
tenant of ``service.state["tenants"]``.  A route sees only the entries of its
tenant.  Identifiers are read from the raw path one segment at a time
(``Request.segments``).
"""

from __future__ import annotations

import csv
import io
import json
import uuid
from datetime import datetime, timezone
from typing import Any

from .service import SEGMENT, Response
from .tenant_routes import bad_request, not_found, now

DEFAULT_TENANT = "default"
CSV_FIELDS = (
    "id", "tenant_id", "request_id", "rating", "comment", "tags", "prompt", "response", "model",
    "created_at",
)  # fmt: skip


def parse_date(text: str) -> datetime:
    when = datetime.fromisoformat(text)
    return when if when.tzinfo is not None else when.replace(tzinfo=timezone.utc)


def add_entry(service, entry_id: str, tenant_id: str = DEFAULT_TENANT, **fields: Any):
    """Store an entry under a chosen id (for tests that need a particular identifier)."""
    entry = {
        "id": entry_id, "tenant_id": tenant_id, "request_id": f"req-{entry_id}", "rating": 1,
        "comment": None, "tags": [], "created_at": now(service), "prompt": None,
        "response": None, "model": None,
    }  # fmt: skip
    entry.update(fields)
    service.state["feedback"][entry_id] = entry
    return entry


def install(service) -> None:
    entries: dict[str, dict[str, Any]] = service.state.setdefault("feedback", {})
    tenants: dict[str, dict[str, Any]] = service.state.setdefault("tenants", {})
    service.state.setdefault("default_tenant", DEFAULT_TENANT)

    def tenant_of(request) -> str | Response:
        """The tenant a feedback path names: its scope, or the caller's own tenant."""
        segments = request.segments
        if segments[2] != "tenants":
            return service.state["default_tenant"]
        tenant_id = segments[3]
        if tenant_id not in tenants and tenant_id != service.state["default_tenant"]:
            return not_found("Tenant")
        return tenant_id

    routes = service.scoped_route

    def scoped_entries(request, tenant_id: str) -> list[dict[str, Any]] | Response:
        """The tenant's entries, newest first, within the query's time span."""
        query = dict(request.query)
        try:
            start = parse_date(query["start_date"]) if "start_date" in query else None
            end = parse_date(query["end_date"]) if "end_date" in query else None
        except ValueError:
            return bad_request("start_date and end_date must be ISO 8601 date-times")
        found = []
        for seq, entry in enumerate(entries.values()):
            created = parse_date(entry["created_at"])
            if entry["tenant_id"] != tenant_id:
                continue
            if (start is not None and created < start) or (end is not None and created > end):
                continue
            found.append((created, seq, entry))
        found.sort(key=lambda item: item[:2], reverse=True)
        return [entry for _, _, entry in found]

    def entry_of(request) -> tuple[dict[str, Any] | None, Response | None]:
        tenant_id = tenant_of(request)
        if isinstance(tenant_id, Response):
            return None, tenant_id
        entry = entries.get(request.segments[-1])
        if entry is None or entry["tenant_id"] != tenant_id:
            return None, not_found("Feedback")
        return entry, None

    def check_body(body: Any) -> str | None:
        if not isinstance(body, dict):
            return "body must be an object"
        if not isinstance(body.get("request_id"), str):
            return "request_id is required"
        rating = body.get("rating")
        if isinstance(rating, bool) or rating not in (-1, 0, 1):
            return "rating must be -1, 0 or 1"
        tags = body.get("tags", [])
        if not isinstance(tags, list) or not all(isinstance(t, str) for t in tags):
            return "tags must be a list of texts"
        if "tenant_id" in body:
            return "tenant_id belongs in the path"
        return None

    @routes("POST", "/feedback")
    def create(request, service, match):
        tenant_id = tenant_of(request)
        if isinstance(tenant_id, Response):
            return tenant_id
        body = request.json()
        refused = check_body(body)
        if refused is not None:
            return bad_request(refused)
        entry = {
            "id": f"fb_{uuid.uuid4().hex[:12]}",
            "tenant_id": tenant_id,
            "request_id": body["request_id"],
            "rating": body["rating"],
            "comment": body.get("comment"),
            "tags": body.get("tags", []),
            "created_at": now(service),
            "prompt": body.get("prompt"),
            "response": body.get("response"),
            "model": body.get("model"),
        }
        entries[entry["id"]] = entry
        return Response.json(entry, status=201)

    @routes("GET", "/feedback")
    def list_feedback(request, service, match):
        tenant_id = tenant_of(request)
        if isinstance(tenant_id, Response):
            return tenant_id
        found = scoped_entries(request, tenant_id)
        if isinstance(found, Response):
            return found
        query = dict(request.query)
        try:
            limit = int(query.get("limit", 100))
            offset = int(query.get("offset", 0))
            rating = int(query["rating"]) if "rating" in query else None
        except ValueError:
            return bad_request("limit, offset and rating must be integers")
        if rating is not None:
            found = [e for e in found if e["rating"] == rating]
        if query.get("tags"):
            wanted = set(query["tags"].split(","))
            found = [e for e in found if wanted.issubset(e["tags"])]
        return Response.json({"feedbacks": found[offset : offset + limit], "total": len(found)})

    # Registered before the entry routes: "stats" and "export" are no entry ids.
    @routes("GET", "/feedback/stats")
    def stats(request, service, match):
        tenant_id = tenant_of(request)
        if isinstance(tenant_id, Response):
            return tenant_id
        found = scoped_entries(request, tenant_id)
        if isinstance(found, Response):
            return found
        counts = {r: sum(1 for e in found if e["rating"] == r) for r in (-1, 0, 1)}
        distribution: dict[str, int] = {}
        for entry in found:
            for tag in entry["tags"]:
                distribution[tag] = distribution.get(tag, 0) + 1
        return Response.json(
            {
                "total_count": len(found),
                "positive_count": counts[1],
                "negative_count": counts[-1],
                "neutral_count": counts[0],
                "positive_rate": counts[1] / len(found) if found else 0.0,
                "tags_distribution": distribution,
            }
        )

    @routes("GET", "/feedback/export")
    def export(request, service, match):
        tenant_id = tenant_of(request)
        if isinstance(tenant_id, Response):
            return tenant_id
        query = dict(request.query)
        found = [e for e in entries.values() if e["tenant_id"] == tenant_id]
        if "rating" in query:
            found = [e for e in found if str(e["rating"]) == query["rating"]]
        form = query.get("format", "jsonl")
        if form == "jsonl":
            text = "".join(json.dumps(entry) + "\n" for entry in found)
            return Response.text(text, content_type="application/x-ndjson")
        if form == "csv":
            out = io.StringIO()
            writer = csv.writer(out)
            writer.writerow(CSV_FIELDS)
            for entry in found:
                row = dict(entry, tags=",".join(entry["tags"]))
                writer.writerow(["" if row[k] is None else row[k] for k in CSV_FIELDS])
            return Response.text(out.getvalue(), content_type="text/csv")
        return bad_request(f"Unsupported export format: {form}")

    @routes("GET", f"/feedback/{SEGMENT}")
    def get(request, service, match):
        entry, refused = entry_of(request)
        return refused or Response.json(entry)

    @routes("DELETE", f"/feedback/{SEGMENT}")
    def delete(request, service, match):
        entry, refused = entry_of(request)
        if refused is not None:
            return refused
        del entries[entry["id"]]
        return Response.json({"deleted": True, "id": entry["id"]})
