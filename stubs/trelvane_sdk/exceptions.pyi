"""Exception classes of the Trelvane SDK."""

from typing import Any, Dict, Optional

class TrelvaneError(Exception):
    """Base exception for all Trelvane SDK errors."""
    message: str
    http_status: Optional[int]
    error_code: Optional[str]
    details: Dict[str, Any]
    def __init__(
        self,
        message: str,
        http_status: Optional[int] = None,
        error_code: Optional[str] = None,
        details: Optional[Dict[str, Any]] = None,
    ):
        """Initialise the error with its message, HTTP status, error code and details."""
    def __str__(self) -> str:
        """The message, then "[code]" when a code is set, then "(HTTP status)" when a status is set."""

class AuthenticationError(TrelvaneError):
    """Raised when authentication fails (HTTP 401): the API key is missing, invalid or expired."""
    def __init__(self, message: str = "Authentication failed", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class RateLimitError(TrelvaneError):
    """Raised when the rate limit is exceeded (HTTP 429).

    `retry_after` holds the number of seconds to wait before retrying, or None when the
    service did not say.
    """
    retry_after: Optional[int]
    def __init__(
        self,
        message: str = "Rate limit exceeded",
        retry_after: Optional[int] = None,
        **kwargs: Any,
    ):
        """Initialise the error; further keywords go on to the parent class."""

class InvalidRequestError(TrelvaneError):
    """Raised when the service refuses a request as invalid (HTTP 400), or when the SDK
    refuses an argument before anything is sent.
    """
    def __init__(self, message: str = "Invalid request", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class NotFoundError(TrelvaneError):
    """Raised when a requested resource does not exist (HTTP 404)."""
    def __init__(self, message: str = "Resource not found", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class ServerError(TrelvaneError):
    """Raised when the service answers with a server error (HTTP 500 or above)."""
    def __init__(self, message: str = "Server error", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class TrainingError(TrelvaneError):
    """Raised when a training operation fails, or when the SDK refuses a training argument."""
    def __init__(self, message: str = "Training error", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class TrainingJobNotFoundError(TrainingError):
    """Raised when a training job does not exist."""
    job_id: str
    def __init__(self, job_id: str, **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class TrainingDataError(TrainingError):
    """Raised when training data is invalid."""
    def __init__(self, message: str = "Invalid training data", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class ConnectionError(TrelvaneError):
    """Raised when the service cannot be reached (the connection failed)."""
    def __init__(self, message: str = "Failed to connect to Trelvane API", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""

class TimeoutError(TrelvaneError):
    """Raised when a request to the service times out."""
    def __init__(self, message: str = "Request timed out", **kwargs: Any):
        """Initialise the error; further keywords go on to the parent class."""
