"""Training-job and dataset routes of the stand-in service.

Jobs live in ``service.state["training_jobs"]`` and datasets in
``service.state["datasets"]``, each a dict from identifier to the record as
the service answers it, plus a few keys of the stand-in's own (a job's log
lines) that the answers leave out.  Every route exists twice: under "/api/v1"
for the caller's own tenant (``service.state["default_tenant"]``, "default"
unless another route module set it) and under "/api/v1/tenants/{tenant_id}".
A route sees only the jobs and datasets of its tenant.  Identifiers are read
from the raw path one segment at a time (``Request.segments``), so an
identifier holding "/" arrives whole.

A job is "pending" when created and starts running the first time it is read;
every further read moves it one step on, writing a log line and new metrics,
until it completes.  A cancellation stops it and keeps the reason as its
``error_message``.  An upload appends the JSON lines of its multipart field
"file" to a dataset; the bytes received are kept, in order, in
``service.state["uploads"]`` as ``(dataset_id, content)``.  A dataset made
from feedback counts the feedback entries that the feedback routes keep in
``service.state["feedback"]`` (entries with a "rating" and a "tenant_id").
"""

from __future__ import annotations

import json
import uuid
from datetime import datetime, timezone
from typing import Any

from .service import SEGMENT, Request, Response

DEFAULT_TENANT = "default"
TRAINING_TYPES = ("sft", "dpo", "lora")
FINISHED = ("completed", "failed", "cancelled")
TOTAL_STEPS = 4


def now() -> str:
    return datetime.now(timezone.utc).isoformat()


def not_found(what: str) -> Response:
    return Response.json({"detail": f"{what} not found"}, status=404)


def unprocessable(detail: str) -> Response:
    return Response.json({"detail": detail, "error_code": "VALIDATION_ERROR"}, status=422)


def whole_number(query: dict[str, str], key: str, default: int) -> int | None:
    try:
        return int(query.get(key, default))
    except ValueError:
        return None


def multipart_fields(request: Request) -> dict[str, bytes]:
    """The parts of a multipart/form-data body, by field name, as raw bytes."""
    content_type = request.header("Content-Type") or ""
    kind, _, rest = content_type.partition(";")
    if kind.strip().lower() != "multipart/form-data":
        return {}
    boundary = ""
    for param in rest.split(";"):
        key, _, value = param.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return {}
    fields: dict[str, bytes] = {}
    delimiter = b"--" + boundary.encode("latin-1")
    for part in request.body.split(delimiter)[1:]:
        if part.startswith(b"--"):  # the closing delimiter
            break
        head, _, content = part.removeprefix(b"\r\n").partition(b"\r\n\r\n")
        content = content.removesuffix(b"\r\n")
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() != "content-disposition":
                continue
            for param in value.split(";"):
                key, _, text = param.strip().partition("=")
                if key == "name":
                    fields[text.strip('"')] = content
    return fields


