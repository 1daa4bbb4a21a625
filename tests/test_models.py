"""The records of trelvane_sdk.models: how they are declared, what they accept and how
they dump."""

# The reference declarations below spell their types with typing's Optional, List and Dict,
# exactly as the records do, so that annotations and signatures compare equal.
# ruff: noqa: UP006, UP035, UP045

import copy
import dataclasses
import pickle
import re
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, List, Optional

import annotated_types
import pytest
from pydantic import BaseModel, Field, ValidationError

from trelvane_sdk import models

RECORDS = [
    "ChatMessage", "ChatCompletionChoice", "ChatCompletionUsage", "ChatCompletion",
    "ChatCompletionChunk", "Tenant", "TenantCreate", "TenantUpdate", "Feedback",
    "FeedbackCreate", "FeedbackStats", "TrainingJob", "TrainingJobCreate", "TrainingJobCancel",
    "Dataset", "DatasetCreate", "ModelInfo", "RerankTier", "RerankResult",
]  # fmt: skip


# ---- the records as a plain Python module declares them -------------------------------
# The declared classes below are the reference the library's records are compared with:
# same fields, order, types, defaults, Field arguments and help texts.


class ChatMessage(BaseModel):
    """A single chat message."""

    role: str = Field(..., description="Role: 'system', 'user', or 'assistant'")
    content: str = Field(..., description="Message content")
    name: Optional[str] = Field(None, description="Optional name for the message author")


class ChatCompletionChoice(BaseModel):
    """A single completion choice."""

    index: int
    message: ChatMessage
    finish_reason: Optional[str] = None


class ChatCompletionUsage(BaseModel):
    """Token usage statistics."""

    prompt_tokens: int
    completion_tokens: int
    total_tokens: int


class ChatCompletion(BaseModel):
    """Chat completion response."""

    id: str
    object: str = "chat.completion"
    created: int
    model: str
    choices: List[ChatCompletionChoice]
    usage: Optional[ChatCompletionUsage] = None
    rerank_tier: Optional[str] = None
    quantum_enhanced: bool = False


class ChatCompletionChunk(BaseModel):
    """Streaming chat completion chunk."""

    id: str
    object: str = "chat.completion.chunk"
    created: int
    model: str
    choices: List[Dict[str, Any]]


class Tenant(BaseModel):
    """Tenant (organization) information."""

    id: str
    name: str
    slug: str
    plan: str = "free"
    is_active: bool = True
    created_at: datetime
    updated_at: Optional[datetime] = None
    monthly_tokens_limit: Optional[int] = None
    monthly_tokens_used: int = 0
    monthly_requests_limit: Optional[int] = None
    monthly_requests_used: int = 0
    features: List[str] = []
    metadata: Dict[str, Any] = {}


class TenantCreate(BaseModel):
    """Request to create a tenant."""

    name: str = Field(..., min_length=1, max_length=255)
    slug: Optional[str] = None
    plan: str = "free"
    metadata: Dict[str, Any] = {}


class TenantUpdate(BaseModel):
    """Request to update a tenant."""

    name: Optional[str] = None
    plan: Optional[str] = None
    is_active: Optional[bool] = None
    metadata: Optional[Dict[str, Any]] = None


class Feedback(BaseModel):
    """User feedback on a response."""

    id: str
    tenant_id: str
    request_id: str
    rating: int = Field(..., ge=-1, le=1, description="-1=bad, 0=neutral, 1=good")
    comment: Optional[str] = None
    tags: List[str] = []
    created_at: datetime
    prompt: Optional[str] = None
    response: Optional[str] = None
    model: Optional[str] = None


class FeedbackCreate(BaseModel):
    """Request to create feedback."""

    request_id: str = Field(..., description="The request ID to provide feedback for")
    rating: int = Field(..., ge=-1, le=1, description="-1=bad, 0=neutral, 1=good")
    comment: Optional[str] = None
    tags: List[str] = []
    prompt: Optional[str] = None
    response: Optional[str] = None


class FeedbackStats(BaseModel):
    """Feedback statistics."""

    total_count: int
    positive_count: int
    negative_count: int
    neutral_count: int
    positive_rate: float
    tags_distribution: Dict[str, int] = {}


