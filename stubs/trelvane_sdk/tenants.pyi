from typing import Any, Dict, List, Optional

from .client import TrelvaneClient
from .models import Tenant

class TenantManager:
    _client: TrelvaneClient
    def __init__(self, client: TrelvaneClient): ...
    def list(
        self, limit: int = 100, offset: int = 0, is_active: Optional[bool] = None
    ) -> List[Tenant]: ...
    def get(self, tenant_id: str) -> Tenant: ...
    def create(
        self,
        name: str,
        slug: Optional[str] = None,
        plan: str = "free",
        metadata: Optional[Dict[str, Any]] = None,
    ) -> Tenant: ...
    def update(
        self,
        tenant_id: str,
        name: Optional[str] = None,
        plan: Optional[str] = None,
        is_active: Optional[bool] = None,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> Tenant: ...
    def delete(self, tenant_id: str) -> bool: ...
    def get_usage(self, tenant_id: str) -> Dict[str, Any]: ...
    def regenerate_api_key(self, tenant_id: str) -> Dict[str, str]: ...