def install(service) -> None:
    jobs: dict[str, dict[str, Any]] = service.state.setdefault("training_jobs", {})
    datasets: dict[str, dict[str, Any]] = service.state.setdefault("datasets", {})
    uploads: list[tuple[str, bytes]] = service.state.setdefault("uploads", [])

    def scope(request: Request) -> tuple[str, list[str]]:
        """The request's tenant and the decoded path segments after its prefix."""
        segments = request.segments
        if segments[2] == "tenants":
            return segments[3], segments[4:]
        return service.state.get("default_tenant", DEFAULT_TENANT), segments[2:]

    routes = service.scoped_route

    def body_of(request: Request) -> dict[str, Any] | None:
        try:
            body = request.json()
        except ValueError:
            return None
        return body if isinstance(body, dict) else None

    def public(record: dict[str, Any]) -> dict[str, Any]:
        return {key: value for key, value in record.items() if not key.startswith("_")}

    def page(records: list[dict[str, Any]], query: dict[str, str]) -> list[Any] | None:
        limit = whole_number(query, "limit", 100)
        offset = whole_number(query, "offset", 0)
        if limit is None or offset is None or limit < 0 or offset < 0:
            return None
        return [public(record) for record in records[offset : offset + limit]]

    # -- jobs --------------------------------------------------------------------
    def job_of(request: Request) -> tuple[dict[str, Any] | None, Response | None]:
        tenant_id, rest = scope(request)
        job = jobs.get(rest[2])
        if job is None or job["tenant_id"] != tenant_id:
            return None, not_found("Training job")
        return job, None

    def advance(job: dict[str, Any]) -> None:
        """One read's worth of progress."""
        if job["status"] == "pending":
            job["status"] = "running"
            job["started_at"] = now()
            job["_logs"].append(f"started {job['training_type']} on {job['base_model']}")
            return
        if job["status"] != "running":
            return
        job["current_step"] += 1
        job["progress"] = job["current_step"] / job["total_steps"]
        loss = round(2.0 / (1 + job["current_step"]), 4)
        job["metrics"] = {"loss": loss, "step": job["current_step"]}
        job["_logs"].append(f"step {job['current_step']}/{job['total_steps']} loss={loss}")
        if job["current_step"] >= job["total_steps"]:
            job["status"] = "completed"
            job["completed_at"] = now()
            job["output_model_id"] = f"{job['base_model']}-ft-{job['id']}"
            job["_logs"].append("completed")

    @routes("POST", "/training/jobs")
    def create_job(request, service, match):
        tenant_id, _ = scope(request)
        body = body_of(request)
        if body is None:
            return unprocessable("the body must be a JSON object")
        training_type = body.get("training_type")
        if training_type not in TRAINING_TYPES:
            return unprocessable(f"unknown training type: {training_type!r}")
        dataset_id = body.get("dataset_id")
        if dataset_id is not None:
            dataset = datasets.get(dataset_id)
            if dataset is None or dataset["tenant_id"] != tenant_id:
                return not_found("Dataset")
        config = body.get("config") or {}
        job = {
            "id": f"job-{uuid.uuid4().hex[:12]}",
            "tenant_id": tenant_id,
            "status": "pending",
            "training_type": training_type,
            "base_model": body.get("base_model"),
            "config": config,
            "progress": 0.0,
            "current_step": 0,
            "total_steps": TOTAL_STEPS,
            "current_epoch": 0,
            "total_epochs": config.get("epochs", 1),
            "metrics": {},
            "created_at": now(),
            "started_at": None,
            "completed_at": None,
            "output_model_id": None,
            "error_message": None,
            "dataset_id": dataset_id,
            "num_gpus": body.get("num_gpus"),
            "priority": body.get("priority"),
            "_logs": [f"queued with {body.get('num_gpus')} GPUs"],
        }
        jobs[job["id"]] = job
        return Response.json(public(job), status=201)

    @routes("GET", "/training/jobs")
    def list_jobs(request, service, match):
        tenant_id, _ = scope(request)
        query = dict(request.query)
        found = [
            job for job in jobs.values()
            if job["tenant_id"] == tenant_id
            and query.get("status", job["status"]) == job["status"]
            and query.get("training_type", job["training_type"]) == job["training_type"]
        ]  # fmt: skip
        listed = page(found, query)
        if listed is None:
            return unprocessable("limit and offset must be whole numbers, not negative")
        return Response.json({"jobs": listed, "total": len(found)})

    @routes("GET", f"/training/jobs/{SEGMENT}")
    def get_job(request, service, match):
        job, missing = job_of(request)
        if missing:
            return missing
        advance(job)
        return Response.json(public(job))

    @routes("POST", f"/training/jobs/{SEGMENT}/cancel")
    def cancel_job(request, service, match):
        job, missing = job_of(request)
        if missing:
            return missing
        body = body_of(request)
        if body is None:
            return unprocessable("the body must be a JSON object")
        if job["status"] in FINISHED:
            return Response.json(
                {"detail": f"Job is already {job['status']}", "error_code": "TRAINING_ERROR"},
                status=400,
            )
        reason = body.get("reason")
        job["status"] = "cancelled"
        job["completed_at"] = now()
        job["error_message"] = reason or "Cancelled by request"
        job["_logs"].append(f"cancelled: {job['error_message']}")
        return Response.json(public(job))

    @routes("GET", f"/training/jobs/{SEGMENT}/logs")
    def job_logs(request, service, match):
        job, missing = job_of(request)
        if missing:
            return missing
        tail = whole_number(dict(request.query), "tail", 100)
        if tail is None:
            return unprocessable("tail must be a whole number")
        lines = job["_logs"][-tail:] if tail > 0 else []
        return Response.json({"job_id": job["id"], "logs": "\n".join(lines)})

    @routes("GET", f"/training/jobs/{SEGMENT}/metrics")
    def job_metrics(request, service, match):
        job, missing = job_of(request)
        if missing:
            return missing
        return Response.json({
            "job_id": job["id"],
            "status": job["status"],
            "progress": job["progress"],
            "current_step": job["current_step"],
            "total_steps": job["total_steps"],
            "metrics": job["metrics"],
        })  # fmt: skip

    # -- datasets ------------------------------------------------------------------
    def dataset_of(request: Request) -> tuple[dict[str, Any] | None, Response | None]:
        tenant_id, rest = scope(request)
        dataset = datasets.get(rest[1])
        if dataset is None or dataset["tenant_id"] != tenant_id:
            return None, not_found("Dataset")
        return dataset, None

    def new_dataset(tenant_id: str, name: Any, description: Any, dataset_type: Any) -> dict:
        dataset = {
            "id": f"ds-{uuid.uuid4().hex[:12]}",
            "tenant_id": tenant_id,
            "name": name,
            "description": description,
            "num_examples": 0,
            "size_bytes": 0,
            "dataset_type": dataset_type,
            "status": "ready",
            "created_at": now(),
            "updated_at": None,
        }
        datasets[dataset["id"]] = dataset
        return dataset

    @routes("POST", "/datasets")
    def create_dataset(request, service, match):
        tenant_id, _ = scope(request)
        body = body_of(request)
        if body is None or not isinstance(body.get("name"), str) or not body["name"]:
            return unprocessable("a dataset needs a name")
        dataset = new_dataset(
            tenant_id, body["name"], body.get("description"), body.get("dataset_type", "sft")
        )
        return Response.json(dataset, status=201)

    @routes("GET", "/datasets")
    def list_datasets(request, service, match):
        tenant_id, _ = scope(request)
        query = dict(request.query)
        found = [
            dataset for dataset in datasets.values()
            if dataset["tenant_id"] == tenant_id
            and query.get("type", dataset["dataset_type"]) == dataset["dataset_type"]
        ]  # fmt: skip
        listed = page(found, query)
        if listed is None:
            return unprocessable("limit and offset must be whole numbers, not negative")
        return Response.json({"datasets": listed, "total": len(found)})

    @routes("GET", f"/datasets/{SEGMENT}")
    def get_dataset(request, service, match):
        dataset, missing = dataset_of(request)
        return missing or Response.json(dataset)

    @routes("DELETE", f"/datasets/{SEGMENT}")
    def delete_dataset(request, service, match):
        dataset, missing = dataset_of(request)
        if missing:
            return missing
        del datasets[dataset["id"]]
        return Response(status=204)

    @routes("POST", f"/datasets/{SEGMENT}/upload")
    def upload(request, service, match):
        dataset, missing = dataset_of(request)
        if missing:
            return missing
        content = multipart_fields(request).get("file")
        if content is None:
            return unprocessable("the multipart field 'file' is missing")
        uploads.append((dataset["id"], content))
        count = 0
        for number, line in enumerate(content.splitlines(), start=1):
            if not line.strip():
                continue
            try:
                json.loads(line)
            except ValueError:
                return Response.json(
                    {"detail": f"line {number} is not valid JSON",
                     "error_code": "INVALID_TRAINING_DATA"},
                    status=400,
                )  # fmt: skip
            count += 1
        dataset["num_examples"] += count
        dataset["size_bytes"] += len(content)
        dataset["updated_at"] = now()
        return Response.json(dataset)

    @routes("POST", "/datasets/from-feedback")
    def from_feedback(request, service, match):
        tenant_id, _ = scope(request)
        body = body_of(request)
        if body is None or not isinstance(body.get("name"), str) or not body["name"]:
            return unprocessable("a dataset needs a name")
        min_rating = body.get("min_rating")
        entries = service.state.get("feedback") or {}
        if isinstance(entries, dict):
            entries = list(entries.values())
        taken = [
            entry for entry in entries
            if entry.get("tenant_id", tenant_id) == tenant_id
            and (min_rating is None or entry.get("rating", 0) >= min_rating)
        ]  # fmt: skip
        dataset = new_dataset(
            tenant_id, body["name"], "Generated from feedback", body.get("dataset_type") or "sft"
        )
        dataset["num_examples"] = len(taken)
        return Response.json(dataset, status=201)
