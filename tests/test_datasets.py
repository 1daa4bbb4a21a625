"""Datasets through client.training: create, list, get, delete, upload, from feedback."""

import builtins
import hashlib
import json
import os
import pathlib

import pydantic
import pytest
from trelvane_sdk.exceptions import ConnectionError as TrelvaneConnectionError
from trelvane_sdk.exceptions import InvalidRequestError, NotFoundError, ServerError
from trelvane_sdk.models import Dataset
from trelvane_sdk.training import TrainingManager

from tests.support.service import Response
from tests.support.training_routes import multipart_fields
from tests.support.recording import RecordingClient, Unformattable, named
from trelvane_sdk import training

DATASET = {
    "id": "ds-1",
    "tenant_id": "default",
    "name": "answers",
    "dataset_type": "sft",
    "created_at": "2024-05-01T12:00:00+00:00",
}


def dataset(**changes):
    return {**DATASET, **changes}


@pytest.fixture
def recorder():
    return RecordingClient(answer=dict(DATASET))


@pytest.fixture
def manager(recorder):
    return TrainingManager(recorder)


@pytest.fixture
def opened(monkeypatch):
    """Every file that trelvane_sdk.training opens, with the arguments it gave."""
    files = []

    def recording_open(*args, **kwargs):
        handle = builtins.open(*args, **kwargs)  # noqa: SIM115 - handed back open
        files.append((args, kwargs, handle))
        return handle

    monkeypatch.setattr(training, "open", recording_open, raising=False)
    return files


@pytest.fixture
def jsonl(tmp_path):
    def write(count: int, name: str = "examples.jsonl") -> pathlib.Path:
        path = tmp_path / name
        with path.open("w", encoding="utf-8", newline="\n") as out:
            for i in range(count):
                out.write(json.dumps({"prompt": f"q{i} ✓", "completion": f"a{i}"}) + "\n")
        return path

    return write


# ---- create, list, get, delete -------------------------------------------------------

CREATE_CASES = [
    ("name only", {"name": "answers"}, {"name": "answers", "dataset_type": "sft"}),
    ("with description", {"name": "n", "description": "what", "dataset_type": "dpo"},
     {"name": "n", "description": "what", "dataset_type": "dpo"}),
    ("kind not checked", {"name": "n", "dataset_type": "anything"},
     {"name": "n", "dataset_type": "anything"}),
    ("longest name", {"name": "x" * 255}, {"name": "x" * 255, "dataset_type": "sft"}),
    ("name kept as given", {"name": "  padded  "}, {"name": "  padded  ", "dataset_type": "sft"}),
]  # fmt: skip


@pytest.mark.parametrize("tenant, path", [
    (None, "/api/v1/datasets"), ("", "/api/v1/datasets"), ("t1", "/api/v1/tenants/t1/datasets"),
])  # fmt: skip
@pytest.mark.parametrize("kwargs, body", named(CREATE_CASES))
def test_create_dataset_body(client, service, kwargs, body, tenant, path):
    created = client.training.create_dataset(**kwargs, tenant_id=tenant)
    assert (service.last.method, service.last.path) == ("POST", path)
    assert list(service.last.json().items()) == list(body.items())
    assert type(created) is Dataset
    assert (created.name, created.tenant_id) == (kwargs["name"], tenant or "default")


def test_create_dataset_positionally(manager, recorder):
    manager.create_dataset("n", "d", "dpo", "t/1")
    assert recorder.calls == [((), {
        "method": "POST", "path": "/api/v1/tenants/t%2F1/datasets",
        "json": {"name": "n", "description": "d", "dataset_type": "dpo"},
    })]  # fmt: skip


@pytest.mark.parametrize("kwargs", [
    {"name": ""}, {"name": "x" * 256}, {"name": None}, {"name": "n", "dataset_type": 5},
    {"name": "n", "description": 3},
])  # fmt: skip
def test_create_dataset_record_refusal_sends_nothing(client, service, kwargs):
    with pytest.raises(pydantic.ValidationError):
        client.training.create_dataset(**kwargs, tenant_id=Unformattable())
    assert service.requests == []


LIST_QUERIES = [
    ("defaults", {}, [("limit", "100"), ("offset", "0")]),
    ("kind as type", {"dataset_type": "dpo"},
     [("limit", "100"), ("offset", "0"), ("type", "dpo")]),
    ("empty kind", {"dataset_type": ""}, [("limit", "100"), ("offset", "0")]),
    ("paging", {"limit": 2, "offset": 0, "dataset_type": "preference"},
     [("limit", "2"), ("offset", "0"), ("type", "preference")]),
]  # fmt: skip


