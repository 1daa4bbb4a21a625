"""A tour of trelvane_sdk: every namespace, against a local stand-in of the service.

Run from the repository root after installing the package:

    pip install . && python examples/tour.py

The stand-in (tests/support/) runs on 127.0.0.1 and needs nothing beyond the
standard library, so the tour works offline. Point the client at the real
service instead by leaving out api_url and proxy_url and setting
TRELVANE_API_KEY.
"""

import json
import os
import sys
import tempfile
from typing import cast

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.support.service import StandIn  # noqa: E402

import trelvane_sdk  # noqa: E402
from trelvane_sdk import ChatMessage, Tenant, TrelvaneClient, TrelvaneError  # noqa: E402
from trelvane_sdk.exceptions import NotFoundError  # noqa: E402
from trelvane_sdk.models import ChatCompletionUsage  # noqa: E402


def heading(title: str) -> None:
    print(f"\n== {title}")


def models(client: TrelvaneClient) -> str:
    heading("Models")
    catalogue = client.list_models()
    for model in catalogue:
        kind = f"fine-tuned from {model.base_model}" if model.is_custom else "base model"
        print(f"  {model.id:<18} {model.context_length:>6} tokens  {kind}")
    return catalogue[0].id


def chat(client: TrelvaneClient, model: str) -> str:
    heading("Chat, whole")
    reply = client.chat.completions.create(
        model=model,
        messages=[ChatMessage(role="system", content="You are concise."),
                  {"role": "user", "content": "What does Trelvane do?"}],
        temperature=0.2,
        max_tokens=64,
    )
    print(f"  {reply.choices[0].message.content}")
    # The stand-in always reports the usage, which the service may leave out.
    usage = cast(ChatCompletionUsage, reply.usage)
    print(f"  ({usage.total_tokens} tokens, finish: {reply.choices[0].finish_reason}, "
          f"id {reply.id})")

    heading("Chat, streamed (tokens as they arrive)")
    print("  ", end="")
    stream = client.chat.completions.create(
        model=model, messages=[{"role": "user", "content": "Stream me a greeting"}],
        stream=True,
    )
    for chunk in stream:
        print(chunk.choices[0].get("delta", {}).get("content", ""), end="", flush=True)
    print()
    return reply.id


def tenants(client: TrelvaneClient) -> Tenant:
    heading("Tenants")
    tenant = client.tenants.create("Acme Corp", metadata={"region": "eu"})
    print(f"  created {tenant.name!r} as {tenant.id} (slug {tenant.slug}, plan {tenant.plan})")
    tenant = client.tenants.update(tenant.id, plan="pro")
    print(f"  upgraded to {tenant.plan}; active tenants: "
          f"{[t.name for t in client.tenants.list(is_active=True)]}")
    print(f"  usage: {client.tenants.get_usage(tenant.id)}")
    try:
        client.tenants.get("no-such-tenant")
    except NotFoundError as error:
        print(f"  a missing tenant raises {type(error).__name__}: {error}")
    return tenant


def feedback(client: TrelvaneClient, tenant_id: str, request_id: str) -> None:
    heading("Feedback")
    ratings = [(1, ["helpful", "fast"], "Spot on"), (1, ["helpful"], None),
               (0, ["slow"], "Took a while"), (-1, ["wrong"], "Not what I asked")]
    for index, (rating, tags, comment) in enumerate(ratings):
        client.feedback.create(f"{request_id}-{index}", rating, comment=comment, tags=tags,
                               prompt="What does Trelvane do?", response="It answers.",
                               tenant_id=tenant_id)
    good = client.feedback.list(tenant_id=tenant_id, rating=1, tags=["helpful"])
    print(f"  {len(ratings)} entries submitted; rated good and tagged helpful: {len(good)}")
    stats = client.feedback.stats(tenant_id=tenant_id)
    print(f"  stats: {stats.total_count} total, {stats.positive_rate:.0%} positive, "
          f"tags {stats.tags_distribution}")
    lines = client.feedback.export(tenant_id=tenant_id).splitlines()
    print(f"  export as JSON lines: {len(lines)} lines, first: {json.loads(lines[0])['comment']!r}")
    csv = client.feedback.export(tenant_id=tenant_id, format="csv").splitlines()
    print(f"  export as CSV: header {csv[0]!r}")


def training(client: TrelvaneClient, tenant_id: str) -> None:
    heading("Datasets")
    dataset = client.training.create_dataset("support-replies", description="Good answers",
                                             tenant_id=tenant_id)
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as handle:
        for question, answer in [("Hi?", "Hello!"), ("Price?", "See our plans."),
                                 ("Refund?", "Within 30 days.")]:
            handle.write(json.dumps({"prompt": question, "completion": answer}) + "\n")
    try:
        dataset = client.training.upload_dataset(dataset.id, handle.name, tenant_id=tenant_id)
    finally:
        os.unlink(handle.name)
    print(f"  uploaded {dataset.num_examples} examples ({dataset.size_bytes} bytes) "
          f"into {dataset.name!r}")
    from_feedback = client.training.generate_from_feedback("from-feedback",
                                                           tenant_id=tenant_id)
    print(f"  built {from_feedback.name!r} from feedback: {from_feedback.num_examples} examples")

    heading("Training")
    job = client.training.create("sft", dataset_id=dataset.id, config={"epochs": 2},
                                 num_gpus=2, tenant_id=tenant_id)
    print(f"  started job {job.id} ({job.training_type} on {job.base_model}): {job.status}")
    for _ in range(2):
        job = client.training.get(job.id, tenant_id=tenant_id)
        print(f"  {job.status}: step {job.current_step}/{job.total_steps}, "
              f"progress {job.progress:.0%}")
    print("  logs:")
    for line in client.training.get_logs(job.id, tenant_id=tenant_id, tail=5).splitlines():
        print(f"    {line}")
    print(f"  metrics: {client.training.get_metrics(job.id, tenant_id=tenant_id)}")
    job = client.training.cancel(job.id, reason="tour is over", tenant_id=tenant_id)
    print(f"  cancelled: {job.status}")
    try:
        client.training.create("rlhf")
    except TrelvaneError as error:
        print(f"  an unknown training type is refused before sending: {error}")


def main() -> int:
    with StandIn() as service:
        print(f"trelvane_sdk {trelvane_sdk.__version__} against the stand-in at {service.url}")
        with TrelvaneClient(api_key="demo-key", api_url=service.url,
                            proxy_url=service.url) as client:
            model = models(client)
            request_id = chat(client, model)
            tenant = tenants(client)
            feedback(client, tenant.id, request_id)
            training(client, tenant.id)
            heading("Clean-up")
            print(f"  tenant deleted: {client.tenants.delete(tenant.id)}")
        print(f"\n{len(service.requests)} requests served; the tour is over.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
