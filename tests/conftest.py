import pytest

from tests.support.service import StandIn


@pytest.fixture(autouse=True)
def _clean_environment(monkeypatch):
    """No test sees the developer's own configuration."""
    for name in ("TRELVANE_API_KEY", "TRELVANE_API_URL", "TRELVANE_PROXY_URL"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def service():
    """A fresh stand-in service on 127.0.0.1."""
    with StandIn() as running:
        yield running


@pytest.fixture
def client(service):
    """A client pointed at the stand-in service for both base URLs."""
    from trelvane_sdk import TrelvaneClient

    instance = TrelvaneClient(
        api_key="test-key", api_url=service.url, proxy_url=service.url, timeout=10
    )
    yield instance
    instance.close()
