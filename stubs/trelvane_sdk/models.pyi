"""Data models for the Trelvane API's requests and responses."""

# The records of the API, with the fields, types and defaults they have at
# run time. The checkers read a default only from Field's keywords `default`
# and `default_factory`, never from its first positional argument: so a
# default is written by keyword here, and the required marker "..." (which
# the checkers ignore, leaving the field required) stays as at run time.
from datetime import datetime
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field

class ChatMessage(BaseModel):
    """A single chat message."""
    role: str = Field(..., description="Role: 'system', 'user', or 'assistant'")
    content: str = Field(..., description="Message content")
    name: Optional[str] = Field(default=None, description="Optional name for the message author")

class ChatCompletionChoice(BaseModel):
    """A single completion choice."""
    index: int
    message: ChatMessage
    finish_reason: Optional[str] = None

class ChatCompletionUsage(BaseModel):
    """Token usage statistics."""
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int

class ChatCompletion(BaseModel):
    """Chat completion response."""
    id: str
    object: str = "chat.completion"
    created: int
    model: str
    choices: List[ChatCompletionChoice]
    usage: Optional[ChatCompletionUsage] = None
    rerank_tier: Optional[str] = None
    quantum_enhanced: bool = False

class ChatCompletionChunk(BaseModel):
    """Streaming chat completion chunk."""
    id: str
    object: str = "chat.completion.chunk"
    created: int
    model: str
    choices: List[Dict[str, Any]]

class Tenant(BaseModel):
    """Tenant (organization) information."""
    id: str
    name: str
    slug: str
    plan: str = "free"
    is_active: bool = True
    created_at: datetime
    updated_at: Optional[datetime] = None
    monthly_tokens_limit: Optional[int] = None
    monthly_tokens_used: int = 0
    monthly_requests_limit: Optional[int] = None
    monthly_requests_used: int = 0
    features: List[str] = []
    metadata: Dict[str, Any] = {}

class TenantCreate(BaseModel):
    """Request to create a tenant."""
    name: str = Field(..., min_length=1, max_length=255)
    slug: Optional[str] = None
    plan: str = "free"
    metadata: Dict[str, Any] = {}

class TenantUpdate(BaseModel):
    """Request to update a tenant."""
    name: Optional[str] = None
    plan: Optional[str] = None
    is_active: Optional[bool] = None
    metadata: Optional[Dict[str, Any]] = None

class Feedback(BaseModel):
    """User feedback on a response."""
    id: str
    tenant_id: str
    request_id: str
    rating: int = Field(..., ge=-1, le=1, description="-1=bad, 0=neutral, 1=good")
    comment: Optional[str] = None
    tags: List[str] = []
    created_at: datetime
    prompt: Optional[str] = None
    response: Optional[str] = None
    model: Optional[str] = None

class FeedbackCreate(BaseModel):
    """Request to create feedback."""
    request_id: str = Field(..., description="The request ID to provide feedback for")
    rating: int = Field(..., ge=-1, le=1, description="-1=bad, 0=neutral, 1=good")
    comment: Optional[str] = None
    tags: List[str] = []
    prompt: Optional[str] = None
    response: Optional[str] = None

class FeedbackStats(BaseModel):
    """Feedback statistics."""
    total_count: int
    positive_count: int
    negative_count: int
    neutral_count: int
    positive_rate: float
    tags_distribution: Dict[str, int] = {}

class TrainingJob(BaseModel):
    """Training job information."""
    id: str
    tenant_id: str
    status: str = Field(
        ..., description="Status: 'pending', 'running', 'completed', 'failed', 'cancelled'"
    )
    training_type: str = Field(..., description="Type: 'sft', 'dpo', 'lora'")
    base_model: str
    config: Dict[str, Any] = {}
    progress: float = 0.0
    current_step: int = 0
    total_steps: int = 0
    current_epoch: int = 0
    total_epochs: int = 0
    metrics: Dict[str, Any] = {}
    created_at: datetime
    started_at: Optional[datetime] = None
    completed_at: Optional[datetime] = None
    output_model_id: Optional[str] = None
    error_message: Optional[str] = None

class TrainingJobCreate(BaseModel):
    """Request to create a training job."""
    training_type: str = Field(..., description="Training type: 'sft', 'dpo', or 'lora'")
    base_model: str = Field(
        default="meta-llama/Llama-3.1-8B-Instruct", description="Base model to fine-tune"
    )
    dataset_id: Optional[str] = Field(
        default=None, description="Dataset ID to use (or auto-collect from feedback)"
    )
    config: Dict[str, Any] = Field(
        default_factory=dict, description="Training configuration overrides"
    )
    num_gpus: int = Field(default=8, ge=1, le=64)
    priority: str = Field(default="normal", description="Priority: 'low', 'normal', 'high'")

class TrainingJobCancel(BaseModel):
    """Request to cancel a training job."""
    reason: Optional[str] = None

class Dataset(BaseModel):
    """Training dataset."""
    id: str
    tenant_id: str
    name: str
    description: Optional[str] = None
    num_examples: int = 0
    size_bytes: int = 0
    dataset_type: str = Field(..., description="Type: 'sft', 'dpo', 'preference'")
    status: str = "ready"
    created_at: datetime
    updated_at: Optional[datetime] = None

class DatasetCreate(BaseModel):
    """Request to create a dataset."""
    name: str = Field(..., min_length=1, max_length=255)
    description: Optional[str] = None
    dataset_type: str = Field(default="sft", description="Type: 'sft', 'dpo', 'preference'")

class ModelInfo(BaseModel):
    """Available model information."""
    id: str
    name: str
    description: Optional[str] = None
    context_length: int = 4096
    supports_streaming: bool = True
    supports_functions: bool = False
    supports_vision: bool = False
    input_cost_per_1k: float = 0.0
    output_cost_per_1k: float = 0.0
    is_custom: bool = False
    base_model: Optional[str] = None

class RerankTier(BaseModel):
    """Reranking tier information."""
    name: str
    description: str
    latency_ms: int
    quality_score: float

class RerankResult(BaseModel):
    """Reranking result metadata."""
    tier_used: str
    candidates_evaluated: int
    best_index: int
    scores: List[float] = []
    latency_ms: float
    quantum_enhanced: bool = False
