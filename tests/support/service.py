"""A stand-in of the Trelvane service on 127.0.0.1, built on the standard
library's threaded ``http.server`` so that tests and examples need nothing
else installed.

One ``StandIn`` serves both base URLs (the main API and the chat endpoint).
It records every request it receives, answers from routes that the route
modules of this package install (chat, tenants, feedback, training), and
lets a test script one-off answers in front of them::

    with StandIn() as service:
        service.answer("GET", "/v1/models", Response.json({"data": []}))
        client = TrelvaneClient(api_key="k", api_url=service.url, proxy_url=service.url)
        client.list_models()
        assert service.requests[-1].path == "/v1/models"
"""

from __future__ import annotations

import importlib
import json
import re
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union
from urllib.parse import parse_qsl, unquote

# One raw path segment in a route pattern.
SEGMENT = r"[^/]+"

# Modules of this package whose ``install(service)`` adds routes.
ROUTE_MODULES = (
    "model_routes", "chat_routes", "tenant_routes", "feedback_routes", "training_routes",
)


@dataclass
class Request:
    """One request as the server received it."""

    method: str
    path: str  # as sent, still percent-encoded, without the query
    query_string: str
    headers: Dict[str, str]  # keys in lower case
    body: bytes

    @property
    def query(self) -> List[Tuple[str, str]]:
        return parse_qsl(self.query_string, keep_blank_values=True)

    @property
    def segments(self) -> List[str]:
        """The decoded path segments after the leading "/"."""
        return [unquote(part) for part in self.path.split("/")[1:]]

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))

    def header(self, name: str) -> Optional[str]:
        return self.headers.get(name.lower())


@dataclass
class Response:
    """An answer: a whole body, or a chunked body sent piece by piece.

    ``chunks`` holds bytes to send and numbers of seconds to pause between
    them.  ``raw`` takes over the connection entirely: it is called with the
    request handler and writes (or does not write) whatever it likes; the
    connection is closed afterwards.
    """

    status: int = 200
    body: bytes = b""
    headers: Dict[str, str] = field(default_factory=dict)
    chunks: Optional[Iterable[Union[bytes, float]]] = None
    raw: Optional[Callable[[BaseHTTPRequestHandler], None]] = None

    @classmethod
    def json(cls, value: Any, status: int = 200, headers: Optional[Dict[str, str]] = None):
        merged = {"Content-Type": "application/json"}
        merged.update(headers or {})
        return cls(status, json.dumps(value).encode("utf-8"), merged)

    @classmethod
    def text(cls, text: str, status: int = 200, content_type: str = "text/plain"):
        return cls(status, text.encode("utf-8"), {"Content-Type": content_type})


Handler = Callable[[Request, "StandIn", "re.Match[str]"], Response]


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as separate writes; without TCP_NODELAY the body
    # waits for the client's delayed ACK (about 40 ms per keep-alive request).
    disable_nagle_algorithm = True
    server: "_Server"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base's name
        pass

    def setup(self) -> None:
        # A TLS handshake runs here, on the connection's own thread, so that a
        # client that refuses the certificate cannot stall the accepting loop.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self) -> None:
        path, _, query = self.path.partition("?")
        request = Request(
            method=self.command,
            path=path,
            query_string=query,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=self._read_body(),
        )
        service = self.server.service
        service._record(request)
        response = service._dispatch(request)
        if response.raw is not None:
            self.close_connection = True
            response.raw(self)
            return
        self.send_response(response.status)
        for name, value in response.headers.items():
            self.send_header(name, value)
        if response.chunks is not None:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for piece in response.chunks:
                if isinstance(piece, (int, float)):
                    time.sleep(piece)
                    continue
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        body = response.body if response.status not in (204, 304) else b""
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = _handle


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    service: "StandIn"

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that goes away mid-answer is part of the tests, not an error.
        pass


