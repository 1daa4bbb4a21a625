"""The chat endpoint of the stand-in service: POST /v1/chat/completions.

A request without a true "stream" gets a whole completion; one with a true
"stream" gets an event stream, sent with chunked transfer one event at a time
with a short pause after each ("data: {json}" and a blank line per token, then
"data: [DONE]"), so that a caller can watch the tokens arrive.

The reply echoes the last user message.  Settings in ``service.state``:

- "chat_pause": seconds to pause after each event (default 0.02);
- "chat_reply": a fixed reply text instead of the echo.

Tests that need a particular stream script it with ``event_stream`` (or
``Response(chunks=...)`` directly) through ``service.answer``.
"""

from __future__ import annotations

import json
import time
from collections.abc import Iterable
from itertools import count
from typing import Any

from tests.support.service import Request, Response

PATH = "/v1/chat/completions"
DEFAULT_PAUSE = 0.02

_ids = count(1)


def reply_text(messages: Any) -> str:
    """What the stand-in answers to a conversation: an echo of the last user message."""
    said = ""
    if isinstance(messages, list):
        for message in messages:
            if isinstance(message, dict) and message.get("role") == "user":
                said = str(message.get("content", ""))
    return f"Hello from the Trelvane stand-in! You said: {said}" if said else "Hello!"


def tokens(text: str) -> list[str]:
    """The text cut into word tokens, each but the first with its leading blank."""
    words = text.split(" ")
    return [words[0]] + [" " + word for word in words[1:]]


def event_line(event: dict[str, Any] | str) -> bytes:
    """One event: "data: " and the JSON of `event` (a text is sent as it is)."""
    data = event if isinstance(event, str) else json.dumps(event)
    return b"data: " + data.encode("utf-8") + b"\n\n"


def event_stream(events: Iterable[dict[str, Any] | str], pause: float = 0.0,
                 done: bool = True, status: int = 200) -> Response:
    """A chunked event stream: each event (a mapping, or a text sent after "data: ")
    as one chunk, `pause` seconds after each, then the "[DONE]" marker if `done`."""
    chunks: list[bytes | float] = []
    for event in events:
        chunks.append(event_line(event))
        if pause:
            chunks.append(pause)
    if done:
        chunks.append(b"data: [DONE]\n\n")
    return Response(status=status, headers={"Content-Type": "text/event-stream"}, chunks=chunks)


def chunk_event(completion_id: str, model: Any, created: int, delta: dict[str, Any],
                finish_reason: Any = None) -> dict[str, Any]:
    return {
        "id": completion_id,
        "object": "chat.completion.chunk",
        "created": created,
        "model": model,
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}],
    }


def completion(request: Request, service: Any, match: Any) -> Response:
    try:
        body = request.json()
    except ValueError:
        return Response.json({"detail": "Body is not JSON"}, status=400)
    if not isinstance(body, dict) or "model" not in body or "messages" not in body:
        return Response.json({"detail": "model and messages are required"}, status=400)
    model = body["model"]
    text = service.state.get("chat_reply") or reply_text(body["messages"])
    parts = tokens(text)
    completion_id = f"chatcmpl-{next(_ids)}"
    created = int(time.time())
    if body.get("stream"):
        events = [chunk_event(completion_id, model, created, {"role": "assistant"})]
        events += [chunk_event(completion_id, model, created, {"content": part})
                   for part in parts]
        events.append(chunk_event(completion_id, model, created, {}, "stop"))
        return event_stream(events, pause=service.state.get("chat_pause", DEFAULT_PAUSE))
    prompt_tokens = sum(
        len(str(message.get("content", "")).split())
        for message in body["messages"] if isinstance(message, dict)
    )
    return Response.json({
        "id": completion_id,
        "object": "chat.completion",
        "created": created,
        "model": model,
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": text},
            "finish_reason": "stop",
        }],
        "usage": {
            "prompt_tokens": prompt_tokens,
            "completion_tokens": len(parts),
            "total_tokens": prompt_tokens + len(parts),
        },
    })


def install(service: Any) -> None:
    service.route("POST", PATH)(completion)