class TrainingJob(BaseModel):
    """Training job information."""

    id: str
    tenant_id: str
    status: str = Field(
        ..., description="Status: 'pending', 'running', 'completed', 'failed', 'cancelled'"
    )
    training_type: str = Field(..., description="Type: 'sft', 'dpo', 'lora'")
    base_model: str
    config: Dict[str, Any] = {}
    progress: float = 0.0
    current_step: int = 0
    total_steps: int = 0
    current_epoch: int = 0
    total_epochs: int = 0
    metrics: Dict[str, Any] = {}
    created_at: datetime
    started_at: Optional[datetime] = None
    completed_at: Optional[datetime] = None
    output_model_id: Optional[str] = None
    error_message: Optional[str] = None


class TrainingJobCreate(BaseModel):
    """Request to create a training job."""

    training_type: str = Field(..., description="Training type: 'sft', 'dpo', or 'lora'")
    base_model: str = Field(
        default="meta-llama/Llama-3.1-8B-Instruct", description="Base model to fine-tune"
    )
    dataset_id: Optional[str] = Field(
        None, description="Dataset ID to use (or auto-collect from feedback)"
    )
    config: Dict[str, Any] = Field(
        default_factory=dict, description="Training configuration overrides"
    )
    num_gpus: int = Field(default=8, ge=1, le=64)
    priority: str = Field(default="normal", description="Priority: 'low', 'normal', 'high'")


class TrainingJobCancel(BaseModel):
    """Request to cancel a training job."""

    reason: Optional[str] = None


class Dataset(BaseModel):
    """Training dataset."""

    id: str
    tenant_id: str
    name: str
    description: Optional[str] = None
    num_examples: int = 0
    size_bytes: int = 0
    dataset_type: str = Field(..., description="Type: 'sft', 'dpo', 'preference'")
    status: str = "ready"
    created_at: datetime
    updated_at: Optional[datetime] = None


class DatasetCreate(BaseModel):
    """Request to create a dataset."""

    name: str = Field(..., min_length=1, max_length=255)
    description: Optional[str] = None
    dataset_type: str = Field(default="sft", description="Type: 'sft', 'dpo', 'preference'")


class ModelInfo(BaseModel):
    """Available model information."""

    id: str
    name: str
    description: Optional[str] = None
    context_length: int = 4096
    supports_streaming: bool = True
    supports_functions: bool = False
    supports_vision: bool = False
    input_cost_per_1k: float = 0.0
    output_cost_per_1k: float = 0.0
    is_custom: bool = False
    base_model: Optional[str] = None


class RerankTier(BaseModel):
    """Reranking tier information."""

    name: str
    description: str
    latency_ms: int
    quality_score: float


class RerankResult(BaseModel):
    """Reranking result metadata."""

    tier_used: str
    candidates_evaluated: int
    best_index: int
    scores: List[float] = []
    latency_ms: float
    quantum_enhanced: bool = False


# ---- per-record tables -----------------------------------------------------------------

WHEN = datetime(2024, 5, 1, 12, 30, tzinfo=timezone.utc)

# Exactly the required fields of each record, with valid values.
MINIMAL: dict[str, dict[str, Any]] = {
    "ChatMessage": {"role": "user", "content": "Hello"},
    "ChatCompletionChoice": {"index": 0, "message": {"role": "assistant", "content": "Hi"}},
    "ChatCompletionUsage": {"prompt_tokens": 3, "completion_tokens": 5, "total_tokens": 8},
    "ChatCompletion": {"id": "c-1", "created": 1700000000, "model": "m", "choices": []},
    "ChatCompletionChunk": {"id": "c-1", "created": 1700000000, "model": "m", "choices": []},
    "Tenant": {"id": "t-1", "name": "Acme", "slug": "acme", "created_at": WHEN},
    "TenantCreate": {"name": "Acme"},
    "TenantUpdate": {},
    "Feedback": {
        "id": "f-1", "tenant_id": "t-1", "request_id": "r-1", "rating": 1, "created_at": WHEN,
    },
    "FeedbackCreate": {"request_id": "r-1", "rating": 0},
    "FeedbackStats": {
        "total_count": 4, "positive_count": 2, "negative_count": 1, "neutral_count": 1,
        "positive_rate": 0.5,
    },
    "TrainingJob": {
        "id": "j-1", "tenant_id": "t-1", "status": "pending", "training_type": "sft",
        "base_model": "base", "created_at": WHEN,
    },
    "TrainingJobCreate": {"training_type": "sft"},
    "TrainingJobCancel": {},
    "Dataset": {
        "id": "d-1", "tenant_id": "t-1", "name": "set", "dataset_type": "sft",
        "created_at": WHEN,
    },
    "DatasetCreate": {"name": "set"},
    "ModelInfo": {"id": "m-1", "name": "Model One"},
    "RerankTier": {"name": "fast", "description": "Fast tier", "latency_ms": 12,
                   "quality_score": 0.8},
    "RerankResult": {"tier_used": "fast", "candidates_evaluated": 4, "best_index": 2,
                     "latency_ms": 12.5},
}  # fmt: skip

