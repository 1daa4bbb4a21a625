"""A typed user program: mypy --strict and pyright in strict mode must accept it as it
stands.

Each assert_type pins the type that the checkers see for one of the library's
main results; a checker that sees Any (stubs not found, a return type lost)
fails it. The client is used as the README shows it, in a `with` block, and the
arguments take the wider kinds that the methods accept (any iterable of
messages, a CA bundle's path, a path object for an upload). The program is only
checked, never run.
"""
# pyright: strict

import datetime
import pathlib
from types import TracebackType
from typing import Any, Dict, Generator, Iterator, List, NoReturn, Optional, Tuple, Union

import requests
from typing_extensions import assert_type

import trelvane_sdk
from trelvane_sdk import (
    ChatCompletion,
    ChatCompletions,
    ChatMessage,
    Feedback,
    RateLimitError,
    Tenant,
    Trelvane,
    TrelvaneClient,
    TrelvaneError,
)
from trelvane_sdk.chat import Chat
from trelvane_sdk.exceptions import TrainingJobNotFoundError
from trelvane_sdk.feedback import FeedbackManager
from trelvane_sdk.tenants import TenantManager
from trelvane_sdk.training import TrainingManager
from trelvane_sdk.models import (
    ChatCompletionChunk,
    ChatCompletionUsage,
    Dataset,
    FeedbackStats,
    ModelInfo,
    TrainingJob,
    TrainingJobCreate,
)

Chunks = Generator[ChatCompletionChunk, None, None]


def package() -> None:
    assert_type(trelvane_sdk.__version__, str)
    assert_type(trelvane_sdk.__email__, str)
    assert_type(trelvane_sdk.models.ModelInfo, type[ModelInfo])
    assert_type(Trelvane(), TrelvaneClient)


def configuration(client: TrelvaneClient) -> None:
    assert_type(TrelvaneClient(api_key="k", timeout=5, max_retries=0), TrelvaneClient)
    assert_type(TrelvaneClient(timeout=None, verify_ssl="/etc/ssl/ca.pem"), TrelvaneClient)
    assert_type(TrelvaneClient(verify_ssl=False), TrelvaneClient)
    assert_type(TrelvaneClient.DEFAULT_API_URL, str)
    assert_type(TrelvaneClient.DEFAULT_TIMEOUT, int)
    assert_type(client.api_key, Optional[str])
    assert_type(client.proxy_url, str)
    assert_type(client.timeout, Optional[int])
    assert_type(client.verify_ssl, Union[bool, str])
    assert_type(client.chat, Chat)
    assert_type(client.chat.completions, ChatCompletions)


def lifecycle(traceback: Optional[TracebackType]) -> None:
    with TrelvaneClient(api_key="k") as client:
        assert_type(client, TrelvaneClient)
        assert_type(client.list_models(), List[ModelInfo])
    with AuditedClient(verify_ssl="ca.pem") as audited:
        assert_type(audited, AuditedClient)
        assert_type(audited.session(), requests.Session)
    with Trelvane() as aliased, TrelvaneClient() as other:
        assert_type(aliased, TrelvaneClient)
        other.close()
    client = TrelvaneClient()
    client.__exit__(None, None, None)
    client.__exit__(ValueError, ValueError("x"), traceback)


def streamed_in_a_block(messages: List[Dict[str, str]]) -> List[str]:
    with TrelvaneClient() as client:
        texts: List[str] = []
        for chunk in client.chat.completions.create("m", messages, stream=True):
            delta: Dict[str, Any] = chunk.choices[0].get("delta", {})
            texts.append(str(delta.get("content", "")))
        return texts


def chat(client: TrelvaneClient, stream: bool) -> None:
    messages: List[Union[Dict[str, str], ChatMessage]] = [
        ChatMessage(role="system", content="Be brief."),
        {"role": "user", "content": "Hello"},
    ]
    # Any iterable of messages, dictionaries with values of any kind among them.
    plain: List[Dict[str, str]] = [{"role": "user", "content": "Hello"}]
    records: Tuple[ChatMessage, ...] = (ChatMessage(role="user", content="Hi"),)
    parts: Dict[str, Any] = {"role": "user", "content": [{"type": "text", "text": "Hi"}]}
    assert_type(client.chat.completions.create("m", plain), ChatCompletion)
    assert_type(client.chat.completions.create("m", records, stream=True), Chunks)
    assert_type(client.chat.completions.create("m", [parts]), ChatCompletion)
    generated: Iterator[ChatMessage] = (ChatMessage(role="user", content=t) for t in "ab")
    assert_type(client.chat.completions.create("m", generated), ChatCompletion)
    create = client.chat.completions.create
    reply = create(model="m", messages=messages)
    assert_type(reply, ChatCompletion)
    assert_type(reply.choices[0].message.content, str)
    assert_type(reply.choices[0].finish_reason, Optional[str])
    assert_type(reply.usage, Optional[ChatCompletionUsage])
    assert_type(create("m", messages, stream=False), ChatCompletion)
    assert_type(create("m", messages, 0.2, 64, False), ChatCompletion)

    chunks = create("m", messages, stream=True, tenant_id="t", user="u")
    assert_type(chunks, Chunks)
    for chunk in chunks:
        assert_type(chunk, ChatCompletionChunk)
        assert_type(chunk.choices, List[Dict[str, Any]])
    assert_type(create("m", messages, 0.2, None, True), Chunks)

    assert_type(create("m", messages, stream=stream), Union[ChatCompletion, Chunks])