@pytest.mark.parametrize("kwargs, query", named(LIST_QUERIES))
def test_list_datasets_query(client, service, kwargs, query):
    assert client.training.list_datasets(**kwargs) == []
    assert service.last.path == "/api/v1/datasets"
    assert service.last.query == query


def test_list_datasets_params_as_given(manager, recorder):
    recorder.answer = []
    manager.list_datasets("t1", "sft", None, -5)
    assert recorder.calls == [((), {
        "method": "GET", "path": "/api/v1/tenants/t1/datasets",
        "params": {"limit": None, "offset": -5, "type": "sft"},
    })]  # fmt: skip


@pytest.mark.parametrize("answer, ids", [
    ([dataset(id="a"), dataset(id="b")], ["a", "b"]),
    ({"datasets": [dataset(id="b"), dataset(id="a")], "total": 2}, ["b", "a"]),
    ([], []),
    ({}, []),
    ({"jobs": [dataset()]}, []),
])  # fmt: skip
def test_list_datasets_answers(manager, recorder, answer, ids):
    recorder.answer = answer
    found = manager.list_datasets()
    assert type(found) is list and all(type(item) is Dataset for item in found)
    assert [item.id for item in found] == ids


@pytest.mark.parametrize("answer, error", [
    ("text", AttributeError),
    ({"datasets": None}, TypeError),
    ([None], TypeError),
    ([{"id": "x"}], pydantic.ValidationError),
])  # fmt: skip
def test_list_datasets_answer_that_does_not_fit(manager, recorder, answer, error):
    recorder.answer = answer
    with pytest.raises(error):
        manager.list_datasets()


def test_dataset_identifier_stays_one_segment(client, service):
    service.answer("GET", "/api/v1/datasets/a%2Fb", Response.json(dataset(id="a/b")))
    assert client.training.get_dataset("a/b").id == "a/b"
    assert service.last.path == "/api/v1/datasets/a%2Fb"


# (call, keywords of the plain call, path of the same call under tenant "t/1")
REQUESTS = [
    ("get_dataset", lambda m, t: m.get_dataset("a/b", t),
     {"method": "GET", "path": "/api/v1/datasets/a%2Fb"},
     "/api/v1/tenants/t%2F1/datasets/a%2Fb"),
    ("delete_dataset", lambda m, t: m.delete_dataset("d #1", t),
     {"method": "DELETE", "path": "/api/v1/datasets/d%20%231"},
     "/api/v1/tenants/t%2F1/datasets/d%20%231"),
    ("generate_from_feedback", lambda m, t: m.generate_from_feedback("n", t),
     {"method": "POST", "path": "/api/v1/datasets/from-feedback",
      "json": {"name": "n", "min_rating": 1, "dataset_type": "sft"}},
     "/api/v1/tenants/t%2F1/datasets/from-feedback"),
    ("list_datasets", lambda m, t: m.list_datasets(t),
     {"method": "GET", "path": "/api/v1/datasets", "params": {"limit": 100, "offset": 0}},
     "/api/v1/tenants/t%2F1/datasets"),
]  # fmt: skip


@pytest.mark.parametrize("call, keywords, scoped", named(REQUESTS))
def test_request_keywords(manager, recorder, call, keywords, scoped):
    for tenant in (None, ""):
        call(manager, tenant)
    call(manager, "t/1")
    plain_none, plain_empty, tenant_call = recorder.calls
    assert plain_none == plain_empty == ((), keywords)
    assert list(plain_none[1]) == list(keywords)
    assert tenant_call == ((), {**keywords, "path": scoped})


@pytest.mark.parametrize("answer", [
    Response(status=204), Response.text("gone"), Response.json({"deleted": False}),
    Response.json(None),
])  # fmt: skip
def test_delete_dataset_is_true_whatever_the_answer(client, service, answer):
    service.answer("DELETE", "/api/v1/datasets/ds-1", answer)
    assert client.training.delete_dataset("ds-1") is True
    assert service.last.method == "DELETE"


def test_delete_dataset_errors_pass(client, service):
    service.answer("DELETE", "/api/v1/datasets/ds-1", Response.json({"detail": "x"}, 503))
    with pytest.raises(ServerError):
        client.training.delete_dataset("ds-1")
    with pytest.raises(NotFoundError):  # the stand-in has no such dataset
        client.training.delete_dataset("ds-1")


# ---- generate from feedback ---------------------------------------------------------


