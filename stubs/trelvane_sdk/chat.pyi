from typing import Any, Dict, Generator, List, Literal, Optional, Union, overload

from .client import TrelvaneClient
from .models import ChatCompletion, ChatCompletionChunk, ChatMessage

class ChatCompletions:
    _client: TrelvaneClient
    def __init__(self, client: TrelvaneClient): ...
    # Whole or streamed: the result's type follows `stream` (given by keyword,
    # or by position after `temperature` and `max_tokens`).
    @overload
    def create(
        self,
        model: str,
        messages: List[Union[Dict[str, str], ChatMessage]],
        temperature: float = 0.7,
        max_tokens: Optional[int] = None,
        stream: Literal[False] = False,
        n: int = 1,
        stop: Union[str, List[str], None] = None,
        presence_penalty: float = 0.0,
        frequency_penalty: float = 0.0,
        top_p: float = 1.0,
        rerank_tier: Optional[str] = None,
        rerank_k: Optional[int] = None,
        tenant_id: Optional[str] = None,
        **kwargs,
    ) -> ChatCompletion: ...
    @overload
    def create(
        self,
        model: str,
        messages: List[Union[Dict[str, str], ChatMessage]],
        temperature: float = 0.7,
        max_tokens: Optional[int] = None,
        *,
        stream: Literal[True],
        n: int = 1,
        stop: Union[str, List[str], None] = None,
        presence_penalty: float = 0.0,
        frequency_penalty: float = 0.0,
        top_p: float = 1.0,
        rerank_tier: Optional[str] = None,
        rerank_k: Optional[int] = None,
        tenant_id: Optional[str] = None,
        **kwargs,
    ) -> Generator[ChatCompletionChunk, None, None]: ...
    @overload
    def create(
        self,
        model: str,
        messages: List[Union[Dict[str, str], ChatMessage]],
        temperature: float,
        max_tokens: Optional[int],
        stream: Literal[True],
        n: int = 1,
        stop: Union[str, List[str], None] = None,
        presence_penalty: float = 0.0,
        frequency_penalty: float = 0.0,
        top_p: float = 1.0,
        rerank_tier: Optional[str] = None,
        rerank_k: Optional[int] = None,
        tenant_id: Optional[str] = None,
        **kwargs,
    ) -> Generator[ChatCompletionChunk, None, None]: ...
    @overload
    def create(
        self,
        model: str,
        messages: List[Union[Dict[str, str], ChatMessage]],
        temperature: float = 0.7,
        max_tokens: Optional[int] = None,
        stream: bool = False,
        n: int = 1,
        stop: Union[str, List[str], None] = None,
        presence_penalty: float = 0.0,
        frequency_penalty: float = 0.0,
        top_p: float = 1.0,
        rerank_tier: Optional[str] = None,
        rerank_k: Optional[int] = None,
        tenant_id: Optional[str] = None,
        **kwargs,
    ) -> Union[ChatCompletion, Generator[ChatCompletionChunk, None, None]]: ...
    def _create_completion(self, payload: Dict[str, Any]) -> ChatCompletion: ...
    def _stream_completion(
        self, payload: Dict[str, Any]
    ) -> Generator[ChatCompletionChunk, None, None]: ...

class Chat:
    completions: ChatCompletions
    def __init__(self, client: TrelvaneClient): ...
