"""Training jobs through client.training: create, get, list, cancel, logs, metrics."""

import inspect
import json
import typing

import pydantic
import pytest
from trelvane_sdk.exceptions import (
    InvalidRequestError,
    NotFoundError,
    TrainingError,
    TrainingJobNotFoundError,
)
from trelvane_sdk.models import TrainingJob
from trelvane_sdk.training import TrainingManager

from tests.support.service import Response
from tests.support.recording import RecordingClient, Unformattable, named
from trelvane_sdk import training

DEFAULT_MODEL = "meta-llama/Llama-3.1-8B-Instruct"
JOB = {
    "id": "job-1",
    "tenant_id": "default",
    "status": "running",
    "training_type": "sft",
    "base_model": DEFAULT_MODEL,
    "created_at": "2024-05-01T12:00:00+00:00",
}


def job(**changes):
    return {**JOB, **changes}


@pytest.fixture
def recorder():
    return RecordingClient(answer=dict(JOB))


@pytest.fixture
def manager(recorder):
    return TrainingManager(recorder)


# ---- the class as Python sees it ----------------------------------------------------

SIGNATURES = [
    ("create",
     ("(self, training_type: str, base_model: str = 'meta-llama/Llama-3.1-8B-Instruct', "
     "dataset_id: Optional[str] = None, config: Optional[Dict[str, Any]] = None, "
     "num_gpus: int = 8, priority: str = 'normal', tenant_id: Optional[str] = None) "
     "-> trelvane_sdk.models.TrainingJob")),
    ("get", ("(self, job_id: str, tenant_id: Optional[str] = None) "
            "-> trelvane_sdk.models.TrainingJob")),
    ("list",
     ("(self, tenant_id: Optional[str] = None, status: Optional[str] = None, "
     "training_type: Optional[str] = None, limit: int = 100, offset: int = 0) "
     "-> List[trelvane_sdk.models.TrainingJob]")),
    ("cancel",
     ("(self, job_id: str, reason: Optional[str] = None, tenant_id: Optional[str] = None) "
     "-> trelvane_sdk.models.TrainingJob")),
    ("get_logs", "(self, job_id: str, tenant_id: Optional[str] = None, tail: int = 100) -> str"),
    ("get_metrics",
     "(self, job_id: str, tenant_id: Optional[str] = None) -> Dict[str, Any]"),
    ("create_dataset",
     ("(self, name: str, description: Optional[str] = None, dataset_type: str = 'sft', "
     "tenant_id: Optional[str] = None) -> trelvane_sdk.models.Dataset")),
    ("list_datasets",
     ("(self, tenant_id: Optional[str] = None, dataset_type: Optional[str] = None, "
     "limit: int = 100, offset: int = 0) -> List[trelvane_sdk.models.Dataset]")),
    ("get_dataset",
     "(self, dataset_id: str, tenant_id: Optional[str] = None) -> trelvane_sdk.models.Dataset"),
    ("delete_dataset", "(self, dataset_id: str, tenant_id: Optional[str] = None) -> bool"),
    ("upload_dataset",
     ("(self, dataset_id: str, file_path: str, tenant_id: Optional[str] = None) "
     "-> trelvane_sdk.models.Dataset")),
    ("generate_from_feedback",
     ("(self, dataset_name: str, tenant_id: Optional[str] = None, min_rating: int = 1, "
     "dataset_type: str = 'sft') -> trelvane_sdk.models.Dataset")),
]  # fmt: skip


def test_methods_follow_the_constructor_in_order():
    methods = [name for name, value in vars(TrainingManager).items() if callable(value)]
    assert methods == ["__init__"] + [name for name, _ in SIGNATURES]