@pytest.mark.parametrize("kwargs, body", [
    ({}, {"name": "fb", "min_rating": 1, "dataset_type": "sft"}),
    ({"min_rating": None}, {"name": "fb", "min_rating": None, "dataset_type": "sft"}),
    ({"dataset_type": None, "min_rating": -7},
     {"name": "fb", "min_rating": -7, "dataset_type": None}),
    ({"dataset_type": "dpo", "min_rating": 0},
     {"name": "fb", "min_rating": 0, "dataset_type": "dpo"}),
])  # fmt: skip
def test_generate_from_feedback_body(client, service, kwargs, body):
    made = client.training.generate_from_feedback("fb", **kwargs)
    assert (service.last.method, service.last.path) == ("POST", "/api/v1/datasets/from-feedback")
    assert list(service.last.json().items()) == list(body.items())
    assert type(made) is Dataset and made.name == "fb"


def test_generate_from_feedback_builds_no_record(manager, recorder):
    manager.generate_from_feedback("", "t1", "high", 5)  # no length or range test
    assert recorder.calls[0][1]["json"] == {"name": "", "min_rating": "high", "dataset_type": 5}


def test_generate_from_feedback_counts_the_kept_feedback(client, service):
    service.state["feedback"] = {
        f"fb-{i}": {"id": f"fb-{i}", "tenant_id": tenant, "rating": rating}
        for i, (tenant, rating) in enumerate(
            [("default", 1), ("default", 0), ("default", 1), ("acme", 1), ("default", -1)])
    }  # fmt: skip
    assert client.training.generate_from_feedback("good").num_examples == 2
    assert client.training.generate_from_feedback("most", min_rating=0).num_examples == 3
    assert client.training.generate_from_feedback("acme", "acme").num_examples == 1
    service.state.pop("feedback")
    assert client.training.generate_from_feedback("none").num_examples == 0


# ---- upload ----------------------------------------------------------------------


@pytest.mark.parametrize("args", [
    (Unformattable(), "examples.jsonl"),
    ("ds-1", "examples.jsonl", Unformattable()),
])  # fmt: skip
def test_upload_settles_the_path_before_touching_the_file(manager, recorder, opened, args):
    with pytest.raises(LookupError):
        manager.upload_dataset(*args)
    assert opened == [] and recorder.calls == []


def test_upload_opens_rb_sends_one_field_and_closes(manager, recorder, opened, jsonl):
    path = jsonl(3)
    uploaded = manager.upload_dataset("a/b", path, "t1")
    ((args, kwargs, handle),) = opened
    assert args == (path, "rb") and kwargs == {}  # the path object handed over unchanged
    assert recorder.calls == [((), {
        "method": "POST", "path": "/api/v1/tenants/t1/datasets/a%2Fb/upload",
        "files": {"file": handle},
    })]  # fmt: skip
    assert list(recorder.calls[0][1]) == ["method", "path", "files"]
    assert recorder.seen_open == [True]
    assert handle.closed
    assert handle.mode == "rb"
    assert type(uploaded) is Dataset and uploaded.id == "ds-1"


@pytest.mark.parametrize("error", [TrelvaneConnectionError("down"), KeyboardInterrupt()])
def test_upload_closes_the_file_when_the_request_raises(manager, recorder, opened, jsonl, error):
    recorder.error = error
    with pytest.raises(type(error)) as caught:
        manager.upload_dataset("ds-1", str(jsonl(1)))
    assert caught.value is error
    ((_, _, handle),) = opened
    assert recorder.seen_open == [True] and handle.closed


@pytest.mark.parametrize("answer, error", [
    ({"id": "x"}, pydantic.ValidationError), ([], TypeError),
])  # fmt: skip
def test_upload_closes_before_the_answer_is_read(manager, recorder, opened, jsonl, answer, error):
    recorder.answer = answer
    with pytest.raises(error):
        manager.upload_dataset("ds-1", str(jsonl(1)))
    assert opened[0][2].closed


def test_upload_uses_the_files_own_context(manager, recorder, monkeypatch):
    events = []

    class File:
        closed = False

        def __enter__(self):
            events.append("enter")
            return entered

        def __exit__(self, *exc_info):
            events.append(("exit", exc_info[0]))

    entered = File()
    monkeypatch.setattr(training, "open", lambda *args: File(), raising=False)
    manager.upload_dataset("ds-1", "any")
    assert recorder.calls[0][1]["files"] == {"file": entered}
    recorder.error = OSError("broken pipe")
    with pytest.raises(OSError):
        manager.upload_dataset("ds-1", "any")
    assert events == ["enter", ("exit", None), "enter", ("exit", OSError)]


def test_upload_whose_file_exit_fails(manager, recorder, monkeypatch):
    class File:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            raise ValueError("close failed")

    monkeypatch.setattr(training, "open", lambda *args: File(), raising=False)
    recorder.error = OSError("broken pipe")
    with pytest.raises(ValueError) as caught:
        manager.upload_dataset("ds-1", "any")
    assert caught.value.__context__ is recorder.error  # as a with statement chains them