class StandIn:
    """The stand-in service. Use it as a context manager, or start()/stop().

    With `tls` (a server-side ``ssl.SSLContext`` holding a certificate) it
    serves HTTPS instead of HTTP.
    """

    def __init__(self, route_modules: Iterable[str] = ROUTE_MODULES,
                 tls: Optional[ssl.SSLContext] = None) -> None:
        self._server = _Server(("127.0.0.1", 0), _RequestHandler)
        self._server.service = self
        self._scheme = "https" if tls is not None else "http"
        if tls is not None:
            self._server.socket = tls.wrap_socket(
                self._server.socket, server_side=True, do_handshake_on_connect=False
            )
        self._thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._scripted: List[Tuple[str, "re.Pattern[str]", Union[Response, Handler]]] = []
        self._routes: List[Tuple[str, "re.Pattern[str]", Handler]] = []
        self.requests: List[Request] = []
        self.state: Dict[str, Any] = {}
        for name in route_modules:
            module = importlib.import_module(f"{__package__}.{name}") if __package__ else None
            if module is None:
                module = importlib.import_module(name)
            module.install(self)

    # -- lifecycle ---------------------------------------------------------
    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"{self._scheme}://{host}:{port}"

    def start(self) -> "StandIn":
        # A short poll interval keeps stop() (and so every test's teardown) quick.
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        if self._thread is not None:
            self._thread.join()

    def __enter__(self) -> "StandIn":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    # -- routes ----------------------------------------------------------------
    def route(self, method: str, pattern: str) -> Callable[[Handler], Handler]:
        """Register a persistent route; `pattern` is matched against the whole raw path."""

        def register(handler: Handler) -> Handler:
            self._routes.append((method, re.compile(pattern), handler))
            return handler

        return register

    def scoped_route(self, method: str, rest: str) -> Callable[[Handler], Handler]:
        """Register a route under "/api/v1" + `rest` and under its tenant-scoped form
        "/api/v1/tenants/{tenant_id}" + `rest`."""

        def register(handler: Handler) -> Handler:
            for prefix in ("/api/v1", f"/api/v1/tenants/{SEGMENT}"):
                self.route(method, prefix + rest)(handler)
            return handler

        return register

    def answer(self, method: str, path: str, response: Union[Response, Handler],
               times: int = 1) -> None:
        """Answer the next `times` requests for exactly this raw path with `response`
        (a Response, or a handler called like a route's)."""
        with self._lock:
            for _ in range(times):
                self._scripted.append((method, re.compile(re.escape(path)), response))

    def answer_any(self, response: Union[Response, Handler], times: int = 1) -> None:
        """Answer the next `times` requests, whatever their path."""
        with self._lock:
            for _ in range(times):
                self._scripted.append(("*", re.compile(".*"), response))

    def _record(self, request: Request) -> None:
        with self._lock:
            self.requests.append(request)

    def _dispatch(self, request: Request) -> Response:
        with self._lock:
            response = None
            for index, (method, pattern, scripted) in enumerate(self._scripted):
                match = pattern.fullmatch(request.path)
                if method in ("*", request.method) and match:
                    response = scripted
                    del self._scripted[index]
                    break
        if response is not None:
            return response if isinstance(response, Response) else response(request, self, match)
        for method, pattern, handler in self._routes:
            match = pattern.fullmatch(request.path)
            if method == request.method and match:
                return handler(request, self, match)
        return Response.json({"detail": "Not found"}, status=404)

    @property
    def last(self) -> Request:
        """The latest request received."""
        with self._lock:
            return self.requests[-1]


class SilentServer:
    """A socket that accepts connections and never answers; counts the connections."""

    def __init__(self) -> None:
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(64)
        self._accepted: List[socket.socket] = []
        self._closing = False
        self._thread = threading.Thread(target=self._accept, daemon=True)

    @property
    def url(self) -> str:
        host, port = self._socket.getsockname()
        return f"http://{host}:{port}"

    @property
    def connections(self) -> int:
        return len(self._accepted)

    def _accept(self) -> None:
        # Closing a listening socket does not wake a blocked accept(), so the
        # loop polls and looks at the closing flag between waits.
        self._socket.settimeout(0.02)
        while not self._closing:
            try:
                conn, _ = self._socket.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            self._accepted.append(conn)

    def __enter__(self) -> "SilentServer":
        self._thread.start()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self._closing = True
        self._thread.join(timeout=5)
        self._socket.close()
        for conn in self._accepted:
            conn.close()


def closed_port_url() -> str:
    """The URL of a local port on which nothing listens (a refused connection)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        host, port = probe.getsockname()
    return f"http://{host}:{port}"
