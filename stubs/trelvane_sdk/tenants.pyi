"""Tenant (organization) management."""

from typing import Any, Dict, List, Optional

from .client import _Requester
from .models import Tenant

class TenantManager:
    """Tenant management: client.tenants."""
    _client: _Requester
    def __init__(self, client: _Requester):
        """Keep the client through which every request of this namespace is sent."""
    def list(
        self, limit: int = 100, offset: int = 0, is_active: Optional[bool] = None
    ) -> List[Tenant]:
        """List tenants.

        Args:
            limit: Maximum number of tenants to return.
            offset: Number of tenants to skip.
            is_active: Only active (True) or inactive (False) tenants.

        Returns:
            A list of Tenant records.
        """
    def get(self, tenant_id: str) -> Tenant:
        """Get one tenant.

        Raises:
            NotFoundError: No tenant has this ID.
        """
    def create(
        self,
        name: str,
        slug: Optional[str] = None,
        plan: str = "free",
        metadata: Optional[Dict[str, Any]] = None,
    ) -> Tenant:
        """Create a tenant.

        Args:
            name: Display name, 1 to 255 characters.
            slug: URL-safe identifier; the service chooses one when it is not given.
            plan: Subscription plan.
            metadata: Further data to keep with the tenant.

        Returns:
            The created Tenant.
        """
    def update(
        self,
        tenant_id: str,
        name: Optional[str] = None,
        plan: Optional[str] = None,
        is_active: Optional[bool] = None,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> Tenant:
        """Update a tenant; only the fields given (not None) change.

        Returns:
            The updated Tenant.
        """
    def delete(self, tenant_id: str) -> bool:
        """Delete a tenant.

        Returns:
            True once the service has accepted the deletion.
        """
    def get_usage(self, tenant_id: str) -> Dict[str, Any]:
        """Get a tenant's usage statistics, as the service reports them."""
    def regenerate_api_key(self, tenant_id: str) -> Dict[str, str]:
        """Replace a tenant's API key by a new one.

        Returns:
            The service's answer, which holds the new key.
        """
