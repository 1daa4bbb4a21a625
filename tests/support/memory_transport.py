"""A `requests` transport adapter that answers from memory: no sockets, so that
fuzzers, soaks and benchmarks measure the library rather than the network.

    adapter = MemoryAdapter(lambda request: (200, {"Content-Type": "application/json"}, b"{}"))
    client._session.mount("https://", adapter)
"""

from __future__ import annotations

import io
from typing import Callable, Dict, Iterable, List, Tuple, Union

import requests
import urllib3
from requests.adapters import HTTPAdapter

Body = Union[bytes, Iterable[bytes]]
Answer = Tuple[int, Dict[str, str], Body]


class _ChunkReader(io.RawIOBase):
    """A readable stream over an iterable of byte pieces, read on demand."""

    def __init__(self, pieces: Iterable[bytes]) -> None:
        self._pieces = iter(pieces)
        self._pending = b""

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        while not self._pending:
            try:
                self._pending = next(self._pieces)
            except StopIteration:
                return 0
        size = min(len(buffer), len(self._pending))
        buffer[:size] = self._pending[:size]
        self._pending = self._pending[size:]
        return size


class MemoryAdapter(HTTPAdapter):
    """Answers every request with `answer(prepared_request)`: (status, headers, body),
    as the network would: a urllib3 response over the body, turned into a `requests`
    response by the adapter's own code.

    A body given as an iterable of byte pieces is read piece by piece, as a
    network stream would be. `requests_seen` keeps the prepared requests.
    """

    def __init__(self, answer: Callable[[requests.PreparedRequest], Answer],
                 keep: bool = False) -> None:
        super().__init__()
        self._answer = answer
        self._keep = keep
        self.requests_seen: List[requests.PreparedRequest] = []

    def send(self, request, stream=False, timeout=None, verify=True, cert=None, proxies=None):
        if self._keep:
            self.requests_seen.append(request)
        if request.body is not None and hasattr(request.body, "read"):
            request.body.read()
        status, headers, body = self._answer(request)
        stream = io.BytesIO(body) if isinstance(body, (bytes, bytearray)) else \
            io.BufferedReader(_ChunkReader(body))
        raw = urllib3.HTTPResponse(
            body=stream, headers=headers, status=status,
            reason="OK" if status < 400 else "Error", preload_content=False,
            decode_content=True, request_method=request.method, request_url=request.url)
        return self.build_response(request, raw)


def memory_session(answer: Callable[[requests.PreparedRequest], Answer],
                   keep: bool = False) -> Tuple[requests.Session, MemoryAdapter]:
    """A session whose every request is answered by `answer`."""
    session = requests.Session()
    adapter = MemoryAdapter(answer, keep=keep)
    session.mount("http://", adapter)
    session.mount("https://", adapter)
    return session, adapter
