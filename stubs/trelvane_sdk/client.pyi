from typing import Any, Dict, Optional

import requests

from .chat import Chat
from .feedback import FeedbackManager
from .models import ModelInfo
from .tenants import TenantManager
from .training import TrainingManager

class TrelvaneClient:
    DEFAULT_API_URL: str
    DEFAULT_PROXY_URL: str
    DEFAULT_TIMEOUT: int
    api_key: Optional[str]
    api_url: str
    proxy_url: str
    timeout: int
    max_retries: int
    verify_ssl: bool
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
        timeout: int = 60,
        max_retries: int = 3,
        verify_ssl: bool = True,
    ): ...
    def _get_headers(self) -> Dict[str, str]: ...
    def _get_base_url(self, path: str) -> str: ...
    def _request(
        self,
        method: str,
        path: str,
        params: Optional[Dict[str, Any]] = None,
        json: Optional[Dict[str, Any]] = None,
        files: Optional[Dict[str, Any]] = None,
        raw_response: bool = False,
    ) -> Any: ...
    def _request_stream(
        self, method: str, path: str, json: Optional[Dict[str, Any]] = None
    ) -> requests.models.Response: ...
    def _handle_response(self, response: requests.models.Response, raw: bool = False) -> Any: ...
    def _handle_error(self, response: requests.models.Response): ...
    def list_models(self) -> list[ModelInfo]: ...
    def close(self): ...
    def __enter__(self): ...
    def __exit__(self, exc_type, exc_val, exc_tb): ...

Trelvane = TrelvaneClient
