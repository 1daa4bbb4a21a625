"""Chat completions, whole and streamed: trelvane_sdk against hand-written code.

Every contender talks to the same answers held in memory: a `requests` transport
adapter mounted on each session (no socket is opened), and for the openai client,
when it is installed, a mock transport of its HTTP library answering the same bytes.

Contenders:
- floor: the same exchange written directly with `requests`, `json` and the same
  pydantic records (for a stream: `iter_lines`, the checks needed to read the
  events, `json.loads` and `ChatCompletionChunk(**event)`);
- trelvane_sdk: the extension;
- pure Python: tests/support/pure_chat.py, the same client and chat code written in Python;
- openai (optional): its client's `chat.completions.create`.

A third figure leaves the transport out (`_request` hands back the decoded answer), to
show the chat code's own share of a whole completion.

Runs are interleaved (whole completions call by call, streams run by run, in a new
random order each turn) and reported as ratios to the floor measured in the same round; the
figures are medians over the rounds, with the spread (half the interquartile range).

    PYTHONPATH=build/stage:. python bench/chat.py [--rounds N] [--calls N] [--events N]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import statistics
import sys
import time
import types
from collections.abc import Callable

import requests
from requests.adapters import HTTPAdapter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import trelvane_sdk.chat
from tests.support import pure_chat
from tests.support.memory_transport import MemoryAdapter
from trelvane_sdk.models import (
    ChatCompletion,
    ChatCompletionChoice,
    ChatCompletionChunk,
    ChatCompletionUsage,
    ChatMessage,
)

import trelvane_sdk
import loopback_guard  # bench/, the script's own directory

loopback_guard.install()  # nothing here reaches beyond loopback

BASE = "https://chat.bench.invalid"
PATH = "/v1/chat/completions"
MODEL = "trelvane-1"
MESSAGES = [{"role": "system", "content": "You are brief."},
            {"role": "user", "content": "Say something about benchmarks."}]
HEADERS = {"Content-Type": "application/json", "User-Agent": "trelvane-sdk-python/1.0.0",
           "Authorization": "Bearer bench-key"}

WHOLE_BODY = json.dumps({
    "id": "chatcmpl-bench",
    "object": "chat.completion",
    "created": 1_700_000_000,
    "model": MODEL,
    "choices": [{
        "index": 0,
        "message": {"role": "assistant",
                    "content": "Benchmarks measure; medians of interleaved runs tell."},
        "finish_reason": "stop",
    }],
    "usage": {"prompt_tokens": 12, "completion_tokens": 9, "total_tokens": 21},
}).encode()


def stream_body(events: int) -> bytes:
    parts = []
    for index in range(events):
        event = {
            "id": "chatcmpl-bench",
            "object": "chat.completion.chunk",
            "created": 1_700_000_000,
            "model": MODEL,
            "choices": [{"index": 0, "delta": {"content": f" token{index}"},
                         "finish_reason": None}],
        }
        parts.append(b"data: " + json.dumps(event).encode() + b"\n\n")
    parts.append(b"data: [DONE]\n\n")
    return b"".join(parts)


# ---- the transport ------------------------------------------------------------------------


def memory_adapter(stream: bytes) -> MemoryAdapter:
    """Answers a streamed request with `stream`, any other with the whole completion."""

    def answer(request):
        if b'"stream": true' in request.body:
            return 200, {"Content-Type": "text/event-stream"}, stream
        return 200, {"Content-Type": "application/json"}, WHOLE_BODY

    return MemoryAdapter(answer)


def mount(session: requests.Session, adapter: HTTPAdapter) -> requests.Session:
    session.mount(BASE, adapter)
    return session


# ---- the floor ------------------------------------------------------------------------------


def floor_whole(session: requests.Session) -> ChatCompletion:
    payload = {"model": MODEL, "messages": MESSAGES, "temperature": 0.7, "stream": False, "n": 1}
    response = session.request(method="POST", url=BASE + PATH, params=None, json=payload,
                               files=None, headers=dict(HEADERS), timeout=60)
    if not response.ok:
        raise RuntimeError(response.status_code)
    return floor_records(response.json())


def floor_records(answer: dict) -> ChatCompletion:
    """The records of a whole answer, built directly by keyword."""
    choices = [
        ChatCompletionChoice(
            index=choice["index"],
            message=ChatMessage(role=choice["message"]["role"],
                                content=choice["message"]["content"]),
            finish_reason=choice["finish_reason"])
        for choice in answer["choices"]
    ]
    return ChatCompletion(id=answer["id"], object=answer["object"], created=answer["created"],
                          model=answer["model"], choices=choices,
                          usage=ChatCompletionUsage(**answer["usage"]))


class AnswerInMemory:
    """A client whose `_request` hands back the decoded answer: what is left of a whole
    completion without the transport is the chat code's own work."""

    def __init__(self):
        self.answer = json.loads(WHOLE_BODY)

    def _request(self, **kwargs):
        return self.answer