# model_dump() of each record built from MINIMAL: every default, in declaration order.
FULL_DUMPS: dict[str, dict[str, Any]] = {
    "ChatMessage": {"role": "user", "content": "Hello", "name": None},
    "ChatCompletionChoice": {
        "index": 0, "message": {"role": "assistant", "content": "Hi", "name": None},
        "finish_reason": None,
    },
    "ChatCompletionUsage": {"prompt_tokens": 3, "completion_tokens": 5, "total_tokens": 8},
    "ChatCompletion": {
        "id": "c-1", "object": "chat.completion", "created": 1700000000, "model": "m",
        "choices": [], "usage": None, "rerank_tier": None, "quantum_enhanced": False,
    },
    "ChatCompletionChunk": {
        "id": "c-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "m",
        "choices": [],
    },
    "Tenant": {
        "id": "t-1", "name": "Acme", "slug": "acme", "plan": "free", "is_active": True,
        "created_at": WHEN, "updated_at": None, "monthly_tokens_limit": None,
        "monthly_tokens_used": 0, "monthly_requests_limit": None, "monthly_requests_used": 0,
        "features": [], "metadata": {},
    },
    "TenantCreate": {"name": "Acme", "slug": None, "plan": "free", "metadata": {}},
    "TenantUpdate": {"name": None, "plan": None, "is_active": None, "metadata": None},
    "Feedback": {
        "id": "f-1", "tenant_id": "t-1", "request_id": "r-1", "rating": 1, "comment": None,
        "tags": [], "created_at": WHEN, "prompt": None, "response": None, "model": None,
    },
    "FeedbackCreate": {
        "request_id": "r-1", "rating": 0, "comment": None, "tags": [], "prompt": None,
        "response": None,
    },
    "FeedbackStats": {
        "total_count": 4, "positive_count": 2, "negative_count": 1, "neutral_count": 1,
        "positive_rate": 0.5, "tags_distribution": {},
    },
    "TrainingJob": {
        "id": "j-1", "tenant_id": "t-1", "status": "pending", "training_type": "sft",
        "base_model": "base", "config": {}, "progress": 0.0, "current_step": 0,
        "total_steps": 0, "current_epoch": 0, "total_epochs": 0, "metrics": {},
        "created_at": WHEN, "started_at": None, "completed_at": None,
        "output_model_id": None, "error_message": None,
    },
    "TrainingJobCreate": {
        "training_type": "sft", "base_model": "meta-llama/Llama-3.1-8B-Instruct",
        "dataset_id": None, "config": {}, "num_gpus": 8, "priority": "normal",
    },
    "TrainingJobCancel": {"reason": None},
    "Dataset": {
        "id": "d-1", "tenant_id": "t-1", "name": "set", "description": None,
        "num_examples": 0, "size_bytes": 0, "dataset_type": "sft", "status": "ready",
        "created_at": WHEN, "updated_at": None,
    },
    "DatasetCreate": {"name": "set", "description": None, "dataset_type": "sft"},
    "ModelInfo": {
        "id": "m-1", "name": "Model One", "description": None, "context_length": 4096,
        "supports_streaming": True, "supports_functions": False, "supports_vision": False,
        "input_cost_per_1k": 0.0, "output_cost_per_1k": 0.0, "is_custom": False,
        "base_model": None,
    },
    "RerankTier": {"name": "fast", "description": "Fast tier", "latency_ms": 12,
                   "quality_score": 0.8},
    "RerankResult": {
        "tier_used": "fast", "candidates_evaluated": 4, "best_index": 2, "scores": [],
        "latency_ms": 12.5, "quantum_enhanced": False,
    },
}  # fmt: skip

