from typing import Any, Dict, Optional

class TrelvaneError(Exception):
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
    ): ...
    def __str__(self) -> str: ...

class AuthenticationError(TrelvaneError):
    def __init__(self, message: str = "Authentication failed", **kwargs): ...

class RateLimitError(TrelvaneError):
    retry_after: Optional[int]
    def __init__(
        self, message: str = "Rate limit exceeded", retry_after: Optional[int] = None, **kwargs
    ): ...

class InvalidRequestError(TrelvaneError):
    def __init__(self, message: str = "Invalid request", **kwargs): ...

class NotFoundError(TrelvaneError):
    def __init__(self, message: str = "Resource not found", **kwargs): ...

class ServerError(TrelvaneError):
    def __init__(self, message: str = "Server error", **kwargs): ...

class TrainingError(TrelvaneError):
    def __init__(self, message: str = "Training error", **kwargs): ...

class TrainingJobNotFoundError(TrainingError):
    job_id: str
    def __init__(self, job_id: str, **kwargs): ...

class TrainingDataError(TrainingError):
    def __init__(self, message: str = "Invalid training data", **kwargs): ...

class ConnectionError(TrelvaneError):
    def __init__(self, message: str = "Failed to connect to Trelvane API", **kwargs): ...

class TimeoutError(TrelvaneError):
    def __init__(self, message: str = "Request timed out", **kwargs): ...