def floor_own(client: AnswerInMemory) -> ChatCompletion:
    payload = {"model": MODEL, "messages": MESSAGES, "temperature": 0.7, "stream": False, "n": 1}
    return floor_records(client._request(method="POST", path=PATH, json=payload))


def floor_stream(session: requests.Session) -> int:
    payload = {"model": MODEL, "messages": MESSAGES, "temperature": 0.7, "stream": True, "n": 1}
    response = session.request(method="POST", url=BASE + PATH, json=payload,
                               headers=dict(HEADERS), timeout=60, stream=True)
    if not response.ok:
        raise RuntimeError(response.status_code)
    count = 0
    for line in response.iter_lines():
        if not line:
            continue
        line = line.decode("utf-8")
        if not line.startswith("data: "):
            continue
        data = line[6:]
        if data.strip() == "[DONE]":
            break
        ChatCompletionChunk(**json.loads(data))
        count += 1
    return count


def floor_stream_chunks(session: requests.Session) -> list[ChatCompletionChunk]:
    payload = {"model": MODEL, "messages": MESSAGES, "temperature": 0.7, "stream": True, "n": 1}
    response = session.request(method="POST", url=BASE + PATH, json=payload,
                               headers=dict(HEADERS), timeout=60, stream=True)
    chunks = []
    for line in response.iter_lines():
        line = line.decode("utf-8")
        if line.startswith("data: ") and line[6:].strip() != "[DONE]":
            chunks.append(ChatCompletionChunk(**json.loads(line[6:])))
    return chunks


# ---- the contenders ---------------------------------------------------------------------------


def client_whole(client) -> Callable[[], object]:
    create = client.chat.completions.create
    return lambda: create(model=MODEL, messages=MESSAGES)


def client_stream(client) -> Callable[[], int]:
    create = client.chat.completions.create

    def run() -> int:
        count = 0
        for _ in create(model=MODEL, messages=MESSAGES, stream=True):
            count += 1
        return count

    return run


def openai_contenders(stream: bytes):
    """The openai client over its HTTP library's mock transport, or None."""
    try:
        import openai
    except ImportError:
        return None
    # openai 3 moved to the httpx2 fork of httpx; older versions use httpx.
    try:
        import httpx2 as httpx
    except ImportError:
        import httpx

    def handler(request):
        streamed = json.loads(request.content).get("stream")
        if streamed:
            return httpx.Response(200, headers={"Content-Type": "text/event-stream"},
                                  content=stream)
        return httpx.Response(200, headers={"Content-Type": "application/json"},
                              content=WHOLE_BODY)

    http_client = httpx.Client(transport=httpx.MockTransport(handler))
    client = openai.OpenAI(api_key="bench-key", base_url=BASE + "/v1", max_retries=0,
                           http_client=http_client)
    create = client.chat.completions.create

    def whole():
        return create(model=MODEL, messages=MESSAGES)

    def streamed() -> int:
        count = 0
        for _ in create(model=MODEL, messages=MESSAGES, stream=True):
            count += 1
        return count

    return whole, streamed, openai.__version__


# ---- measurement ------------------------------------------------------------------------------


def measure(contenders: dict[str, Callable[[], object]], calls: int, rounds: int
            ) -> dict[str, list[float]]:
    """Seconds per call of each contender, one figure per round: the median of the
    round's calls.  Within a round the contenders take turns call by call, in a new
    random order each time (so that no contender always follows the same one), so
    that drift and noise reach them all alike."""
    names = list(contenders)
    times: dict[str, list[float]] = {name: [] for name in names}
    clock = time.perf_counter
    order = random.Random(20240601)
    for _ in range(rounds):
        gc.collect()
        samples: dict[str, list[float]] = {name: [] for name in names}
        for _ in range(calls):
            order.shuffle(names)
            for name in names:
                run = contenders[name]
                start = clock()
                run()
                samples[name].append(clock() - start)
        for name in names:
            times[name].append(statistics.median(samples[name]))
    return times


def spread(values: list[float]) -> float:
    """Half the interquartile range, relative to the median, in percent."""
    q1, _, q3 = statistics.quantiles(values, n=4)
    return 50 * (q3 - q1) / statistics.median(values)


