"""Chat completions, answered whole or streamed."""

from typing import Any, Dict, Generator, Iterable, List, Literal, Optional, Union, overload

from .client import _StreamRequester
from .models import ChatCompletion, ChatCompletionChunk, ChatMessage

class ChatCompletions:
    """Chat completions: client.chat.completions."""
    _client: _StreamRequester
    def __init__(self, client: _StreamRequester):
        """Keep the client through which every request of this namespace is sent."""
    # Whole or streamed: the result's type follows `stream` (given by keyword,
    # or by position after `temperature` and `max_tokens`).
    @overload
    def create(
        self,
        model: str,
        messages: Iterable[Union[Dict[str, Any], ChatMessage]],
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
        **kwargs: Any,
    ) -> ChatCompletion:
        """Create a chat completion.

        Args:
            model: Identifier of the model that answers.
            messages: The conversation so far, oldest first: ChatMessage records or
                dictionaries with "role" and "content".
            temperature: Sampling temperature (0 to 2).
            max_tokens: Upper bound of tokens to generate.
            stream: Answer as a lazy sequence of chunks instead of one completion.
            n: Number of completions to generate.
            stop: Stop sequence or sequences.
            presence_penalty: Presence penalty (-2 to 2).
            frequency_penalty: Frequency penalty (-2 to 2).
            top_p: Nucleus sampling threshold (0 to 1).
            rerank_tier: Reranking tier for the service to use (for example "fast",
                "balanced" or "quality").
            rerank_k: Number of candidates to rerank.
            tenant_id: Tenant on whose behalf the completion is made.
            **kwargs: Further payload keys, sent with their values.

        Returns:
            A ChatCompletion, or with stream set a generator of ChatCompletionChunk whose
            request starts when its first element is asked for.

        Raises:
            InvalidRequestError: A message is neither a ChatMessage nor a dictionary.
        """
    @overload
    def create(
        self,
        model: str,
        messages: Iterable[Union[Dict[str, Any], ChatMessage]],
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
        **kwargs: Any,
    ) -> Generator[ChatCompletionChunk, None, None]:
        """Create a chat completion.

        Args:
            model: Identifier of the model that answers.
            messages: The conversation so far, oldest first: ChatMessage records or
                dictionaries with "role" and "content".
            temperature: Sampling temperature (0 to 2).
            max_tokens: Upper bound of tokens to generate.
            stream: Answer as a lazy sequence of chunks instead of one completion.
            n: Number of completions to generate.
            stop: Stop sequence or sequences.
            presence_penalty: Presence penalty (-2 to 2).
            frequency_penalty: Frequency penalty (-2 to 2).
            top_p: Nucleus sampling threshold (0 to 1).
            rerank_tier: Reranking tier for the service to use (for example "fast",
                "balanced" or "quality").
            rerank_k: Number of candidates to rerank.
            tenant_id: Tenant on whose behalf the completion is made.
            **kwargs: Further payload keys, sent with their values.

        Returns:
            A ChatCompletion, or with stream set a generator of ChatCompletionChunk whose
            request starts when its first element is asked for.

        Raises:
            InvalidRequestError: A message is neither a ChatMessage nor a dictionary.
        """
    @overload
    def create(
        self,
        model: str,
        messages: Iterable[Union[Dict[str, Any], ChatMessage]],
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
        **kwargs: Any,
    ) -> Generator[ChatCompletionChunk, None, None]:
        """Create a chat completion.

        Args:
            model: Identifier of the model that answers.
            messages: The conversation so far, oldest first: ChatMessage records or
                dictionaries with "role" and "content".
            temperature: Sampling temperature (0 to 2).
            max_tokens: Upper bound of tokens to generate.
            stream: Answer as a lazy sequence of chunks instead of one completion.
            n: Number of completions to generate.
            stop: Stop sequence or sequences.
            presence_penalty: Presence penalty (-2 to 2).
            frequency_penalty: Frequency penalty (-2 to 2).
            top_p: Nucleus sampling threshold (0 to 1).
            rerank_tier: Reranking tier for the service to use (for example "fast",
                "balanced" or "quality").
            rerank_k: Number of candidates to rerank.
            tenant_id: Tenant on whose behalf the completion is made.
            **kwargs: Further payload keys, sent with their values.

        Returns:
            A ChatCompletion, or with stream set a generator of ChatCompletionChunk whose
            request starts when its first element is asked for.

        Raises:
            InvalidRequestError: A message is neither a ChatMessage nor a dictionary.
        """
    @overload
    def create(
        self,
        model: str,
        messages: Iterable[Union[Dict[str, Any], ChatMessage]],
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
        **kwargs: Any,
    ) -> Union[ChatCompletion, Generator[ChatCompletionChunk, None, None]]:
        """Create a chat completion.

        Args:
            model: Identifier of the model that answers.
            messages: The conversation so far, oldest first: ChatMessage records or
                dictionaries with "role" and "content".
            temperature: Sampling temperature (0 to 2).
            max_tokens: Upper bound of tokens to generate.
            stream: Answer as a lazy sequence of chunks instead of one completion.
            n: Number of completions to generate.
            stop: Stop sequence or sequences.
            presence_penalty: Presence penalty (-2 to 2).
            frequency_penalty: Frequency penalty (-2 to 2).
            top_p: Nucleus sampling threshold (0 to 1).
            rerank_tier: Reranking tier for the service to use (for example "fast",
                "balanced" or "quality").
            rerank_k: Number of candidates to rerank.
            tenant_id: Tenant on whose behalf the completion is made.
            **kwargs: Further payload keys, sent with their values.

        Returns:
            A ChatCompletion, or with stream set a generator of ChatCompletionChunk whose
            request starts when its first element is asked for.

        Raises:
            InvalidRequestError: A message is neither a ChatMessage nor a dictionary.
        """
    def _create_completion(self, payload: Dict[str, Any]) -> ChatCompletion:
        """Post the payload and build the ChatCompletion from the whole answer."""
    def _stream_completion(
        self, payload: Dict[str, Any]
    ) -> Generator[ChatCompletionChunk, None, None]:
        """Return a lazy sequence of ChatCompletionChunk read from the event stream.

        Nothing is sent until the first element is asked for.
        """

class Chat:
    """The chat namespace: client.chat."""
    completions: ChatCompletions
    def __init__(self, client: _StreamRequester):
        """Build the completions namespace for the client."""
