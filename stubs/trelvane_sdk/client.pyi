"""The Trelvane client: configuration, HTTP session and requests."""

from types import TracebackType
from typing import Any, Dict, NoReturn, Optional, Protocol, Type, Union

import requests
from typing_extensions import Self

from .chat import Chat
from .feedback import FeedbackManager
from .models import ModelInfo
from .tenants import TenantManager
from .training import TrainingManager

class TrelvaneClient:
    """Client of the Trelvane AI service.

    Reach the service through list_models() and the namespaces chat.completions,
    tenants, feedback and training. Use it as a context manager, or call close(),
    to release its HTTP session.

    Example:
        >>> client = TrelvaneClient(api_key="...")
        >>> reply = client.chat.completions.create(
        ...     model="trelvane-1", messages=[{"role": "user", "content": "Hi"}])
    """
    DEFAULT_API_URL: str
    DEFAULT_PROXY_URL: str
    DEFAULT_TIMEOUT: int
    api_key: Optional[str]
    api_url: str
    proxy_url: str
    timeout: Optional[int]
    max_retries: int
    verify_ssl: Union[bool, str]
    chat: Chat
    tenants: TenantManager
    feedback: FeedbackManager
    training: TrainingManager
    _session: requests.Session
    def __init__(
        self,
        api_key: Optional[str] = None,
        api_url: Optional[str] = None,
        proxy_url: Optional[str] = None,
        timeout: Optional[int] = 60,
        max_retries: int = 3,
        verify_ssl: Union[bool, str] = True,
    ):
        """Configure the client.

        Args:
            api_key: API key; defaults to the TRELVANE_API_KEY environment variable.
            api_url: Base URL of the main API; defaults to TRELVANE_API_URL, then
                DEFAULT_API_URL.
            proxy_url: Base URL of the chat endpoint; defaults to TRELVANE_PROXY_URL, then
                DEFAULT_PROXY_URL.
            timeout: Timeout of every request, in seconds.
            max_retries: Number of attempts of a request when the connection fails.
            verify_ssl: Whether certificates are checked (or the path of a CA bundle).
        """
    def _get_headers(self) -> Dict[str, str]:
        """Build a new header map for one request."""
    def _get_base_url(self, path: str) -> str:
        """Choose the base URL for a path: the chat endpoint for /v1/chat and /v1/models,
        the main API for everything else.
        """
    def _request(
        self,
        method: str,
        path: str,
        params: Optional[Dict[str, Any]] = None,
        json: Optional[Dict[str, Any]] = None,
        files: Optional[Dict[str, Any]] = None,
        raw_response: bool = False,
    ) -> Any:
        """Send one API request and return its decoded answer.

        Failures of the connection are retried up to max_retries attempts; an error
        status raises the matching TrelvaneError at once.
        """
    def _request_stream(
        self, method: str, path: str, json: Optional[Dict[str, Any]] = None
    ) -> requests.models.Response:
        """Send one streamed request and return the open response, its body unread."""
    def _handle_response(self, response: requests.models.Response, raw: bool = False) -> Any:
        """Decode an answer: its JSON value, or its text when raw is true or the body is
        not JSON. An error status raises the matching TrelvaneError.
        """
    def _handle_error(self, response: requests.models.Response) -> NoReturn:
        """Raise the TrelvaneError that matches an error answer."""
    def list_models(self) -> list[ModelInfo]:
        """List the models the service offers.

        Returns:
            A list of ModelInfo records.
        """
    def close(self) -> None:
        """Close the HTTP session."""
    def __enter__(self) -> Self:
        """Enter a with block: the client itself."""
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_val: Optional[BaseException],
        exc_tb: Optional[TracebackType],
    ) -> None:
        """Leave a with block: close the client; an exception of the block goes on."""

Trelvane = TrelvaneClient

# What the namespaces need of the client they are given. These protocols exist only in the
# stubs, so their docstrings are written here.
class _Requester(Protocol):
    """A client of the tenant, feedback and training namespaces: a TrelvaneClient, or any
    object whose _request takes the keywords that they pass (they pass every argument by
    keyword)."""
    def _request(
        self,
        *,
        method: str,
        path: str,
        params: Optional[Dict[str, Any]] = None,
        json: Optional[Dict[str, Any]] = None,
        files: Optional[Dict[str, Any]] = None,
        raw_response: bool = False,
    ) -> Any: ...

class _StreamRequester(_Requester, Protocol):
    """A client of the chat namespace: _request for whole completions and _request_stream
    for streamed ones, each given its arguments by keyword."""
    def _request_stream(
        self, *, method: str, path: str, json: Optional[Dict[str, Any]] = None
    ) -> requests.models.Response: ...
