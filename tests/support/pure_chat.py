"""The chat path of trelvane_sdk written as plain Python: the reference that
bench/chat.py measures the library against, and whose generator the stream tests
compare the library's lazy sequence with.

It does what the extension does for a chat completion, step by step: the client's
request layer (`_get_headers`, `_get_base_url`, `_request`, `_request_stream`,
`_handle_response`, `_handle_error`) and `ChatCompletions` (`create`,
`_create_completion`, `_stream_completion`), with the same records and errors.
"""

from __future__ import annotations

import json
import os
from collections.abc import Generator
from typing import Any

import requests
from trelvane_sdk.exceptions import (
    AuthenticationError,
    InvalidRequestError,
    NotFoundError,
    RateLimitError,
    ServerError,
    TrelvaneError,
)
from trelvane_sdk.exceptions import ConnectionError as TrelvaneConnectionError
from trelvane_sdk.exceptions import TimeoutError as TrelvaneTimeoutError
from trelvane_sdk.models import (
    ChatCompletion,
    ChatCompletionChoice,
    ChatCompletionChunk,
    ChatCompletionUsage,
    ChatMessage,
)


class ChatCompletions:
    def __init__(self, client: TrelvaneClient):
        self._client = client

    def create(
        self,
        model: str,
        messages: list[dict[str, str] | ChatMessage],
        temperature: float = 0.7,
        max_tokens: int | None = None,
        stream: bool = False,
        n: int = 1,
        stop: str | list[str] | None = None,
        presence_penalty: float = 0.0,
        frequency_penalty: float = 0.0,
        top_p: float = 1.0,
        rerank_tier: str | None = None,
        rerank_k: int | None = None,
        tenant_id: str | None = None,
        **kwargs,
    ) -> ChatCompletion | Generator[ChatCompletionChunk, None, None]:
        formatted = []
        for message in messages:
            if isinstance(message, ChatMessage):
                formatted.append(message.model_dump())
            elif isinstance(message, dict):
                formatted.append(message)
            else:
                raise InvalidRequestError(f"Invalid message type: {type(message)}")
        payload = {
            "model": model,
            "messages": formatted,
            "temperature": temperature,
            "stream": stream,
            "n": n,
        }
        if max_tokens is not None:
            payload["max_tokens"] = max_tokens
        if stop is not None:
            payload["stop"] = stop
        if presence_penalty != 0.0:
            payload["presence_penalty"] = presence_penalty
        if frequency_penalty != 0.0:
            payload["frequency_penalty"] = frequency_penalty
        if top_p != 1.0:
            payload["top_p"] = top_p
        if rerank_tier:
            payload["rerank_tier"] = rerank_tier
        if rerank_k:
            payload["rerank_k"] = rerank_k
        if tenant_id:
            payload["tenant_id"] = tenant_id
        payload.update(kwargs)
        if stream:
            return self._stream_completion(payload)
        return self._create_completion(payload)

    def _create_completion(self, payload: dict[str, Any]) -> ChatCompletion:
        answer = self._client._request(method="POST", path="/v1/chat/completions", json=payload)
        completion_id = answer.get("id", "")
        kind = answer.get("object", "chat.completion")
        created = answer.get("created", 0)
        model = answer.get("model", payload["model"])
        choices = []
        for position, choice in enumerate(answer.get("choices", [])):
            message = ChatMessage(
                role=choice.get("message", {}).get("role", "assistant"),
                content=choice.get("message", {}).get("content", ""),
            )
            choices.append(ChatCompletionChoice(
                index=choice.get("index", position),
                message=message,
                finish_reason=choice.get("finish_reason"),
            ))
        usage_data = answer.get("usage")
        usage = ChatCompletionUsage(**usage_data) if usage_data else None
        return ChatCompletion(
            id=completion_id,
            object=kind,
            created=created,
            model=model,
            choices=choices,
            usage=usage,
            rerank_tier=answer.get("rerank_tier"),
            quantum_enhanced=answer.get("quantum_enhanced", False),
        )

    def _stream_completion(
        self, payload: dict[str, Any]
    ) -> Generator[ChatCompletionChunk, None, None]:
        response = self._client._request_stream(
            method="POST", path="/v1/chat/completions", json=payload)
        for line in response.iter_lines():
            if not line:
                continue
            if isinstance(line, bytes):
                line = line.decode("utf-8")
            if not line.startswith("data: "):
                continue
            data = line[6:]
            if data.strip() == "[DONE]":
                break
            try:
                event = json.loads(data)
                chunk = ChatCompletionChunk(
                    id=event.get("id", ""),
                    object=event.get("object", "chat.completion.chunk"),
                    created=event.get("created", 0),
                    model=event.get("model", ""),
                    choices=event.get("choices", []),
                )
            except json.JSONDecodeError:
                continue
            yield chunk


