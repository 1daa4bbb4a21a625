"""Fine-tuning jobs and their training datasets."""

import os
from typing import Any, Dict, List, Optional, Union

from .client import _Requester
from .models import Dataset, TrainingJob

class TrainingManager:
    """Training jobs and datasets: client.training."""
    _client: _Requester
    def __init__(self, client: _Requester):
        """Keep the client through which every request of this namespace is sent."""
    def create(
        self,
        training_type: str,
        base_model: str = "meta-llama/Llama-3.1-8B-Instruct",
        dataset_id: Optional[str] = None,
        config: Optional[Dict[str, Any]] = None,
        num_gpus: int = 8,
        priority: str = "normal",
        tenant_id: Optional[str] = None,
    ) -> TrainingJob:
        """Start a fine-tuning job.

        Args:
            training_type: "sft", "dpo" or "lora".
            base_model: The model to fine-tune.
            dataset_id: The dataset to learn from; without one the service collects
                training data from feedback.
            config: Training configuration overrides.
            num_gpus: Number of GPUs, 1 to 64.
            priority: "low", "normal" or "high".
            tenant_id: Tenant that owns the job.

        Returns:
            The created TrainingJob.

        Raises:
            TrainingError: The training type is not one of the three.
        """
    def get(self, job_id: str, tenant_id: Optional[str] = None) -> TrainingJob:
        """Get one training job."""
    def list(
        self,
        tenant_id: Optional[str] = None,
        status: Optional[str] = None,
        training_type: Optional[str] = None,
        limit: int = 100,
        offset: int = 0,
    ) -> List[TrainingJob]:
        """List training jobs, optionally by status ("pending", "running", "completed",
        "failed", "cancelled") and training type.
        """
    def cancel(
        self, job_id: str, reason: Optional[str] = None, tenant_id: Optional[str] = None
    ) -> TrainingJob:
        """Cancel a training job.

        Returns:
            The job as the service reports it afterwards.
        """
    def get_logs(self, job_id: str, tenant_id: Optional[str] = None, tail: int = 100) -> str:
        """Get the last `tail` lines of a job's log."""
    def get_metrics(self, job_id: str, tenant_id: Optional[str] = None) -> Dict[str, Any]:
        """Get a job's training metrics, as the service reports them."""
    def create_dataset(
        self,
        name: str,
        description: Optional[str] = None,
        dataset_type: str = "sft",
        tenant_id: Optional[str] = None,
    ) -> Dataset:
        """Create an empty training dataset.

        Args:
            name: Name, 1 to 255 characters.
            description: What the dataset holds.
            dataset_type: "sft", "dpo" or "preference".
            tenant_id: Tenant that owns the dataset.
        """
    def list_datasets(
        self,
        tenant_id: Optional[str] = None,
        dataset_type: Optional[str] = None,
        limit: int = 100,
        offset: int = 0,
    ) -> List[Dataset]:
        """List training datasets, optionally of one type."""
    def get_dataset(self, dataset_id: str, tenant_id: Optional[str] = None) -> Dataset:
        """Get one training dataset."""
    def delete_dataset(self, dataset_id: str, tenant_id: Optional[str] = None) -> bool:
        """Delete a training dataset.

        Returns:
            True once the service has accepted the deletion.
        """
    def upload_dataset(
        self,
        dataset_id: str,
        file_path: Union[int, str, bytes, os.PathLike[str], os.PathLike[bytes]],
        tenant_id: Optional[str] = None,
    ) -> Dataset:
        """Upload a file of training examples (JSON lines) into a dataset.

        Args:
            dataset_id: The dataset that receives the examples.
            file_path: Path of the local file to send.
            tenant_id: Tenant that owns the dataset.

        Returns:
            The Dataset as the service reports it afterwards.
        """
    def generate_from_feedback(
        self,
        dataset_name: str,
        tenant_id: Optional[str] = None,
        min_rating: int = 1,
        dataset_type: str = "sft",
    ) -> Dataset:
        """Build a dataset from collected feedback.

        Args:
            dataset_name: Name of the new dataset.
            tenant_id: Tenant whose feedback is used.
            min_rating: Lowest rating of the feedback taken.
            dataset_type: "sft" or "dpo".
        """
