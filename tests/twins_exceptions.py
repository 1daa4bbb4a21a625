"""The error family of trelvane_sdk.exceptions written as plain Python.

Each class has the name, parent, constructor signature and behaviour of its
native counterpart, so that tests can run the same call against both and
compare what comes out: attributes, text forms, the host's TypeError texts,
pickling. The help texts are this module's own; tests that compare rendered
help lend the twins the native texts first.
"""

# The annotations are those the native declarations carry (typing's Optional
# and Dict), and the text form forgives any ordinary error by design.
# ruff: noqa: UP006, UP035, UP045, BLE001, S110

import re
from typing import Any, Dict, Optional


def _attribute(error, name):
    try:
        return getattr(error, name)
    except Exception:
        return None


def _shown(value):
    try:
        return bool(value)
    except Exception:
        return False


def _text(value, convert):
    try:
        return convert(value)
    except Exception:
        pass
    try:
        return repr(value)
    except Exception:
        return f"<unprintable {type(value).__name__} object>"


def _message_text(value):
    return value if isinstance(value, str) else str(value)


def _format_empty(value):
    return format(value, "")


class TrelvaneError(Exception):
    """Base class of the twin family."""

    def __init__(
        self,
        message: str,
        http_status: Optional[int] = None,
        error_code: Optional[str] = None,
        details: Optional[Dict[str, Any]] = None,
    ):
        super().__init__(message)
        self.message = message
        self.http_status = http_status
        self.error_code = error_code
        self.details = details if details else {}

    def __str__(self) -> str:
        pieces = [_text(_attribute(self, "message"), _message_text)]
        code = _attribute(self, "error_code")
        if _shown(code):
            pieces.append("[" + _text(code, _format_empty) + "]")
        status = _attribute(self, "http_status")
        if _shown(status):
            pieces.append("(HTTP " + _text(status, _format_empty) + ")")
        return " ".join(pieces)


class AuthenticationError(TrelvaneError):
    """Twin: authentication failed."""

    def __init__(self, message: str = "Authentication failed", **kwargs):
        super().__init__(message, http_status=401, error_code="AUTH_ERROR", **kwargs)


class RateLimitError(TrelvaneError):
    """Twin: rate limit exceeded; retry_after holds the seconds to wait."""

    def __init__(
        self, message: str = "Rate limit exceeded", retry_after: Optional[int] = None, **kwargs
    ):
        super().__init__(message, http_status=429, error_code="RATE_LIMIT", **kwargs)
        self.retry_after = retry_after


class InvalidRequestError(TrelvaneError):
    """Twin: invalid request."""

    def __init__(self, message: str = "Invalid request", **kwargs):
        super().__init__(message, http_status=400, error_code="INVALID_REQUEST", **kwargs)


class NotFoundError(TrelvaneError):
    """Twin: resource not found."""

    def __init__(self, message: str = "Resource not found", **kwargs):
        super().__init__(message, http_status=404, error_code="NOT_FOUND", **kwargs)


class ServerError(TrelvaneError):
    """Twin: server error; the caller's http_status replaces 500."""

    def __init__(self, message: str = "Server error", **kwargs):
        http_status = kwargs.pop("http_status", 500)
        super().__init__(message, http_status=http_status, error_code="SERVER_ERROR", **kwargs)


class TrainingError(TrelvaneError):
    """Twin: training error."""

    def __init__(self, message: str = "Training error", **kwargs):
        super().__init__(message, error_code="TRAINING_ERROR", **kwargs)


class TrainingJobNotFoundError(TrainingError):
    """Twin: training job not found."""

    def __init__(self, job_id: str, **kwargs):
        super().__init__(f"Training job '{job_id}' not found", **kwargs)
        self.error_code = "JOB_NOT_FOUND"
        self.job_id = job_id


class TrainingDataError(TrainingError):
    """Twin: invalid training data."""

    def __init__(self, message: str = "Invalid training data", **kwargs):
        super().__init__(message, **kwargs)
        self.error_code = "INVALID_TRAINING_DATA"


class ConnectionError(TrelvaneError):
    """Twin: connection failed."""

    def __init__(self, message: str = "Failed to connect to Trelvane API", **kwargs):
        super().__init__(message, error_code="CONNECTION_ERROR", **kwargs)


class TimeoutError(TrelvaneError):
    """Twin: request timed out."""

    def __init__(self, message: str = "Request timed out", **kwargs):
        super().__init__(message, error_code="TIMEOUT", **kwargs)


CLASS_NAMES = [
    "TrelvaneError",
    "AuthenticationError",
    "RateLimitError",
    "InvalidRequestError",
    "NotFoundError",
    "ServerError",
    "TrainingError",
    "TrainingJobNotFoundError",
    "TrainingDataError",
    "ConnectionError",
    "TimeoutError",
]


def normalise(text: str) -> str:
    """A text that names this module, as it reads for the native module."""
    return re.sub(rf"\b{re.escape(__name__)}\b", "trelvane_sdk.exceptions", text)