class Chat:
    def __init__(self, client: TrelvaneClient):
        self.completions = ChatCompletions(client)


class TrelvaneClient:
    DEFAULT_API_URL = "https://api.trelvane.ai"
    DEFAULT_PROXY_URL = "https://proxy.trelvane.ai"
    DEFAULT_TIMEOUT = 60

    def __init__(self, api_key: str | None = None, api_url: str | None = None,
                 proxy_url: str | None = None, timeout: int = DEFAULT_TIMEOUT,
                 max_retries: int = 3, verify_ssl: bool = True):
        self.api_key = api_key or os.getenv("TRELVANE_API_KEY")
        self.api_url = (
            api_url or os.getenv("TRELVANE_API_URL") or self.DEFAULT_API_URL).rstrip("/")
        self.proxy_url = (
            proxy_url or os.getenv("TRELVANE_PROXY_URL") or self.DEFAULT_PROXY_URL).rstrip("/")
        self.timeout = timeout
        self.max_retries = max_retries
        self.verify_ssl = verify_ssl
        self.chat = Chat(self)
        self._session = requests.Session()
        self._session.verify = verify_ssl

    def _get_headers(self) -> dict[str, str]:
        headers = {"Content-Type": "application/json", "User-Agent": "trelvane-sdk-python/1.0.0"}
        if self.api_key:
            headers["Authorization"] = f"Bearer {self.api_key}"
        return headers

    def _get_base_url(self, path: str) -> str:
        if path.startswith(("/v1/chat", "/v1/models")):
            return self.proxy_url
        return self.api_url

    def _request(self, method: str, path: str, params: dict[str, Any] | None = None,
                 json: dict[str, Any] | None = None, files: dict[str, Any] | None = None,
                 raw_response: bool = False) -> Any:
        url = f"{self._get_base_url(path)}{path}"
        headers = self._get_headers()
        if files:
            headers.pop("Content-Type", None)
        last_error = None
        for _ in range(max(self.max_retries, 1)):
            try:
                response = self._session.request(
                    method=method, url=url, params=params, json=json, files=files,
                    headers=headers, timeout=self.timeout)
                return self._handle_response(response, raw_response)
            except requests.exceptions.Timeout:
                last_error = TrelvaneTimeoutError(f"Request timed out after {self.timeout}s")
            except requests.exceptions.ConnectionError as error:
                last_error = TrelvaneConnectionError(f"Connection error: {error}")
            except requests.exceptions.RequestException as error:
                last_error = TrelvaneError(f"Request failed: {error}")
        raise last_error

    def _request_stream(self, method: str, path: str,
                        json: dict[str, Any] | None = None) -> requests.Response:
        url = f"{self._get_base_url(path)}{path}"
        headers = self._get_headers()
        response = self._session.request(method=method, url=url, json=json, headers=headers,
                                         timeout=self.timeout, stream=True)
        if not response.ok:
            self._handle_error(response)
        return response

    def _handle_response(self, response: requests.Response, raw: bool = False) -> Any:
        if not response.ok:
            self._handle_error(response)
        if raw:
            return response.text
        try:
            return response.json()
        except json.JSONDecodeError:
            return response.text

    def _handle_error(self, response: requests.Response):
        try:
            error_data = response.json()
            message = error_data.get("detail", error_data.get("message", "Unknown error"))
            error_code = error_data.get("error_code")
        except Exception:  # noqa: BLE001 - any unreadable body gives the text
            message = response.text or f"HTTP {response.status_code}"
            error_code = None
        status = response.status_code
        if status == 401:
            raise AuthenticationError(message, details={"status_code": status})
        if status == 429:
            retry = response.headers.get("Retry-After")
            raise RateLimitError(message, retry_after=int(retry) if retry else None)
        if status == 400:
            raise InvalidRequestError(message)
        if status == 404:
            raise NotFoundError(message)
        if status >= 500:
            raise ServerError(message, http_status=status)
        raise TrelvaneError(message, http_status=status, error_code=error_code)

    def close(self) -> None:
        self._session.close()
