"""Collection and export of user feedback."""

from datetime import datetime
from typing import List, Optional

from .client import _Requester
from .models import Feedback, FeedbackStats

class FeedbackManager:
    """Feedback collection: client.feedback."""
    _client: _Requester
    def __init__(self, client: _Requester):
        """Keep the client through which every request of this namespace is sent."""
    def create(
        self,
        request_id: str,
        rating: int,
        comment: Optional[str] = None,
        tags: Optional[List[str]] = None,
        prompt: Optional[str] = None,
        response: Optional[str] = None,
        tenant_id: Optional[str] = None,
    ) -> Feedback:
        """Submit feedback on the answer to one request.

        Args:
            request_id: ID of the request whose answer is rated.
            rating: -1 (bad), 0 (neutral) or 1 (good).
            comment: Free-text comment.
            tags: Tags for filtering and statistics.
            prompt: The prompt text, when it is to be kept with the feedback.
            response: The answer text, when it is to be kept with the feedback.
            tenant_id: Tenant under which the feedback is filed.

        Returns:
            The stored Feedback.

        Raises:
            InvalidRequestError: The rating is not -1, 0 or 1.
        """
    def list(
        self,
        tenant_id: Optional[str] = None,
        limit: int = 100,
        offset: int = 0,
        rating: Optional[int] = None,
        start_date: Optional[datetime] = None,
        end_date: Optional[datetime] = None,
        tags: Optional[List[str]] = None,
    ) -> List[Feedback]:
        """List feedback, newest first, filtered by rating, time span and tags.

        Returns:
            A list of Feedback records.
        """
    def get(self, feedback_id: str, tenant_id: Optional[str] = None) -> Feedback:
        """Get one feedback entry."""
    def delete(self, feedback_id: str, tenant_id: Optional[str] = None) -> bool:
        """Delete one feedback entry.

        Returns:
            True once the service has accepted the deletion.
        """
    def stats(
        self,
        tenant_id: Optional[str] = None,
        start_date: Optional[datetime] = None,
        end_date: Optional[datetime] = None,
    ) -> FeedbackStats:
        """Get statistics over the feedback, optionally within a time span."""
    def export(
        self, tenant_id: Optional[str] = None, format: str = "jsonl", rating: Optional[int] = None
    ) -> str:
        """Export feedback as text.

        Args:
            tenant_id: Tenant whose feedback is exported.
            format: "jsonl" (JSON lines) or "csv".
            rating: Only feedback with this rating.

        Returns:
            The exported text, as the service sent it.
        """