def report(title: str, contenders: dict[str, Callable[[], object]], openai_run, calls: int,
           rounds: int, rate: bool) -> None:
    """Measures the floor, the library and the pure-Python code together, then (when the
    openai client is there) the floor and openai together: openai's client leaves enough
    behind (garbage, caches) to slow whatever runs next, so it gets a group of its own."""
    times = measure(contenders, calls, rounds)
    groups = [times]
    if openai_run is not None:
        groups.append(measure({"floor": contenders["floor"], "openai": openai_run}, calls,
                              rounds))
    column = "rate / floor" if rate else "time / floor"
    print(f"\n{title}; medians of the per-round ratios, spread = half the interquartile range")
    print(f"  {'contender':<14} {column:>12} {'spread':>8}")
    for group in groups:
        for name in group:
            if name == "floor" and group is not times:
                continue
            per_round = [t / f for t, f in zip(group[name], group["floor"], strict=True)]
            if rate:
                per_round = [1 / value for value in per_round]
            print(f"  {name:<14} {statistics.median(per_round):>12.4f} "
                  f"{spread(per_round):>7.2f}%")
    versus = [p / t if rate else t / p
              for t, p in zip(times["trelvane_sdk"], times["pure Python"], strict=True)]
    print(f"  trelvane_sdk against pure Python: {column.split()[0]} ratio "
          f"{statistics.median(versus):.4f} (spread {spread(versus):.2f}%)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--calls", type=int, default=200,
                        help="whole completions of each contender per round")
    parser.add_argument("--events", type=int, default=10_000, help="events in the stream")
    parser.add_argument("--stream-rounds", type=int, default=21)
    parser.add_argument("--only", choices=["whole", "own", "stream"], default=None)
    args = parser.parse_args()

    stream = stream_body(args.events)
    adapter = memory_adapter(stream)
    floor_session = mount(requests.Session(), adapter)
    library = trelvane_sdk.TrelvaneClient(api_key="bench-key", api_url=BASE, proxy_url=BASE)
    mount(library._session, adapter)
    pure = pure_chat.TrelvaneClient(api_key="bench-key", api_url=BASE, proxy_url=BASE)
    mount(pure._session, adapter)
    theirs = openai_contenders(stream)

    # The contenders must compute the same thing before their speed means anything.
    expected = floor_whole(floor_session).model_dump()
    assert client_whole(library)().model_dump() == expected
    assert client_whole(pure)().model_dump() == expected
    expected_chunks = [chunk.model_dump() for chunk in floor_stream_chunks(floor_session)]
    assert len(expected_chunks) == args.events
    for client in (library, pure):
        got = [chunk.model_dump() for chunk in client.chat.completions.create(
            model=MODEL, messages=MESSAGES, stream=True)]
        assert got == expected_chunks, "a contender read the stream differently"
    if theirs is not None:
        content = theirs[0]().choices[0].message.content
        assert content == expected["choices"][0]["message"]["content"]
        assert theirs[1]() == args.events

    print(f"python {sys.version.split()[0]}, requests {requests.__version__}, "
          f"trelvane_sdk {trelvane_sdk.__version__}"
          + (f", openai {theirs[2]}" if theirs else ", openai not installed"))

    if args.only in (None, "whole"):
        report(
            f"whole completion: time per call relative to the floor ({args.rounds} rounds x "
            f"{args.calls} interleaved calls each)",
            {"floor": lambda: floor_whole(floor_session),
             "trelvane_sdk": client_whole(library),
             "pure Python": client_whole(pure)},
            theirs[0] if theirs else None, args.calls, args.rounds, rate=False)
    if args.only in (None, "own"):
        in_memory = AnswerInMemory()
        own_library = trelvane_sdk.chat.ChatCompletions(in_memory)
        own_pure = pure_chat.ChatCompletions(in_memory)
        assert client_whole(types.SimpleNamespace(chat=types.SimpleNamespace(
            completions=own_library)))().model_dump() == floor_own(in_memory).model_dump()
        report(
            f"whole completion without the transport (_request answers the decoded mapping): "
            f"time per call relative to the floor ({args.rounds} rounds x {args.calls * 10} "
            f"interleaved calls each)",
            {"floor": lambda: floor_own(in_memory),
             "trelvane_sdk": lambda: own_library.create(model=MODEL, messages=MESSAGES),
             "pure Python": lambda: own_pure.create(model=MODEL, messages=MESSAGES)},
            None, args.calls * 10, args.rounds, rate=False)
    if args.only in (None, "stream"):
        report(
            f"streamed completion of {args.events} events: chunks per second relative to the "
            f"floor ({args.stream_rounds} rounds, one stream each)",
            {"floor": lambda: floor_stream(floor_session),
             "trelvane_sdk": client_stream(library),
             "pure Python": client_stream(pure)},
            theirs[1] if theirs else None, 1, args.stream_rounds, rate=True)
    return 0


if __name__ == "__main__":
    sys.exit(loopback_guard.checked_main(main))