# The fields that admit None (an Optional type); every other field refuses it, with a
# default or without.
NULLABLE: dict[str, set[str]] = {
    "ChatMessage": {"name"},
    "ChatCompletionChoice": {"finish_reason"},
    "ChatCompletionUsage": set(),
    "ChatCompletion": {"usage", "rerank_tier"},
    "ChatCompletionChunk": set(),
    "Tenant": {"updated_at", "monthly_tokens_limit", "monthly_requests_limit"},
    "TenantCreate": {"slug"},
    "TenantUpdate": {"name", "plan", "is_active", "metadata"},
    "Feedback": {"comment", "prompt", "response", "model"},
    "FeedbackCreate": {"comment", "prompt", "response"},
    "FeedbackStats": set(),
    "TrainingJob": {"started_at", "completed_at", "output_model_id", "error_message"},
    "TrainingJobCreate": {"dataset_id"},
    "TrainingJobCancel": {"reason"},
    "Dataset": {"description", "updated_at"},
    "DatasetCreate": {"description"},
    "ModelInfo": {"description", "base_model"},
    "RerankTier": set(),
    "RerankResult": set(),
}


def record(record_name: str, /, **overrides: Any) -> BaseModel:
    """The record built from its required fields and `overrides`."""
    return getattr(models, record_name)(**{**MINIMAL[record_name], **overrides})


def short(value: Any) -> str:
    """A readable test id for long texts."""
    text = repr(value)
    return text if len(text) <= 12 else f"{text[:6]}..x{len(value)}"


