"""The model catalogue of the stand-in service: GET /v1/models.

``service.state["models"]`` holds the catalogue as the service answers it;
tests may replace it.
"""

from __future__ import annotations

import copy
from typing import Any

from .service import Response

CATALOGUE = [
    {"id": "trelvane-1", "name": "Trelvane One", "description": "General chat model",
     "context_length": 32768, "supports_streaming": True, "supports_functions": True,
     "input_cost_per_1k": 0.5, "output_cost_per_1k": 1.5},
    {"id": "trelvane-1-mini", "name": "Trelvane One Mini", "context_length": 8192,
     "input_cost_per_1k": 0.1, "output_cost_per_1k": 0.3},
    {"id": "acme-support-ft", "name": "Acme support (fine-tuned)", "is_custom": True,
     "base_model": "meta-llama/Llama-3.1-8B-Instruct"},
]


def install(service: Any) -> None:
    service.state["models"] = copy.deepcopy(CATALOGUE)

    @service.route("GET", "/v1/models")
    def list_models(request, service, match):
        return Response.json({"object": "list", "data": service.state["models"]})