@pytest.mark.parametrize("name, text", SIGNATURES, ids=[name for name, _ in SIGNATURES])
def test_signature(name, text):
    signature = inspect.signature(getattr(TrainingManager, name))
    assert str(signature) == text
    kinds = {parameter.kind for parameter in signature.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_annotations_are_typing_objects():
    annotations = {name: getattr(TrainingManager, name).__annotations__ for name, _ in SIGNATURES}
    optional_mapping = typing.Optional[typing.Dict[str, typing.Any]]  # noqa: UP006, UP045
    assert annotations["create"]["config"] == optional_mapping
    assert annotations["list"]["return"] == typing.List[TrainingJob]  # noqa: UP006
    assert annotations["get_metrics"]["return"] == typing.Dict[str, typing.Any]  # noqa: UP006
    assert annotations["get"]["return"] is training.TrainingJob


# ---- create ----------------------------------------------------------------------


@pytest.mark.parametrize("training_type", ["SFT", "Lora", " dpo", "ppo", "", None, 1])
def test_unknown_training_type_is_refused_before_anything_is_built(
    training_type, manager, recorder, monkeypatch
):
    built = []
    monkeypatch.setattr(training, "TrainingJobCreate", lambda **kw: built.append(kw))
    with pytest.raises(TrainingError) as caught:
        # every other argument is bad too: none of them is looked at
        manager.create(training_type, base_model=5, num_gpus=0, tenant_id=Unformattable())
    error = caught.value
    message = f"Invalid training type: {training_type}"
    assert type(error) is TrainingError
    assert error.args == (message,)
    assert error.http_status is None
    assert str(error) == f"{message} [TRAINING_ERROR]"
    assert built == [] and recorder.calls == []


def test_training_type_is_compared_by_equality(manager, recorder):
    class Equal:
        def __eq__(self, other):
            return other == "lora"

        __hash__ = object.__hash__

    with pytest.raises(pydantic.ValidationError):  # accepted, then the record wants text
        manager.create(Equal())
    assert recorder.calls == []


CREATE_CASES = [
    ("defaults", {"training_type": "sft"},
     {"training_type": "sft", "base_model": DEFAULT_MODEL, "config": {}, "num_gpus": 8,
      "priority": "normal"}),
    ("config none", {"training_type": "dpo", "config": None},
     {"training_type": "dpo", "base_model": DEFAULT_MODEL, "config": {}, "num_gpus": 8,
      "priority": "normal"}),
    ("config empty", {"training_type": "lora", "config": {}},
     {"training_type": "lora", "base_model": DEFAULT_MODEL, "config": {}, "num_gpus": 8,
      "priority": "normal"}),
    ("everything", {"training_type": "lora", "base_model": "m", "dataset_id": "ds-1",
                        "config": {"epochs": 2, "lr": 1e-4, "nested": {"a": [1, None]}},
                        "num_gpus": 64, "priority": "high"},
     {"training_type": "lora", "base_model": "m", "dataset_id": "ds-1",
      "config": {"epochs": 2, "lr": 1e-4, "nested": {"a": [1, None]}}, "num_gpus": 64,
      "priority": "high"}),
    ("one gpu, unknown priority", {"training_type": "sft", "num_gpus": 1, "priority": "urgent"},
     {"training_type": "sft", "base_model": DEFAULT_MODEL, "config": {}, "num_gpus": 1,
      "priority": "urgent"}),
]  # fmt: skip


@pytest.mark.parametrize("tenant, path", [
    (None, "/api/v1/training/jobs"),
    ("", "/api/v1/training/jobs"),
    ("t1", "/api/v1/tenants/t1/training/jobs"),
])  # fmt: skip
@pytest.mark.parametrize("kwargs, body", named(CREATE_CASES))
def test_create_posts_the_record_dump(client, service, kwargs, body, tenant, path):
    # the stand-in checks that a named dataset exists in the job's tenant
    service.state["datasets"]["ds-1"] = {"id": "ds-1", "tenant_id": tenant or "default"}
    created = client.training.create(**kwargs, tenant_id=tenant)
    sent = service.last
    assert (sent.method, sent.path, sent.query_string) == ("POST", path, "")
    assert sent.header("Content-Type") == "application/json"
    assert list(sent.json().items()) == list(body.items())  # keys in order
    assert isinstance(created, TrainingJob)
    assert created.status == "pending" and created.training_type == kwargs["training_type"]
    assert created.tenant_id == (tenant or "default")


def test_create_positionally(manager, recorder):
    manager.create("sft", "m", "ds", {"k": 1}, 2, "low", "t1")
    assert recorder.calls == [((), {
        "method": "POST",
        "path": "/api/v1/tenants/t1/training/jobs",
        "json": {"training_type": "sft", "base_model": "m", "dataset_id": "ds",
                 "config": {"k": 1}, "num_gpus": 2, "priority": "low"},
    })]  # fmt: skip


def test_create_builds_the_record_with_a_fresh_config(manager, monkeypatch):
    built = []
    real = training.TrainingJobCreate

    def record(**kwargs):
        built.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(training, "TrainingJobCreate", record)
    empty = {}
    given = {"epochs": 3}
    manager.create("sft", config=None)
    manager.create("sft", config=empty)
    manager.create("sft")
    manager.create("sft", config=given)
    assert [list(kwargs) for kwargs in built] == [
        ["training_type", "base_model", "dataset_id", "config", "num_gpus", "priority"]
    ] * 4
    configs = [kwargs["config"] for kwargs in built]
    assert configs[:3] == [{}, {}, {}]
    assert all(type(config) is dict for config in configs[:3])
    assert configs[1] is not empty
    assert len({id(config) for config in configs[:3]}) == 3  # a new one each time
    assert configs[3] is given


@pytest.mark.parametrize("kwargs", [
    {"num_gpus": 0}, {"num_gpus": 65}, {"base_model": 5}, {"priority": None},
    {"config": ["not", "a", "mapping"]},
])  # fmt: skip
def test_create_record_refusal_sends_nothing(client, service, kwargs):
    with pytest.raises(pydantic.ValidationError):
        client.training.create("sft", tenant_id=Unformattable(), **kwargs)
    assert service.requests == []


# ---- get, list, cancel, logs, metrics -----------------------------------------------


def test_get_reads_the_job(client, service):
    service.answer(
        "GET",
        "/api/v1/training/jobs/job-1",
        Response.json(job(progress=0.5, metrics={"loss": 0.3}, extra="x")),
    )
    got = client.training.get("job-1")
    assert service.last.method == "GET" and service.last.body == b""
    assert isinstance(got, TrainingJob)
    assert (got.id, got.progress, got.metrics) == ("job-1", 0.5, {"loss": 0.3})
    assert "extra" not in got.model_dump()


def test_missing_job_is_not_found_not_a_training_error(client):
    with pytest.raises(NotFoundError) as caught:
        client.training.get("nope")
    assert not isinstance(caught.value, TrainingJobNotFoundError)
    assert caught.value.http_status == 404


LIST_QUERIES = [
    ("defaults", {}, [("limit", "100"), ("offset", "0")]),
    ("empty and none filters", {"status": "", "training_type": None},
     [("limit", "100"), ("offset", "0")]),
    ("both filters", {"training_type": "dpo", "status": "running"},
     [("limit", "100"), ("offset", "0"), ("status", "running"), ("training_type", "dpo")]),
    ("type only", {"training_type": "lora"},
     [("limit", "100"), ("offset", "0"), ("training_type", "lora")]),
    ("paging sent unchanged", {"limit": 0, "offset": 7, "status": "cancelled"},
     [("limit", "0"), ("offset", "7"), ("status", "cancelled")]),
]  # fmt: skip


@pytest.mark.parametrize("kwargs, query", named(LIST_QUERIES))
def test_list_query(client, service, kwargs, query):
    assert client.training.list(**kwargs) == []
    assert service.last.path == "/api/v1/training/jobs"
    assert service.last.query == query


def test_list_keeps_the_parameters_as_given(manager, recorder):
    recorder.answer = []
    manager.list("t1", "failed", "sft", -1, "x")
    assert recorder.calls == [((), {
        "method": "GET",
        "path": "/api/v1/tenants/t1/training/jobs",
        "params": {"limit": -1, "offset": "x", "status": "failed", "training_type": "sft"},
    })]  # fmt: skip
    assert list(recorder.calls[0][1]["params"]) == ["limit", "offset", "status", "training_type"]


LIST_ANSWERS = [
    ("array", [job(id="a"), job(id="b")], ["a", "b"]),
    ("jobs key", {"jobs": [job(id="b"), job(id="a")], "total": 2}, ["b", "a"]),
    ("empty array", [], []),
    ("empty object", {}, []),
    ("other key", {"items": [job()]}, []),
]


@pytest.mark.parametrize("answer, ids", named(LIST_ANSWERS))
def test_list_answers(manager, recorder, answer, ids):
    recorder.answer = answer
    jobs = manager.list()
    assert type(jobs) is list
    assert all(type(item) is TrainingJob for item in jobs)
    assert [item.id for item in jobs] == ids


@pytest.mark.parametrize("answer, error", [
    ("plain text", AttributeError),
    (3, AttributeError),
    ({"jobs": None}, TypeError),
    ([1], TypeError),
    ({"jobs": [job(), {"id": "x"}]}, pydantic.ValidationError),
    ([job(config=None)], pydantic.ValidationError),
])  # fmt: skip
def test_list_answer_that_does_not_fit(manager, recorder, answer, error):
    recorder.answer = answer
    with pytest.raises(error):
        manager.list()


@pytest.mark.parametrize("kwargs, body", [
    ({}, {}),
    ({"reason": None}, {}),
    ({"reason": ""}, {}),
    ({"reason": "wrong data"}, {"reason": "wrong data"}),
])  # fmt: skip
def test_cancel_body(client, service, kwargs, body):
    service.answer(
        "POST", "/api/v1/training/jobs/job-1/cancel", Response.json(job(status="cancelled"))
    )
    cancelled = client.training.cancel("job-1", **kwargs)
    assert service.last.method == "POST"
    assert service.last.header("Content-Type") == "application/json"
    assert service.last.json() == body
    assert cancelled.status == "cancelled"


def test_cancel_positionally(manager, recorder):
    manager.cancel("job-1", "why", "t1")
    assert recorder.calls == [((), {
        "method": "POST",
        "path": "/api/v1/tenants/t1/training/jobs/job-1/cancel",
        "json": {"reason": "why"},
    })]  # fmt: skip


@pytest.mark.parametrize("kwargs, query", [
    ({}, [("tail", "100")]),
    ({"tail": 5}, [("tail", "5")]),
    ({"tail": 0}, [("tail", "0")]),
    ({"tail": -3}, [("tail", "-3")]),
])  # fmt: skip
def test_get_logs_query(client, service, kwargs, query):
    service.answer("GET", "/api/v1/training/jobs/job-1/logs", Response.json({"logs": "a\nb"}))
    assert client.training.get_logs("job-1", **kwargs) == "a\nb"
    assert service.last.query == query


@pytest.mark.parametrize("answer, logs", [
    (Response.json({}), ""),
    (Response.json({"logs": None}), None),
    (Response.json({"logs": "x", "job_id": "j"}), "x"),
    (Response.json({"logs": ["kept", "as", "sent"]}), ["kept", "as", "sent"]),
])  # fmt: skip
def test_get_logs_answer(client, service, answer, logs):
    service.answer("GET", "/api/v1/training/jobs/job-1/logs", answer)
    assert client.training.get_logs("job-1") == logs


@pytest.mark.parametrize("answer", [Response.json(["a"]), Response.text("not json")])
def test_get_logs_of_a_non_mapping_answer(client, service, answer):
    service.answer("GET", "/api/v1/training/jobs/job-1/logs", answer)
    with pytest.raises(AttributeError):
        client.training.get_logs("job-1")


@pytest.mark.parametrize("answer", [{"loss": 0.5}, [], "text", None])
def test_get_metrics_returns_the_very_answer(manager, recorder, answer):
    recorder.answer = answer
    assert manager.get_metrics("job-1") is answer
    assert recorder.calls == [
        ((), {"method": "GET", "path": "/api/v1/training/jobs/job-1/metrics"})
    ]


def test_errors_from_the_request_pass_unchanged(manager, recorder):
    recorder.error = KeyError("raw")
    for call in (
        lambda: manager.get("j"),
        lambda: manager.get_logs("j"),
        lambda: manager.cancel("j"),
        lambda: manager.get_metrics("j"),
    ):
        with pytest.raises(KeyError) as caught:
            call()
        assert caught.value is recorder.error


# ---- what each method hands to _request -------------------------------------------

# (call, keywords of the plain call, path of the same call under tenant "t/1")
REQUESTS = [
    ("get", lambda m, t: m.get("a/b", t),
     {"method": "GET", "path": "/api/v1/training/jobs/a%2Fb"},
     "/api/v1/tenants/t%2F1/training/jobs/a%2Fb"),
    ("list", lambda m, t: m.list(t),
     {"method": "GET", "path": "/api/v1/training/jobs", "params": {"limit": 100, "offset": 0}},
     "/api/v1/tenants/t%2F1/training/jobs"),
    ("cancel", lambda m, t: m.cancel("j?#%", None, t),
     {"method": "POST", "path": "/api/v1/training/jobs/j%3F%23%25/cancel", "json": {}},
     "/api/v1/tenants/t%2F1/training/jobs/j%3F%23%25/cancel"),
    ("get_logs", lambda m, t: m.get_logs("jöb", t),
     {"method": "GET", "path": "/api/v1/training/jobs/j%C3%B6b/logs", "params": {"tail": 100}},
     "/api/v1/tenants/t%2F1/training/jobs/j%C3%B6b/logs"),
    ("get_metrics", lambda m, t: m.get_metrics(42, t),
     {"method": "GET", "path": "/api/v1/training/jobs/42/metrics"},
     "/api/v1/tenants/t%2F1/training/jobs/42/metrics"),
    ("create", lambda m, t: m.create("sft", tenant_id=t),
     {"method": "POST", "path": "/api/v1/training/jobs",
      "json": {"training_type": "sft", "base_model": DEFAULT_MODEL, "config": {}, "num_gpus": 8,
               "priority": "normal"}},
     "/api/v1/tenants/t%2F1/training/jobs"),
]  # fmt: skip


@pytest.mark.parametrize("call, keywords, scoped", named(REQUESTS))
def test_request_keywords(manager, recorder, call, keywords, scoped):
    for tenant in (None, ""):
        call(manager, tenant)
    call(manager, "t/1")
    plain_none, plain_empty, tenant_call = recorder.calls
    assert plain_none == plain_empty == ((), keywords)
    assert list(plain_none[1]) == list(keywords)  # keyword order
    assert tenant_call == ((), {**keywords, "path": scoped})


def test_identifier_with_a_slash_stays_one_segment_on_the_wire(client, service):
    service.answer("GET", "/api/v1/tenants/t%2F1/training/jobs/a%2Fb", Response.json(job()))
    client.training.get("a/b", tenant_id="t/1")
    assert service.last.path == "/api/v1/tenants/t%2F1/training/jobs/a%2Fb"
    assert service.last.segments == ["api", "v1", "tenants", "t/1", "training", "jobs", "a/b"]


class Untestable:
    """A value whose truth test fails."""

    def __bool__(self):
        raise ZeroDivisionError("no truth value")


# Which of two failing steps comes first shows the order of the steps.
ORDER = [
    ("plain path before the tenant test", lambda m: m.get(Unformattable(), Untestable()),
     LookupError),
    ("tenant text after its test", lambda m: m.get("j", Untestable()), ZeroDivisionError),
    ("cancel: path before body", lambda m: m.cancel(Unformattable(), Untestable()), LookupError),
    ("cancel: body after a good path", lambda m: m.cancel("j", Untestable(), Unformattable()),
     LookupError),
    ("list: query before path", lambda m: m.list(Unformattable(), Untestable()),
     ZeroDivisionError),
    ("list: training type test", lambda m: m.list(None, None, Untestable()), ZeroDivisionError),
    ("list_datasets: query before path",
     lambda m: m.list_datasets(Unformattable(), Untestable()), ZeroDivisionError),
    ("create: config before path",
     lambda m: m.create("sft", config=Untestable(), tenant_id=Unformattable()),
     ZeroDivisionError),
]  # fmt: skip


@pytest.mark.parametrize("call, error", named(ORDER))
def test_order_of_steps(manager, recorder, call, error):
    with pytest.raises(error):
        call(manager)
    assert recorder.calls == []


# ---- the whole story against the stand-in ------------------------------------------


def test_a_job_from_dataset_to_cancellation(client, service, tmp_path):
    lines = [json.dumps({"prompt": f"q{i}", "completion": f"a{i}"}) for i in range(25)]
    examples = tmp_path / "examples.jsonl"
    examples.write_text("\n".join(lines) + "\n", encoding="utf-8")
    training_ns = client.training

    dataset = training_ns.create_dataset("support answers", tenant_id="acme")
    filled = training_ns.upload_dataset(dataset.id, str(examples), tenant_id="acme")
    assert (filled.num_examples, filled.size_bytes) == (25, examples.stat().st_size)

    created = training_ns.create(
        "lora", dataset_id=dataset.id, config={"epochs": 2}, num_gpus=2, tenant_id="acme"
    )
    assert created.status == "pending" and created.config == {"epochs": 2}
    assert training_ns.list(tenant_id="acme", status="pending") == [created]

    running = training_ns.get(created.id, tenant_id="acme")
    assert running.status == "running" and running.started_at is not None
    stepped = training_ns.get(created.id, tenant_id="acme")
    assert stepped.current_step == 1 and stepped.metrics["step"] == 1

    assert [j.id for j in training_ns.list(tenant_id="acme", status="running")] == [created.id]
    assert training_ns.list(tenant_id="acme", training_type="sft") == []
    assert training_ns.list() == []  # another tenant's jobs stay out of sight
    with pytest.raises(NotFoundError):
        training_ns.get(created.id)

    assert training_ns.get_logs(created.id, tenant_id="acme", tail=1) == "step 1/4 loss=1.0"
    assert training_ns.get_logs(created.id, "acme").splitlines()[0] == "queued with 2 GPUs"
    metrics = training_ns.get_metrics(created.id, tenant_id="acme")
    assert metrics["current_step"] == 1 and metrics["metrics"] == {"loss": 1.0, "step": 1}

    cancelled = training_ns.cancel(created.id, "data was wrong", tenant_id="acme")
    assert (cancelled.status, cancelled.error_message) == ("cancelled", "data was wrong")
    assert cancelled.completed_at is not None
    assert training_ns.get_logs(created.id, "acme", 1) == "cancelled: data was wrong"
    assert training_ns.get(created.id, "acme").status == "cancelled"
    assert [j.status for j in training_ns.list("acme")] == ["cancelled"]

    with pytest.raises(InvalidRequestError):  # the service refuses a second cancellation
        training_ns.cancel(created.id, tenant_id="acme")
