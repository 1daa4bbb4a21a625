from typing import Any, Dict, List, Optional

from .client import TrelvaneClient
from .models import Dataset, TrainingJob

class TrainingManager:
    _client: TrelvaneClient
    def __init__(self, client: TrelvaneClient): ...
    def create(
        self,
        training_type: str,
        base_model: str = "meta-llama/Llama-3.1-8B-Instruct",
        dataset_id: Optional[str] = None,
        config: Optional[Dict[str, Any]] = None,
        num_gpus: int = 8,
        priority: str = "normal",
        tenant_id: Optional[str] = None,
    ) -> TrainingJob: ...
    def get(self, job_id: str, tenant_id: Optional[str] = None) -> TrainingJob: ...
    def list(
        self,
        tenant_id: Optional[str] = None,
        status: Optional[str] = None,
        training_type: Optional[str] = None,
        limit: int = 100,
        offset: int = 0,
    ) -> List[TrainingJob]: ...
    def cancel(
        self, job_id: str, reason: Optional[str] = None, tenant_id: Optional[str] = None
    ) -> TrainingJob: ...
    def get_logs(self, job_id: str, tenant_id: Optional[str] = None, tail: int = 100) -> str: ...
    def get_metrics(self, job_id: str, tenant_id: Optional[str] = None) -> Dict[str, Any]: ...
    def create_dataset(
        self,
        name: str,
        description: Optional[str] = None,
        dataset_type: str = "sft",
        tenant_id: Optional[str] = None,
    ) -> Dataset: ...
    def list_datasets(
        self,
        tenant_id: Optional[str] = None,
        dataset_type: Optional[str] = None,
        limit: int = 100,
        offset: int = 0,
    ) -> List[Dataset]: ...
    def get_dataset(self, dataset_id: str, tenant_id: Optional[str] = None) -> Dataset: ...
    def delete_dataset(self, dataset_id: str, tenant_id: Optional[str] = None) -> bool: ...
    def upload_dataset(
        self, dataset_id: str, file_path: str, tenant_id: Optional[str] = None
    ) -> Dataset: ...
    def generate_from_feedback(
        self,
        dataset_name: str,
        tenant_id: Optional[str] = None,
        min_rating: int = 1,
        dataset_type: str = "sft",
    ) -> Dataset: ...
