"""A short walk through trelvane_sdk against the local stand-in service.

Run from the repository root after installing the package:

    pip install . && python examples/tour.py
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.support.service import Response, StandIn  # noqa: E402

import trelvane_sdk  # noqa: E402
from trelvane_sdk import TrelvaneClient, TrelvaneError  # noqa: E402


def main() -> int:
    with StandIn() as service:
        service.answer(
            "GET",
            "/v1/models",
            Response.json({"data": [{"id": "trelvane-1", "name": "Trelvane One",
                                     "context_length": 32768}]}),
        )
        print(f"trelvane_sdk {trelvane_sdk.__version__}: service stand-in at {service.url}")
        with TrelvaneClient(api_key="demo-key", api_url=service.url,
                            proxy_url=service.url) as client:
            for model in client.list_models():
                print(f"  model {model.id}: {model.name} ({model.context_length} tokens)")
            try:
                client._request(method="GET", path="/api/v1/nowhere")
            except TrelvaneError as error:
                print(f"  an error answer becomes an exception: {type(error).__name__}: {error}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
