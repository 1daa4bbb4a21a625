"""Fuzzes the two parsers that read outside input, the chat event-stream reader
and the error-answer decoder, through the public API: a transport adapter
replays each fuzzed input as the service's answer.

    python bench/fuzz_parsers.py --runs 1000000              # atheris when installed
    python bench/fuzz_parsers.py --engine random --runs 5000 --seed 1

The random engine mutates a corpus of well-formed answers with a seeded
generator, in worker processes, so that a worker that dies (a crash) is
counted rather than ending the run. The report gives the inputs run, the
crashes (must be 0), the findings (exceptions outside what the library
promises for that input, must be 0) and the exceptions seen. Exit status 1
when there is a crash or a finding.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import random
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import loopback_guard  # noqa: E402, I001

loopback_guard.install()  # nothing here reaches beyond loopback

import pydantic  # noqa: E402
from fuzz_runner import (  # noqa: E402
    add_run_arguments,
    merge,
    plan_batches,
    report_and_status,
    run_batches,
    worker_report,
)

from tests.support.memory_transport import memory_session  # noqa: E402
from trelvane_sdk import TrelvaneClient, TrelvaneError  # noqa: E402

# What each parser may raise for a hostile answer (anything else is a finding).
STREAM_EXPECTED = (pydantic.ValidationError, UnicodeDecodeError, AttributeError, RecursionError,
                   TrelvaneError)
ERROR_EXPECTED = (TrelvaneError,)

_current = {"answer": (200, {}, b"")}


def _answer(request):
    return _current["answer"]


def make_client() -> TrelvaneClient:
    client = TrelvaneClient(api_key="fuzz", api_url="http://fuzz.invalid",
                            proxy_url="http://fuzz.invalid", max_retries=1)
    client._session, _ = memory_session(_answer)
    return client


def pieces(body: bytes, size: int):
    for start in range(0, len(body), size):
        yield body[start:start + size]


def run_stream(client: TrelvaneClient, data: bytes) -> str:
    """The event-stream reader; byte 1 may turn the answer into an error status."""
    status = 200 if len(data) < 3 or data[1] % 8 else 400 + data[2] % 200
    size = 1 + (data[0] % 64 if data else 0)
    body = data[3:]
    _current["answer"] = (status, {"Content-Type": "text/event-stream"}, pieces(body, size))
    try:
        for _ in client.chat.completions.create(model="m", messages=[], stream=True):
            pass
    except STREAM_EXPECTED as error:
        return type(error).__name__
    return "ok"


def run_error(client: TrelvaneClient, data: bytes) -> str:
    """The error-answer decoder: a status from 400 to 599, headers and body from the input."""
    head = data[:4].ljust(4, b"\0")
    status = 400 + (head[0] | head[1] << 8) % 200
    headers = {"Content-Type": "application/json" if head[2] & 1 else "text/html"}
    body = data[4:]
    if head[3] & 1:
        length = head[3] >> 4
        headers["Retry-After"] = body[:length].decode("latin-1").strip("\r\n\0")
        body = body[length:]
    _current["answer"] = (status, headers, body)
    try:
        client.list_models()
    except ERROR_EXPECTED as error:
        return type(error).__name__
    return "no error raised"  # an error status that raises nothing is a finding


def run_one(client: TrelvaneClient, data: bytes) -> str:
    if not data:
        return "empty"
    target = run_stream if data[0] & 1 else run_error
    return f"{target.__name__[4:]}:{target(client, data[1:])}"


# ---- the random engine ------------------------------------------------------------

def _event(**fields) -> bytes:
    return b"data: " + json.dumps(fields).encode() + b"\n\n"


STREAM_CORPUS = [
    _event(id="c1", created=1, model="m", choices=[{"delta": {"content": "Hel"}}])
    + _event(id="c2", created=2, model="m", choices=[{"delta": {"content": "lo"}}])
    + b"data: [DONE]\n\n",
    b": keep-alive\n\nevent: message\ndata: {\"id\": \"x\"}\n\ndata:{\"id\": 1}\n\n"
    b"data: not json\n\ndata:  [DONE]  \n\n",
    b"data: {\"choices\": [{\"index\": 0, \"delta\": {\"role\": \"assistant\"}}]}\r\n\r\n"
    b"data: null\n\n",
    "data: {\"id\": \"\u00e9\u4e2d\", \"model\": \"\U0001f600\"}\n\n".encode(),
    b"data: [1, 2, 3]\n\ndata: \"text\"\n\ndata: {\"created\": \"soon\"}\n\n",
]

ERROR_CORPUS = [
    b'{"detail": "Invalid API key", "error_code": "AUTH"}',
    b'{"message": "slow down"}',
    b'{"detail": null}',
    b'{"detail": [{"loc": ["body", "model"], "msg": "field required"}]}',
    b'["not", "an", "object"]',
    b'"just text"',
    b"<html><body>Bad Gateway</body></html>",
    b"",
    b"\xff\xfe\x00garbage",
    b"30 Wed, 21 Oct 2015 07:28:00 GMT {\"detail\": 1}",
]

TOKENS = [b"data: ", b"[DONE]", b"{", b"}", b"[", b"]", b"\"", b"\n", b"\r\n", b"\n\n", b":",
          b"null", b"\xff", b"\xc3", b"\\u0000", b"\\ud800", b"1e999", b"-0", b"[" * 200,
          b"{\"a\":" * 100, b"\"id\"", b"\"choices\"", b"9" * 40, b"Retry-After"]


PRINTABLE = bytes(range(32, 127)) + b"\n\r\t"


def mutate(rng: random.Random, data: bytes) -> bytes:
    # Half the inputs stay text-like, so that they get past UTF-8 decoding
    # and reach the JSON and record stages.
    alphabet = PRINTABLE if rng.random() < 0.5 else bytes(range(256))
    buffer = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        choice = rng.random()
        position = rng.randint(0, len(buffer))
        if choice < 0.25 and buffer:
            buffer[rng.randrange(len(buffer))] = rng.choice(alphabet)
        elif choice < 0.5:
            buffer[position:position] = rng.choice(TOKENS)
        elif choice < 0.65 and buffer:
            end = min(len(buffer), position + rng.randint(1, 16))
            del buffer[position:end]
        elif choice < 0.8 and buffer:
            start = rng.randrange(len(buffer))
            buffer[position:position] = buffer[start:start + rng.randint(1, 32)]
        else:
            count = rng.randint(1, 8)
            buffer[position:position] = bytes(rng.choice(alphabet) for _ in range(count))
    return bytes(buffer)


def control(rng: random.Random, stream: bool) -> bytes:
    """The bytes before the body: the target, then that target's own settings."""
    target = rng.randrange(128) * 2 + (1 if stream else 0)
    return bytes([target] + [rng.randrange(256) for _ in range(3 if stream else 4)])


