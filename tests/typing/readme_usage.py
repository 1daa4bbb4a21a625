# The README's Usage sample, exactly as the README shows it below these comments
# (tests/test_typing.py compares the two). mypy --strict and pyright in strict mode
# must accept it; it is only checked, never run.
# pyright: strict
from trelvane_sdk import TrelvaneClient, RateLimitError

with TrelvaneClient(api_key="...") as client:        # or set TRELVANE_API_KEY
    for model in client.list_models():
        print(model.id, model.context_length)

    reply = client.chat.completions.create(
        model="trelvane-1",
        messages=[{"role": "user", "content": "Hello!"}],
    )
    print(reply.choices[0].message.content)

    # Streamed: nothing is sent until the first chunk is asked for.
    for chunk in client.chat.completions.create(
        model="trelvane-1",
        messages=[{"role": "user", "content": "Tell me a story"}],
        stream=True,
    ):
        print(chunk.choices[0].get("delta", {}).get("content", ""), end="", flush=True)

    tenant = client.tenants.create("Acme Corp")
    client.feedback.create("req-123", rating=1, tags=["helpful"], tenant_id=tenant.id)
    try:
        print(client.feedback.stats(tenant_id=tenant.id).positive_rate)
    except RateLimitError as error:
        print("rate limited; retry after", error.retry_after, "seconds")

    dataset = client.training.create_dataset("support-replies", tenant_id=tenant.id)
    client.training.upload_dataset(dataset.id, "examples.jsonl", tenant_id=tenant.id)
    job = client.training.create("sft", dataset_id=dataset.id, tenant_id=tenant.id)
    print(client.training.get_logs(job.id, tenant_id=tenant.id))
