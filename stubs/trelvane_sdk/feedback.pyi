from datetime import datetime
from typing import List, Optional

from .client import TrelvaneClient
from .models import Feedback, FeedbackStats

class FeedbackManager:
    _client: TrelvaneClient
    def __init__(self, client: TrelvaneClient): ...
    def create(
        self,
        request_id: str,
        rating: int,
        comment: Optional[str] = None,
        tags: Optional[List[str]] = None,
        prompt: Optional[str] = None,
        response: Optional[str] = None,
        tenant_id: Optional[str] = None,
    ) -> Feedback: ...
    def list(
        self,
        tenant_id: Optional[str] = None,
        limit: int = 100,
        offset: int = 0,
        rating: Optional[int] = None,
        start_date: Optional[datetime] = None,
        end_date: Optional[datetime] = None,
        tags: Optional[List[str]] = None,
    ) -> List[Feedback]: ...
    def get(self, feedback_id: str, tenant_id: Optional[str] = None) -> Feedback: ...
    def delete(self, feedback_id: str, tenant_id: Optional[str] = None) -> bool: ...
    def stats(
        self,
        tenant_id: Optional[str] = None,
        start_date: Optional[datetime] = None,
        end_date: Optional[datetime] = None,
    ) -> FeedbackStats: ...
    def export(
        self, tenant_id: Optional[str] = None, format: str = "jsonl", rating: Optional[int] = None
    ) -> str: ...