def seed_inputs():
    rng = random.Random(0)
    return ([control(rng, True) + item for item in STREAM_CORPUS]
            + [control(rng, False) + item for item in ERROR_CORPUS])


def random_input(rng: random.Random) -> bytes:
    stream = rng.random() < 0.5
    prefix = control(rng, stream)
    base = rng.choice(STREAM_CORPUS if stream else ERROR_CORPUS)
    if rng.random() < 0.1:
        base = bytes(rng.randrange(256) for _ in range(rng.randint(0, 64)))
    return prefix + mutate(rng, base)


def worker(seed: int, runs: int) -> None:
    rng = random.Random(seed)
    client = make_client()
    outcomes = collections.Counter()
    findings = []
    for _ in range(runs):
        data = random_input(rng)
        try:
            outcomes[run_one(client, data)] += 1
        except Exception as error:  # noqa: BLE001 - anything unexpected is the finding
            outcomes[f"FINDING:{type(error).__name__}"] += 1
            if len(findings) < 5:
                findings.append({"input": data.hex(), "error": repr(error)[:300]})
    worker_report(outcomes, findings)


def run_random(runs: int, seed: int, jobs: int) -> int:
    batches = plan_batches(runs, 20000, lambda index: seed * 1_000_003 + index)
    started = time.perf_counter()
    results = run_batches(
        lambda batch: [sys.executable, __file__, "--worker", str(batch[0]), str(batch[1])],
        batches, jobs)
    outcomes, findings, crashes = merge(
        results, lambda result: {"seed": result.batch[0], "runs": result.batch[1],
                                 "status": result.returncode})
    elapsed = time.perf_counter() - started
    return report_and_status(runs, outcomes, findings, crashes, elapsed)


# ---- the atheris engine -------------------------------------------------------------

def run_atheris(runs: int) -> int:
    import tempfile

    import atheris

    atheris.instrument_all()
    corpus = tempfile.mkdtemp(prefix="fuzz-corpus-")
    for index, data in enumerate(seed_inputs()):
        with open(os.path.join(corpus, f"seed{index}"), "wb") as handle:
            handle.write(data)

    client = make_client()
    outcomes = collections.Counter()
    started = time.perf_counter()

    def one_input(data: bytes) -> None:
        outcomes[run_one(client, data)] += 1  # an unexpected exception is atheris' crash
        if sum(outcomes.values()) == runs:  # libFuzzer exits without running atexit
            report_and_status(runs, outcomes, [], [], time.perf_counter() - started)
            sys.stdout.flush()
    atheris.Setup([sys.argv[0], f"-runs={runs}", "-max_len=4096", corpus], one_input)
    atheris.Fuzz()
    return 0


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]), int(sys.argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_run_arguments(parser, runs=1_000_000)
    parser.add_argument("--engine", choices=["auto", "atheris", "random"], default="auto")
    args = parser.parse_args()
    engine = args.engine
    if engine == "auto":
        try:
            import atheris  # noqa: F401
            engine = "atheris"
        except ImportError:
            engine = "random"
    print(f"engine: {engine}")
    if engine == "atheris":
        return run_atheris(args.runs)
    return run_random(args.runs, args.seed, args.jobs)


if __name__ == "__main__":
    # the run as a whole fails on what its workers tried
    sys.exit(main() if sys.argv[1:2] == ["--worker"] else loopback_guard.checked_main(main))