def assert_identical(actual: Any, expected: Any) -> None:
    """Equal, with the same types throughout (a float stays a float, a nested record stays
    a record) and mappings in the same key order."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert_identical(actual[key], expected[key])
    elif isinstance(expected, list):
        assert len(actual) == len(expected), (actual, expected)
        for left, right in zip(actual, expected, strict=True):
            assert_identical(left, right)
    elif isinstance(expected, BaseModel):
        assert_identical(dict(actual), dict(expected))
    else:
        assert actual == expected
        if isinstance(expected, datetime):
            assert actual.utcoffset() == expected.utcoffset()


def failures(error) -> list:
    return [(e["loc"], e["type"]) for e in error.value.errors()]


def strip_modules(text: str) -> str:
    return re.sub(r"\b(?:tests\.test_models|trelvane_sdk\.models)\.", "", text)


# ---- the module and the classes ---------------------------------------------------------


def test_module_binds_its_imports_then_the_records_in_order():
    names = [n for n in vars(models) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "datetime", "Any", "Dict", "List", "Optional", "BaseModel", "Field", *RECORDS
    ]  # fmt: skip
    assert models.datetime is datetime
    assert (models.Any, models.Dict, models.List, models.Optional) == (Any, Dict, List, Optional)
    assert models.BaseModel is BaseModel and models.Field is Field
    assert "requests and responses" in models.__doc__


@pytest.mark.parametrize("name", RECORDS)
def test_record_is_a_plain_pydantic_class(name):
    cls, reference = getattr(models, name), globals()[name]
    assert type(cls) is type(BaseModel)
    assert cls.__bases__ == (BaseModel,)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("trelvane_sdk.models", name, name)
    assert cls.__doc__ == reference.__doc__
    assert cls.__pydantic_complete__
    # The base's default configuration; no validators, serializers, private attributes or
    # class variables of its own.
    assert cls.model_config == {}
    decorators = cls.__pydantic_decorators__
    assert not any(getattr(decorators, f.name) for f in dataclasses.fields(decorators))
    assert cls.__private_attributes__ == {} and cls.__class_vars__ == set()
    # The namespace starts as a class statement's does, and the annotations are objects.
    starts = ("__module__", "__annotations__", "__doc__")
    assert [k for k in vars(cls) if k in starts] == [k for k in vars(reference) if k in starts]
    assert list(cls.__annotations__) == list(cls.model_fields)
    assert not any(isinstance(a, str) for a in cls.__annotations__.values())


@pytest.mark.parametrize("name", RECORDS)
def test_record_declares_what_a_python_class_statement_would(name):
    cls, reference = getattr(models, name), globals()[name]
    # Field order, required-ness, defaults, factories, constraints (metadata), descriptions.
    assert [(k, repr(f)) for k, f in cls.model_fields.items()] == [
        (k, repr(f)) for k, f in reference.model_fields.items()
    ]
    # Types (nested records included), help texts and field descriptions in the schema.
    assert cls.model_json_schema() == reference.model_json_schema()
    assert strip_modules(repr(cls.__annotations__)) == strip_modules(
        repr(reference.__annotations__)
    )
    assert strip_modules(str(cls.__signature__)) == strip_modules(str(reference.__signature__))


def test_constraints_and_descriptions_as_field_metadata():
    rating = models.FeedbackCreate.model_fields["rating"]
    assert rating.is_required() and rating.description == "-1=bad, 0=neutral, 1=good"
    assert rating.metadata == [annotated_types.Ge(-1), annotated_types.Le(1)]
    gpus = models.TrainingJobCreate.model_fields["num_gpus"]
    assert (gpus.default, gpus.description) == (8, None)
    assert gpus.metadata == [annotated_types.Ge(1), annotated_types.Le(64)]
    name = models.DatasetCreate.model_fields["name"]
    assert name.metadata == [annotated_types.MinLen(1), annotated_types.MaxLen(255)]
    config = models.TrainingJobCreate.model_fields["config"]
    assert config.default_factory is dict and config.description.startswith("Training")
    schema = models.ChatMessage.model_json_schema()
    assert schema["description"] == "A single chat message."
    assert schema["properties"]["role"]["description"] == "Role: 'system', 'user', or 'assistant'"
    assert schema["required"] == ["role", "content"]


# ---- construction -----------------------------------------------------------------------


@pytest.mark.parametrize("name", RECORDS)
def test_required_fields_only_gives_every_default(name):
    assert_identical(record(name).model_dump(), FULL_DUMPS[name])


@pytest.mark.parametrize(
    ("name", "field"), [(name, field) for name in RECORDS for field in MINIMAL[name]]
)
def test_each_required_field_is_required(name, field):
    kwargs = dict(MINIMAL[name])
    del kwargs[field]
    with pytest.raises(ValidationError) as error:
        getattr(models, name)(**kwargs)
    assert failures(error) == [((field,), "missing")]


@pytest.mark.parametrize("name", RECORDS)
def test_none_only_where_the_type_is_optional(name):
    cls = getattr(models, name)
    accepted = set()
    for field in cls.model_fields:
        try:
            instance = record(name, **{field: None})
        except ValidationError as error:
            assert [e["loc"][0] for e in error.errors()] == [field]
        else:
            assert getattr(instance, field) is None
            accepted.add(field)
    assert accepted == NULLABLE[name]


BOUNDS = [
    # (record, field, value, accepted)
    *[("Feedback", "rating", v, ok) for v, ok in [(-1, True), (0, True), (1, True),
                                                  (-2, False), (2, False), (5, False)]],
    *[("FeedbackCreate", "rating", v, ok) for v, ok in [(-1, True), (0, True), (1, True),
                                                        (-2, False), (2, False)]],
    *[(rec, "name", text, ok) for rec in ("TenantCreate", "DatasetCreate")
      for text, ok in [("a", True), ("a" * 255, True), ("", False), ("a" * 256, False),
                       ("é" * 255, True), ("\U0001f600" * 255, True), ("   ", True)]],
    *[("TrainingJobCreate", "num_gpus", v, ok) for v, ok in [(1, True), (64, True),
                                                             (0, False), (65, False),
                                                             (-1, False)]],
    # Fields without bounds.
    ("TenantUpdate", "name", "", True),
    ("TenantUpdate", "name", "a" * 1000, True),
    ("TrainingJob", "progress", 1.5, True),
    ("TrainingJob", "current_step", -3, True),
    ("RerankResult", "best_index", 99, True),
    ("ModelInfo", "context_length", -1, True),
]  # fmt: skip


@pytest.mark.parametrize(("name", "field", "value", "accepted"), BOUNDS, ids=short)
def test_bounds_are_inclusive(name, field, value, accepted):
    if accepted:
        assert getattr(record(name, **{field: value}), field) == value
    else:
        with pytest.raises(ValidationError) as error:
            record(name, **{field: value})
        assert [loc for loc, _ in failures(error)] == [(field,)]


CONVERSIONS = [
    # (record, given, field, held)
    ("Tenant", {"created_at": "2024-05-01T12:30:00Z"}, "created_at", WHEN),
    ("Tenant", {"updated_at": "2024-05-01T14:30:00+02:00"}, "updated_at",
     datetime(2024, 5, 1, 14, 30, tzinfo=timezone(timedelta(hours=2)))),
    ("TrainingJob", {"started_at": "2024-05-01T12:30:00"}, "started_at",
     datetime(2024, 5, 1, 12, 30)),
    ("Dataset", {"created_at": "2024-05-01T12:30:00Z"}, "created_at", WHEN),
    ("Feedback", {"created_at": "2024-05-01T12:30:00Z"}, "created_at", WHEN),
    ("FeedbackStats", {"positive_rate": 1}, "positive_rate", 1.0),
    ("ModelInfo", {"input_cost_per_1k": 2}, "input_cost_per_1k", 2.0),
    ("RerankResult", {"latency_ms": 12.5}, "latency_ms", 12.5),
    ("RerankResult", {"scores": [1, 0.5]}, "scores", [1.0, 0.5]),
    ("RerankTier", {"latency_ms": 12.0}, "latency_ms", 12),
    ("ChatCompletion", {"created": 1700000001}, "created", 1700000001),
    ("ChatCompletion", {"object": "something.else"}, "object", "something.else"),
    ("ChatMessage", {"role": "narrator"}, "role", "narrator"),
    ("TrainingJobCreate", {"training_type": "rlhf", "priority": "urgent"}, "priority",
     "urgent"),
    ("DatasetCreate", {"dataset_type": "other"}, "dataset_type", "other"),
    ("ChatCompletion", {"usage": {"prompt_tokens": 1, "completion_tokens": 2,
                                  "total_tokens": 3, "cached": 9}}, "usage",
     models.ChatCompletionUsage(prompt_tokens=1, completion_tokens=2, total_tokens=3)),
    ("ChatCompletionChoice", {"message": {"role": "a", "content": "b"}}, "message",
     models.ChatMessage(role="a", content="b")),
]  # fmt: skip


@pytest.mark.parametrize(("name", "given", "field", "held"), CONVERSIONS)
def test_lax_conversions(name, given, field, held):
    value = getattr(record(name, **given), field)
    assert_identical(value, held)


REJECTED = [
    # (record, given, failing location, error type)
    ("ChatCompletion", {"created": "2024-05-01T12:30:00Z"}, ("created",), "int_parsing"),
    ("RerankTier", {"latency_ms": 12.5}, ("latency_ms",), "int_from_float"),
    ("FeedbackStats", {"tags_distribution": {"a": "many"}}, ("tags_distribution", "a"),
     "int_parsing"),
    ("ChatCompletionChunk", {"choices": [1]}, ("choices", 0), "dict_type"),
    ("ChatCompletion", {"choices": [{"message": {"role": "a", "content": "b"}}]},
     ("choices", 0, "index"), "missing"),
    ("ChatCompletionChoice", {"message": "hi"}, ("message",), "model_type"),
    # pydantic's name for this one changed between its releases: None takes the name that
    # the installed pydantic gives the plain declaration of the record
    ("Tenant", {"created_at": "yesterday"}, ("created_at",), None),
    ("TenantCreate", {"metadata": []}, ("metadata",), "dict_type"),
    ("Feedback", {"tags": "a,b"}, ("tags",), "list_type"),
]  # fmt: skip


@pytest.mark.parametrize(("name", "given", "loc", "kind"), REJECTED)
def test_values_that_cannot_be_converted(name, given, loc, kind):
    with pytest.raises(ValidationError) as error:
        record(name, **given)
    with pytest.raises(ValidationError) as declared:
        globals()[name](**{**MINIMAL[name], **given})
    assert failures(error) == failures(declared)
    assert failures(error) == [(loc, kind or failures(declared)[0][1])]


def test_validation_error_names_every_failing_field():
    with pytest.raises(ValidationError) as error:
        models.Feedback(id=None, rating=5, tags=None, comment=3, created_at="soon")
    assert error.value.title == "Feedback"
    assert [loc for loc, _ in failures(error)] == [
        ("id",), ("tenant_id",), ("request_id",), ("rating",), ("comment",), ("tags",),
        ("created_at",),
    ]  # fmt: skip


def test_nested_records_from_mappings():
    completion = models.ChatCompletion(
        id="c", created=1, model="m",
        choices=[{"index": 0, "message": {"role": "assistant", "content": "Hi"},
                  "finish_reason": "stop"}],
    )  # fmt: skip
    (choice,) = completion.choices
    assert type(choice) is models.ChatCompletionChoice
    assert type(choice.message) is models.ChatMessage
    assert (choice.index, choice.message.content, choice.finish_reason) == (0, "Hi", "stop")


def test_chunk_keeps_its_choice_mappings_as_sent():
    choices = [{"index": 0, "delta": {"content": "He", "extra": [1, None]}, "finish_reason": None}]
    chunk = models.ChatCompletionChunk(id="c", created=1, model="m", choices=choices)
    assert chunk.choices == choices
    assert chunk.object == "chat.completion.chunk"
    assert type(chunk.choices[0]) is dict


@pytest.mark.parametrize("name", RECORDS)
def test_unknown_keys_are_dropped_and_never_dumped(name):
    # "self" too: an answer may carry any key.
    instance = record(name, unknown="x", self="y")
    assert not hasattr(instance, "unknown")
    assert "unknown" not in vars(instance) and "self" not in vars(instance)
    assert instance.model_extra is None
    assert_identical(instance.model_dump(), FULL_DUMPS[name])


@pytest.mark.parametrize("name", RECORDS)
def test_positional_arguments_are_refused(name):
    with pytest.raises(TypeError):
        getattr(models, name)(*(list(MINIMAL[name].values()) or ["x"]))


def test_assignment_is_not_validated():
    job = record("TrainingJobCreate")
    job.num_gpus = 1000
    job.priority = None
    assert (job.num_gpus, job.priority) == (1000, None)
    message = record("ChatMessage")
    message.content = 42
    assert message.content == 42
    feedback = record("Feedback")
    feedback.rating = 9
    assert feedback.model_dump()["rating"] == 9


FRESH_DEFAULTS = [
    ("Tenant", "features"), ("Tenant", "metadata"), ("TenantCreate", "metadata"),
    ("Feedback", "tags"), ("FeedbackCreate", "tags"), ("FeedbackStats", "tags_distribution"),
    ("TrainingJob", "config"), ("TrainingJob", "metrics"), ("TrainingJobCreate", "config"),
    ("RerankResult", "scores"),
]  # fmt: skip


@pytest.mark.parametrize(("name", "field"), FRESH_DEFAULTS)
def test_empty_defaults_are_never_shared(name, field):
    first, second = record(name), record(name)
    assert getattr(first, field) is not getattr(second, field)
    container = getattr(first, field)
    if isinstance(container, list):
        container.append(1.0)
    else:
        container["key"] = 1
    assert getattr(second, field) in ([], {})
    assert getattr(record(name), field) in ([], {})
    declared = getattr(models, name).model_fields[field]
    assert declared.get_default(call_default_factory=True) in ([], {})


# ---- dumps ------------------------------------------------------------------------------

DUMPS_WITHOUT_NONE = [
    # (record, given, model_dump(exclude_none=True))
    ("ChatMessage", {}, {"role": "user", "content": "Hello"}),
    ("ChatMessage", {"name": "ann"}, {"role": "user", "content": "Hello", "name": "ann"}),
    ("ChatCompletion", {}, {"id": "c-1", "object": "chat.completion", "created": 1700000000,
                            "model": "m", "choices": [], "quantum_enhanced": False}),
    ("TenantCreate", {}, {"name": "Acme", "plan": "free", "metadata": {}}),
    ("TenantCreate", {"slug": "acme"}, {"name": "Acme", "slug": "acme", "plan": "free",
                                        "metadata": {}}),
    ("TenantUpdate", {}, {}),
    ("TenantUpdate", {"is_active": False}, {"is_active": False}),
    ("TenantUpdate", {"metadata": {}}, {"metadata": {}}),
    ("TenantUpdate", {"metadata": {"a": None}, "name": ""}, {"name": "", "metadata": {"a": None}}),
    ("FeedbackCreate", {}, {"request_id": "r-1", "rating": 0, "tags": []}),
    ("FeedbackCreate", {"response": "r", "comment": "c", "tags": ["t"], "prompt": "p"},
     {"request_id": "r-1", "rating": 0, "comment": "c", "tags": ["t"], "prompt": "p",
      "response": "r"}),
    ("TrainingJobCreate", {}, {"training_type": "sft",
                               "base_model": "meta-llama/Llama-3.1-8B-Instruct", "config": {},
                               "num_gpus": 8, "priority": "normal"}),
    ("TrainingJobCreate", {"dataset_id": "d-1", "config": {"lr": 0.1}},
     {"training_type": "sft", "base_model": "meta-llama/Llama-3.1-8B-Instruct",
      "dataset_id": "d-1", "config": {"lr": 0.1}, "num_gpus": 8, "priority": "normal"}),
    ("TrainingJobCancel", {}, {}),
    ("DatasetCreate", {}, {"name": "set", "dataset_type": "sft"}),
    ("Tenant", {"monthly_tokens_limit": 0},
     {"id": "t-1", "name": "Acme", "slug": "acme", "plan": "free", "is_active": True,
      "created_at": WHEN, "monthly_tokens_limit": 0, "monthly_tokens_used": 0,
      "monthly_requests_used": 0, "features": [], "metadata": {}}),
]  # fmt: skip


@pytest.mark.parametrize(("name", "given", "dumped"), DUMPS_WITHOUT_NONE)
def test_dump_without_none_keeps_declaration_order(name, given, dumped):
    assert_identical(record(name, **given).model_dump(exclude_none=True), dumped)


def test_nested_dumps():
    completion = models.ChatCompletion(
        id="c", created=1, model="m",
        choices=[{"index": 0, "message": {"role": "assistant", "content": "Hi"}}],
        usage={"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
    )  # fmt: skip
    full = completion.model_dump()
    assert_identical(full["choices"], [
        {"index": 0, "message": {"role": "assistant", "content": "Hi", "name": None},
         "finish_reason": None},
    ])  # fmt: skip
    assert_identical(full["usage"], {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3})
    # exclude_none reaches into nested records, also inside lists.
    assert_identical(
        completion.model_dump(exclude_none=True)["choices"],
        [{"index": 0, "message": {"role": "assistant", "content": "Hi"}}],
    )
    # A dump is a new mapping each time; date-times stay date-times.
    assert completion.model_dump() is not completion.model_dump()
    assert type(record("Tenant").model_dump()["created_at"]) is datetime


# ---- the base's machinery works on the records ------------------------------------------


def sample_records() -> list:
    return [
        models.ChatCompletion(
            id="c", created=1, model="m", rerank_tier="deep",
            choices=[{"index": 0, "message": {"role": "assistant", "content": "Hi"}}],
            usage={"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
        ),
        record("TrainingJob", config={"lr": [0.1, 0.2]}, started_at=WHEN),
        record("Tenant", features=["a"], metadata={"k": {"n": 1}}),
        record("RerankResult", scores=[0.5, 0.25]),
    ]  # fmt: skip


@pytest.mark.parametrize("instance", sample_records(), ids=lambda r: type(r).__name__)
def test_pickle_and_deepcopy(instance):
    for clone in (pickle.loads(pickle.dumps(instance)), copy.deepcopy(instance)):
        assert type(clone) is type(instance)
        assert clone == instance
        assert_identical(clone.model_dump(), instance.model_dump())
    deep = copy.deepcopy(instance)
    for field, value in instance:
        if isinstance(value, (list, dict, BaseModel)):
            assert getattr(deep, field) is not value


@pytest.mark.parametrize("instance", sample_records(), ids=lambda r: type(r).__name__)
def test_model_validate_round_trips(instance):
    cls = type(instance)
    assert cls.model_validate(instance.model_dump()) == instance
    assert cls.model_validate_json(instance.model_dump_json()) == instance
    assert cls(**instance.model_dump()) == instance


class PricedModel(models.ModelInfo):
    """A model entry with a price tier."""

    tier: str = "standard"


def test_python_subclass_of_a_record():
    assert list(PricedModel.model_fields) == [*models.ModelInfo.model_fields, "tier"]
    entry = PricedModel(id="m", name="n", context_length="8192", tier="gold")
    assert isinstance(entry, models.ModelInfo)
    assert (entry.context_length, entry.tier) == (8192, "gold")
    assert list(entry.model_dump())[-2:] == ["base_model", "tier"]
    with pytest.raises(ValidationError):
        PricedModel(id="m")
    assert pickle.loads(pickle.dumps(entry)) == entry
    schema = PricedModel.model_json_schema()
    assert (schema["title"], schema["description"]) == ("PricedModel", PricedModel.__doc__)
    assert schema["required"] == ["id", "name"]


def test_records_compare_by_type_and_fields():
    assert record("ChatMessage") == record("ChatMessage")
    assert record("ChatMessage") != record("ChatMessage", name="x")
    # Same fields, different record: not equal.
    assert models.TrainingJobCancel() != models.TenantUpdate()