def tenants(client: TrelvaneClient) -> None:
    tenant = client.tenants.create("Acme", metadata={"region": "eu"})
    assert_type(tenant, Tenant)
    assert_type(tenant.created_at, datetime.datetime)
    assert_type(tenant.monthly_tokens_limit, Optional[int])
    assert_type(client.tenants.list(is_active=True), List[Tenant])
    assert_type(client.tenants.update(tenant.id, plan="pro"), Tenant)
    assert_type(client.tenants.get_usage(tenant.id), Dict[str, Any])
    assert_type(client.tenants.regenerate_api_key(tenant.id), Dict[str, str])
    assert_type(client.tenants.delete(tenant.id), bool)


def feedback(client: TrelvaneClient) -> None:
    entry = client.feedback.create("req-1", 1, tags=["helpful"], tenant_id="t")
    assert_type(entry, Feedback)
    assert_type(entry.tags, List[str])
    since = datetime.datetime(2024, 1, 1)
    assert_type(client.feedback.list(rating=1, start_date=since), List[Feedback])
    assert_type(client.feedback.stats(tenant_id="t"), FeedbackStats)
    assert_type(client.feedback.stats().positive_rate, float)
    assert_type(client.feedback.export(format="csv"), str)


def training(client: TrelvaneClient) -> None:
    job = client.training.create("sft", config={"epochs": 2}, num_gpus=2)
    assert_type(job, TrainingJob)
    assert_type(job.progress, float)
    assert_type(client.training.list(status="running"), List[TrainingJob])
    assert_type(client.training.cancel(job.id, reason="done"), TrainingJob)
    assert_type(client.training.get_logs(job.id, tail=5), str)
    assert_type(client.training.get_metrics(job.id), Dict[str, Any])
    dataset = client.training.upload_dataset("ds-1", "examples.jsonl")
    assert_type(dataset, Dataset)
    assert_type(client.training.upload_dataset("ds-1", pathlib.Path("a.jsonl")), Dataset)
    assert_type(client.training.upload_dataset("ds-1", b"a.jsonl", "t"), Dataset)
    assert_type(client.training.list_datasets(), List[Dataset])
    assert_type(client.training.delete_dataset(dataset.id), bool)
    request = TrainingJobCreate(training_type="sft")
    assert_type(request.config, Dict[str, Any])
    assert_type(request.dataset_id, Optional[str])


def errors(client: TrelvaneClient) -> None:
    try:
        client.list_models()
    except RateLimitError as error:
        assert_type(error.retry_after, Optional[int])
        assert_type(error.http_status, Optional[int])
    except TrainingJobNotFoundError as error:
        assert_type(error.job_id, str)
    except TrelvaneError as error:
        assert_type(error.message, str)
        assert_type(error.error_code, Optional[str])
        assert_type(error.details, Dict[str, Any])
        assert_type(str(error), str)
    raise RateLimitError(retry_after=3, details={"window": "1m"})


class AuditedClient(TrelvaneClient):
    """Overrides the internal methods that the namespaces call: the checkers compare
    each override with the stub's signature."""

    def _get_headers(self) -> Dict[str, str]:
        headers = super()._get_headers()
        headers["X-Audit"] = "1"
        return headers

    def session(self) -> requests.Session:
        return self._session

    def _handle_error(self, response: requests.Response) -> NoReturn:
        print(response.status_code)
        super()._handle_error(response)

    def _request(
        self,
        method: str,
        path: str,
        params: Optional[Dict[str, Any]] = None,
        json: Optional[Dict[str, Any]] = None,
        files: Optional[Dict[str, Any]] = None,
        raw_response: bool = False,
    ) -> Any:
        return super()._request(method, path, params, json, files, raw_response)

    def _request_stream(
        self, method: str, path: str, json: Optional[Dict[str, Any]] = None
    ) -> requests.Response:
        return super()._request_stream(method, path, json=json)


def models(client: AuditedClient) -> None:
    catalogue = client.list_models()
    assert_type(catalogue, List[ModelInfo])
    assert_type(catalogue[0].context_length, int)
    assert_type(catalogue[0].base_model, Optional[str])


class RecordingClient:
    """Not a TrelvaneClient: a namespace takes any client whose request methods take the
    keywords that it passes."""

    def __init__(self) -> None:
        self.calls: List[Dict[str, Any]] = []

    def _request(self, **keywords: Any) -> Any:
        self.calls.append(keywords)
        return {}

    def _request_stream(
        self, *, method: str, path: str, json: Optional[Dict[str, Any]] = None
    ) -> requests.Response:
        return requests.Response()


class AuditedTraining(TrainingManager):
    def audit(self) -> Any:
        return self._client._request(method="GET", path="/api/v1/audit")


def namespaces(client: TrelvaneClient) -> None:
    recording = RecordingClient()
    assert_type(TenantManager(recording).get("t"), Tenant)
    assert_type(FeedbackManager(client).stats(), FeedbackStats)
    assert_type(AuditedTraining(recording).list(), List[TrainingJob])
    assert_type(ChatCompletions(recording).create("m", [], stream=True), Chunks)
    assert_type(Chat(recording).completions, ChatCompletions)
    assert_type(Chat(client).completions, ChatCompletions)
    assert_type(TenantManager(AuditedClient()).list(), List[Tenant])
