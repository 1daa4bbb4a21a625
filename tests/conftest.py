import pytest

from tests.support import loopback
from tests.support.service import StandIn

# Nothing the suite does, nor any process it starts, reaches beyond loopback: the guard
# refuses it, and the test during which it happened fails, even when the refusal itself
# was swallowed (by the library, a test, or a child process that went on).
loopback.install()
_SESSION_START = loopback.mark()


@pytest.fixture(autouse=True)
def _loopback_only():
    start = loopback.mark()
    yield
    found = loopback.refusals(start)
    if found:
        pytest.fail(loopback.describe(found), pytrace=False)


def pytest_sessionfinish(session, exitstatus):
    """A refusal outside any test (a fixture of a wider scope, a straggling child) fails
    the run too."""
    found = loopback.refusals(_SESSION_START)
    if found:
        print("\n" + loopback.describe(found))
        if session.exitstatus == 0:
            session.exitstatus = 1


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