def test_upload_finds_the_builtin_open(manager, recorder, jsonl, monkeypatch):
    seen = []
    real = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a: seen.append(a) or real(*a))
    manager.upload_dataset("ds-1", str(jsonl(1)))
    assert seen == [(str(jsonl(1)), "rb")]


@pytest.mark.parametrize("where, error", [
    ("missing.jsonl", FileNotFoundError), (".", IsADirectoryError),
])  # fmt: skip
def test_upload_of_what_cannot_be_opened(client, service, tmp_path, where, error):
    with pytest.raises(error):
        client.training.upload_dataset("ds-1", str(tmp_path / where))
    assert service.requests == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_upload_of_an_unreadable_file(client, service, jsonl):
    path = jsonl(1)
    path.chmod(0)
    with pytest.raises(PermissionError):
        client.training.upload_dataset("ds-1", str(path))
    assert service.requests == []


def test_upload_sends_the_exact_bytes_of_a_large_file(client, service, jsonl):
    target = client.training.create_dataset("big", tenant_id="acme")
    path = jsonl(60_000)  # about 3 MB of JSON lines
    content = path.read_bytes()
    assert len(content) > 2_500_000
    uploaded = client.training.upload_dataset(target.id, str(path), "acme")
    sent = service.last
    assert sent.path == f"/api/v1/tenants/acme/datasets/{target.id}/upload"
    assert sent.header("Content-Type").startswith("multipart/form-data; boundary=")
    ((dataset_id, received),) = service.state["uploads"]
    assert dataset_id == target.id
    assert hashlib.sha256(received).digest() == hashlib.sha256(content).digest()
    assert b'name="file"' in sent.body and sent.body.count(b"Content-Disposition") == 1
    assert (uploaded.num_examples, uploaded.size_bytes) == (60_000, len(content))
    again = client.training.upload_dataset(target.id, str(jsonl(5, "more.jsonl")), "acme")
    assert again.num_examples == 60_005
    assert client.training.get_dataset(target.id, "acme") == again


def test_upload_retried_after_a_cut_connection_sends_the_whole_file(client, service, jsonl):
    target = client.training.create_dataset("retried")
    path = jsonl(20_000)
    content = path.read_bytes()
    upload_path = f"/api/v1/datasets/{target.id}/upload"
    service.answer("POST", upload_path, Response(raw=lambda handler: None))  # hang up
    uploaded = client.training.upload_dataset(target.id, str(path))
    attempts = [r for r in service.requests if r.path == upload_path]
    assert len(attempts) == 2
    # the first attempt went out whole and was cut off; the second sends the file from its start
    assert [multipart_fields(attempt) for attempt in attempts] == [{"file": content}] * 2
    assert service.state["uploads"] == [(target.id, content)]
    assert (uploaded.num_examples, uploaded.size_bytes) == (20_000, len(content))


def test_upload_that_the_service_refuses(client, service, tmp_path, opened):
    target = client.training.create_dataset("bad")
    path = tmp_path / "bad.jsonl"
    path.write_bytes(b'{"ok": 1}\nnot json\n')
    # raised by the client's own code, so the error comes without a traceback
    with pytest.raises(InvalidRequestError, match="line 2 is not valid JSON"):
        client.training.upload_dataset(target.id, str(path))
    assert opened[0][2].closed
    assert client.training.get_dataset(target.id).num_examples == 0


# ---- the dataset's life against the stand-in ---------------------------------------


def test_dataset_life(client, service, jsonl):
    t = client.training
    sft = t.create_dataset("answers", "support answers")
    dpo = t.create_dataset("pairs", dataset_type="dpo")
    other = t.create_dataset("theirs", tenant_id="acme")
    assert (sft.num_examples, sft.status, sft.description) == (0, "ready", "support answers")
    assert [d.id for d in t.list_datasets()] == [sft.id, dpo.id]
    assert [d.id for d in t.list_datasets(dataset_type="dpo")] == [dpo.id]
    assert [d.id for d in t.list_datasets(limit=1, offset=1)] == [dpo.id]
    assert [d.id for d in t.list_datasets("acme")] == [other.id]

    filled = t.upload_dataset(sft.id, str(jsonl(7)))
    assert filled.num_examples == 7 and filled.updated_at is not None
    assert t.get_dataset(sft.id) == filled

    assert t.delete_dataset(dpo.id) is True
    with pytest.raises(NotFoundError):
        t.get_dataset(dpo.id)
    with pytest.raises(NotFoundError):
        t.get_dataset(other.id)  # another tenant's dataset
    assert [d.id for d in t.list_datasets()] == [sft.id]
