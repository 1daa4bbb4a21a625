"""A soak: many mixed calls on one client against an in-memory transport.

    python bench/soak.py [--calls 100000]

Every namespace is called, whole and streamed completions, uploads, and errors
of every row (each error status, a refused argument, a failing transport).
Reports resident memory after the first tenth of the calls and at the end
(they must differ by less than 5%), and the reference counts of the shared
objects (the client, its session, the record and error classes, the methods'
defaults) before and after the measured part (they must be unchanged).
Exit status 1 when either check fails.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

import loopback_guard  # noqa: E402, I001

loopback_guard.install()  # nothing here reaches beyond loopback

import pydantic  # noqa: E402
import requests  # noqa: E402

import trelvane_sdk  # noqa: E402
from tests.support.memory_transport import memory_session  # noqa: E402
from trelvane_sdk import TrelvaneClient, TrelvaneError  # noqa: E402

NOW = "2026-01-01T00:00:00"
TENANT = {"id": "t1", "name": "Acme", "slug": "acme", "created_at": NOW}
FEEDBACK = {"id": "f1", "tenant_id": "t1", "request_id": "r1", "rating": 1, "created_at": NOW,
            "tags": ["good"]}
JOB = {"id": "j1", "tenant_id": "t1", "status": "running", "training_type": "sft",
       "base_model": "m", "created_at": NOW}
DATASET = {"id": "d1", "tenant_id": "t1", "name": "data", "dataset_type": "sft",
           "created_at": NOW}
COMPLETION = {"id": "c1", "created": 1, "model": "m",
              "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"},
                           "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
STREAM = b"".join(
    b"data: " + json.dumps({"id": "c1", "created": 1, "model": "m",
                            "choices": [{"delta": {"content": str(i)}}]}).encode() + b"\n\n"
    for i in range(20)) + b"data: [DONE]\n\n"

ERRORS = {"e401": 401, "e429": 429, "e400": 400, "e404": 404, "e500": 500, "e403": 403}


def as_json(value, status=200, headers=None):
    return status, {"Content-Type": "application/json", **(headers or {})}, \
        json.dumps(value).encode()


def answer(request):
    path = request.path_url.split("?")[0]
    last = path.rsplit("/", 1)[-1]
    if last in ERRORS:
        return as_json({"detail": "failed", "error_code": "X"}, ERRORS[last],
                       {"Retry-After": "7"})
    if last == "econn":
        raise requests.exceptions.ConnectionError("refused")
    if path == "/v1/chat/completions":
        if b'"stream": true' in (request.body or b""):
            return 200, {"Content-Type": "text/event-stream"}, [STREAM[i:i + 300]
                                                                for i in range(0, len(STREAM),
                                                                               300)]
        return as_json(COMPLETION)
    if path == "/v1/models":
        return as_json({"data": [{"id": "m", "name": "Model"}]})
    if "/feedback" in path:
        if path.endswith("/stats"):
            return as_json({"total_count": 1, "positive_count": 1, "negative_count": 0,
                            "neutral_count": 0, "positive_rate": 1.0})
        if path.endswith("/export"):
            return 200, {"Content-Type": "text/plain"}, b'{"id": "f1"}\n'
        return as_json({"feedbacks": [FEEDBACK]} if request.method == "GET"
                       and path.endswith("feedback") else FEEDBACK)
    if "/training/jobs" in path:
        if path.endswith("/logs"):
            return as_json({"logs": "step 1\nstep 2"})
        if path.endswith("/metrics"):
            return as_json({"loss": 0.5})
        return as_json({"jobs": [JOB]} if path.endswith("jobs") and request.method == "GET"
                       else JOB)
    if "/datasets" in path:
        return as_json({"datasets": [DATASET]} if path.endswith("datasets")
                       and request.method == "GET" else DATASET)
    if "/tenants" in path:
        if path.endswith("/usage"):
            return as_json({"tokens": 10})
        if path.endswith("/regenerate-key"):
            return as_json({"api_key": "new"})
        return as_json({"tenants": [TENANT]} if path.endswith("tenants")
                       and request.method == "GET" else TENANT)
    return as_json({"detail": "Not found"}, 404)


def calls(client: TrelvaneClient, upload_path: str):
    """One round of calls: each returns normally or raises an expected error."""
    chat = client.chat.completions
    messages = [{"role": "user", "content": "hello"}]
    yield lambda: chat.create(model="m", messages=messages, max_tokens=5, tenant_id="t1")
    yield lambda: list(chat.create(model="m", messages=messages, stream=True))
    yield lambda: chat.create(model="m", messages=[42])  # refused before sending
    yield client.list_models
    tenants, feedback, training = client.tenants, client.feedback, client.training
    yield lambda: tenants.list(is_active=True)
    yield lambda: tenants.get("t1")
    yield lambda: tenants.create("Acme", metadata={"tier": 1})
    yield lambda: tenants.update("t1", plan="pro")
    yield lambda: tenants.delete("t1")
    yield lambda: tenants.get_usage("t1")
    yield lambda: tenants.regenerate_api_key("t1")
    yield lambda: feedback.create("r1", 1, tags=["good"], tenant_id="t1")
    yield lambda: feedback.create("r1", 5)  # refused before sending
    yield lambda: feedback.list(rating=1, tags=["a", "b"])
    yield lambda: feedback.get("f1")
    yield lambda: feedback.delete("f1", tenant_id="t1")
    yield lambda: feedback.stats()
    yield lambda: feedback.export(format="jsonl")
    yield lambda: training.create("sft", dataset_id="d1", config={"epochs": 1})
    yield lambda: training.create("nope")  # refused before sending
    yield lambda: training.get("j1")
    yield lambda: training.list(status="running")
    yield lambda: training.cancel("j1", reason="done")
    yield lambda: training.get_logs("j1", tail=10)
    yield lambda: training.get_metrics("j1")
    yield lambda: training.create_dataset("data", description="d")
    yield lambda: training.list_datasets(dataset_type="sft")
    yield lambda: training.get_dataset("d1")
    yield lambda: training.delete_dataset("d1")
    yield lambda: training.upload_dataset("d1", upload_path, tenant_id="t1")
    yield lambda: training.generate_from_feedback("from-feedback")
    yield lambda: tenants.create("")  # the record refuses it
    for identifier in [*ERRORS, "econn"]:
        yield lambda identifier=identifier: tenants.get(identifier)


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def shared_objects(client: TrelvaneClient) -> dict:
    objects = {"client": client, "session": client._session}
    for module in (trelvane_sdk.models, trelvane_sdk.exceptions):
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                objects[name] = value
    for cls in (TrelvaneClient, trelvane_sdk.chat.ChatCompletions, trelvane_sdk.TenantManager,
                trelvane_sdk.FeedbackManager, trelvane_sdk.TrainingManager):
        for name, member in vars(cls).items():
            for index, default in enumerate(getattr(member, "__defaults__", None) or ()):
                if default is not None and not isinstance(default, (bool, int)):
                    objects[f"{cls.__name__}.{name} default {index}"] = default
    return objects


def refcounts(objects: dict) -> dict:
    gc.collect()
    return {name: sys.getrefcount(value) for name, value in objects.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000)
    args = parser.parse_args()

    with tempfile.NamedTemporaryFile("wb", suffix=".jsonl", delete=False) as handle:
        handle.write(b'{"prompt": "a", "completion": "b"}\n' * 50)
        upload_path = handle.name
    client = TrelvaneClient(api_key="soak", api_url="http://soak.invalid",
                            proxy_url="http://soak.invalid", max_retries=2)
    client._session, _ = memory_session(answer)
    expected = (TrelvaneError, pydantic.ValidationError)

    outcomes = {}
    warm_up = args.calls // 10
    before = rss_warm = None
    objects = shared_objects(client)
    round_of_calls = list(calls(client, upload_path))
    for done in range(args.calls):
        if done == warm_up:
            rss_warm = resident_kib()
            before = refcounts(objects)
        try:
            round_of_calls[done % len(round_of_calls)]()
            kind = "ok"
        except expected as error:
            kind = type(error).__name__
        outcomes[kind] = outcomes.get(kind, 0) + 1
    done = args.calls
    after = refcounts(objects)
    rss_end = resident_kib()
    os.unlink(upload_path)

    growth = (rss_end - rss_warm) / rss_warm
    changed = {name: (before[name], after[name]) for name in before if before[name] != after[name]}
    print(f"calls: {done} ({warm_up} of them before the first measurement)")
    print("outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    print(f"resident memory: {rss_warm} KiB after {warm_up} calls, {rss_end} KiB at the end "
          f"({growth:+.2%})")
    print(f"reference counts: {len(before)} shared objects, {len(changed)} changed")
    for name, (old, new) in changed.items():
        print(f"  {name}: {old} -> {new}")
    return 0 if abs(growth) < 0.05 and not changed else 1


if __name__ == "__main__":
    sys.exit(loopback_guard.checked_main(main))
