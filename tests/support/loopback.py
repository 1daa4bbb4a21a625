"""Keeps the suite, the fuzzers and the benchmarks on loopback.

`install()` patches the socket layer so that a name lookup or a connection to anything but
loopback (127.0.0.0/8, ::1, "localhost") is refused with `RefusedOutsideLoopback` (an
OSError, so that requests and urllib3 treat it as the connection failure it stands for)
before anything leaves the machine. Every refusal is also recorded: in this process, and
as one JSON line in a log file whose path the environment variable TRELVANE_LOOPBACK_GUARD
holds. The library or a test may swallow the exception; the record stays, and whoever owns
the run (the suite's conftest, a fuzzer's or a benchmark's main) turns it into a failure.

Child processes inherit the guard: every process that `install()` ran in hands its
children (subprocess, multiprocessing, os.exec*, os.posix_spawn*) the log's path and puts
the `loopback_site` directory first on their PYTHONPATH, even when the caller gives an
environment of its own; the `sitecustomize` there installs the guard in any Python child
that finds TRELVANE_LOOPBACK_GUARD set. (A child run with -I, -E or -S does not read
PYTHONPATH and is not covered.)

Patched: socket.getaddrinfo, gethostbyname, gethostbyname_ex, gethostbyaddr, getnameinfo,
create_connection, and socket.socket's connect, connect_ex, sendto and sendmsg (which
ssl.SSLSocket, asyncio, http.client, urllib3 and requests all reach). Unix sockets and
socket pairs are not touched. The socket module is patched when it is first imported, so
that installing the guard does not change what a fresh interpreter imports.

Used from the suite as `tests.support.loopback`; from bench/ through `load()` in
bench/loopback_guard.py, which loads this very file, so that one process has one guard.
"""

from __future__ import annotations

import errno
import os
import sys

ENV = "TRELVANE_LOOPBACK_GUARD"
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loopback_site")

# One state per process, whichever copy of this file (the suite's, the bench's, the one
# sitecustomize loads) installed the guard.
_STATE_NAME = "_trelvane_loopback_state"
_state = sys.modules.get(_STATE_NAME)
if _state is None:
    _state = type(sys)(_STATE_NAME)
    _state.refused = []  # what this process refused, as dicts
    _state.installed = False
    _state.log = None
    _state.error = None
    sys.modules[_STATE_NAME] = _state


class RefusedOutsideLoopback(OSError):
    """A name lookup or a connection that would have left loopback."""


if _state.error is None:
    _state.error = RefusedOutsideLoopback
else:  # another copy installed first: raise its class, so that except clauses agree
    RefusedOutsideLoopback = _state.error  # noqa: F811


# ---- what is loopback ---------------------------------------------------------------------

_NAMES = {"localhost", "localhost.", "ip6-localhost", "ip6-loopback"}


def is_loopback_host(host, lookup: bool = True) -> bool:
    """Whether `host` (a name or an address literal) is loopback. For a lookup, no host at
    all (None, "": the address a listening socket binds to) is allowed too."""
    if host is None or host == "" or host == b"":
        return lookup
    if isinstance(host, (bytes, bytearray)):
        try:
            host = bytes(host).decode("ascii")
        except UnicodeDecodeError:
            return False
    if not isinstance(host, str):
        return False
    text = host.strip().lower()
    if text in _NAMES:
        return True
    import ipaddress

    try:
        address = ipaddress.ip_address(text.split("%", 1)[0].strip("[]"))
    except ValueError:
        return False
    if address.is_loopback:
        return True
    mapped = getattr(address, "ipv4_mapped", None)
    return mapped is not None and mapped.is_loopback


def _inet(family) -> bool:
    import socket

    return family in (socket.AF_INET, getattr(socket, "AF_INET6", None))


# ---- refusing and recording -------------------------------------------------------------

def _where() -> str:
    """The innermost frames of the caller, past the guard and the socket layer."""
    import traceback

    frames = [frame for frame in traceback.extract_stack()[:-3]
              if not frame.filename.endswith(("loopback.py", "socket.py"))]
    return " <- ".join(f"{os.path.basename(f.filename)}:{f.lineno} {f.name}"
                       for f in reversed(frames[-12:]))


def _refuse(what: str, target) -> None:
    import json

    entry = {"pid": os.getpid(), "what": what, "target": repr(target)[:200],
             "where": _where(), "argv": " ".join(sys.argv)[:200]}
    _state.refused.append(entry)
    line = json.dumps(entry)
    if _state.log:
        try:
            fd = os.open(_state.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            try:
                os.write(fd, (line + "\n").encode("utf-8", "replace"))
            finally:
                os.close(fd)
        except OSError:
            pass
    try:
        os.write(2, f"loopback guard: refused {what} {target!r} (pid {os.getpid()}, "
                    f"{entry['where']})\n".encode("utf-8", "replace"))
    except OSError:
        pass
    raise _state.error(errno.EACCES, f"loopback guard: {what} {target!r} refused: nothing "
                                     f"but loopback may be reached here")


def _check_address(what: str, family, address) -> None:
    if not _inet(family) or not isinstance(address, tuple) or not address:
        return
    if not is_loopback_host(address[0], lookup=False):
        _refuse(what, address)


# ---- the patches --------------------------------------------------------------------------

def _mark(function):
    function._loopback_guard = True
    return function


def _patch_socket(socket) -> None:
    if getattr(socket.getaddrinfo, "_loopback_guard", False):
        return
    real_getaddrinfo = socket.getaddrinfo
    real_gethostbyname = socket.gethostbyname
    real_gethostbyname_ex = socket.gethostbyname_ex
    real_gethostbyaddr = socket.gethostbyaddr
    real_getnameinfo = socket.getnameinfo
    real_create_connection = socket.create_connection
    cls = socket.socket
    real_connect, real_connect_ex = cls.connect, cls.connect_ex
    real_sendto, real_sendmsg = cls.sendto, getattr(cls, "sendmsg", None)

    @_mark
    def getaddrinfo(host, port, *args, **kwargs):
        if not is_loopback_host(host):
            _refuse("name lookup", (host, port))
        return real_getaddrinfo(host, port, *args, **kwargs)

    def by_host(real):
        """`real` (a lookup of one host), refusing any host but loopback's."""
        @_mark
        def lookup(host):
            if not is_loopback_host(host, lookup=False):
                _refuse("name lookup", host)
            return real(host)

        lookup.__name__ = real.__name__
        return lookup

    gethostbyname = by_host(real_gethostbyname)
    gethostbyname_ex = by_host(real_gethostbyname_ex)
    gethostbyaddr = by_host(real_gethostbyaddr)

    @_mark
    def getnameinfo(sockaddr, flags):
        if isinstance(sockaddr, tuple) and sockaddr and not is_loopback_host(
                sockaddr[0], lookup=False):
            _refuse("name lookup", sockaddr)
        return real_getnameinfo(sockaddr, flags)

    @_mark
    def create_connection(address, *args, **kwargs):
        if isinstance(address, tuple) and address and not is_loopback_host(
                address[0], lookup=False):
            _refuse("connection", address)
        return real_create_connection(address, *args, **kwargs)

    @_mark
    def connect(self, address):
        _check_address("connection", self.family, address)
        return real_connect(self, address)

    @_mark
    def connect_ex(self, address):
        _check_address("connection", self.family, address)
        return real_connect_ex(self, address)

    @_mark
    def sendto(self, data, *rest):
        if rest:
            _check_address("datagram", self.family, rest[-1])
        return real_sendto(self, data, *rest)

    socket.getaddrinfo = getaddrinfo
    socket.gethostbyname = gethostbyname
    socket.gethostbyname_ex = gethostbyname_ex
    socket.gethostbyaddr = gethostbyaddr
    socket.getnameinfo = getnameinfo
    socket.create_connection = create_connection
    cls.connect, cls.connect_ex, cls.sendto = connect, connect_ex, sendto
    if real_sendmsg is not None:
        @_mark
        def sendmsg(self, buffers, *rest):
            if len(rest) >= 3:
                _check_address("datagram", self.family, rest[2])
            return real_sendmsg(self, buffers, *rest)

        cls.sendmsg = sendmsg


class _SocketHook:
    """A meta path entry that patches the socket module as soon as it is first imported."""

    def find_spec(self, name, path=None, target=None):
        if name != "socket":
            return None
        sys.meta_path.remove(self)
        spec = None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            spec = find(name, path, target) if find is not None else None
            if spec is not None:
                break
        if spec is None or spec.loader is None:
            return spec
        spec.loader = _PatchingLoader(spec.loader)
        return spec


class _PatchingLoader:
    """The socket module's own loader, which patches the module once it has run."""

    def __init__(self, loader):
        self._loader = loader

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        _patch_socket(module)

    def __getattr__(self, name):
        return getattr(self._loader, name)


def _child_env_list(env):
    """An environment for a child (a list of b"KEY=VALUE" or a mapping) that carries the
    guard: the log's path, and the directory of its sitecustomize first on PYTHONPATH."""
    if env is None or not _state.log:
        return env
    as_bytes = not isinstance(env, dict)
    pairs = []
    for entry in (env if as_bytes else env.items()):
        if as_bytes:
            raw = os.fsencode(entry)
            key, _, value = raw.partition(b"=")
            pairs.append((os.fsdecode(key), os.fsdecode(value)))
        else:
            pairs.append((os.fsdecode(entry[0]), os.fsdecode(entry[1])))
    found = dict(pairs)
    if not found.get(ENV):  # a caller that names a log of its own reads that one itself
        found[ENV] = _state.log
    found["PYTHONPATH"] = _with_site(found.get("PYTHONPATH"))
    if as_bytes:
        return [os.fsencode(key) + b"=" + os.fsencode(value) for key, value in found.items()]
    return found


def _with_site(path):
    parts = [part for part in (path or "").split(os.pathsep) if part]
    if SITE in parts:
        return path
    return os.pathsep.join([SITE] + parts)


def _patch_spawners() -> None:
    import _posixsubprocess

    if getattr(_posixsubprocess.fork_exec, "_loopback_guard", False):
        return
    real_fork_exec = _posixsubprocess.fork_exec

    @_mark
    def fork_exec(args, executable_list, close_fds, pass_fds, cwd, env, *rest, **kwargs):
        return real_fork_exec(args, executable_list, close_fds, pass_fds, cwd,
                              _child_env_list(env), *rest, **kwargs)

    _posixsubprocess.fork_exec = fork_exec
    subprocess = sys.modules.get("subprocess")
    if subprocess is not None and getattr(subprocess, "_fork_exec", None) is real_fork_exec:
        subprocess._fork_exec = fork_exec  # 3.11 on bind it when they are imported

    for name in ("execve", "posix_spawn", "posix_spawnp"):
        real = getattr(os, name, None)
        if real is None:
            continue

        def spawner(path, args, env, *rest, _real=real, **kwargs):
            # posix_spawn takes None for "this process's environment" (3.13's
            # subprocess passes it so)
            inherited = dict(os.environ if env is None else env)
            return _real(path, args, _child_env_list(inherited), *rest, **kwargs)

        setattr(os, name, _mark(spawner))


# ---- the public face ------------------------------------------------------------------------

def install(log: str | None = None) -> str:
    """Installs the guard in this process (once) and hands it on to its children; returns
    the path of the log of refusals (given, inherited, or a new temporary file)."""
    if _state.installed:
        return _state.log
    if log is None:
        log = os.environ.get(ENV) or None
    if log is None:
        import tempfile

        handle, log = tempfile.mkstemp(prefix="loopback-refusals-", suffix=".jsonl")
        os.close(handle)
    _state.log = log
    _state.installed = True
    os.environ[ENV] = log
    os.environ["PYTHONPATH"] = _with_site(os.environ.get("PYTHONPATH"))
    socket = sys.modules.get("socket")
    if socket is not None:
        _patch_socket(socket)
    else:
        sys.meta_path.insert(0, _SocketHook())
    _patch_spawners()
    return log


class use_log:
    """Within the block, refusals go to `path` rather than to the run's log (for a test of
    the guard itself, whose refusals are expected)."""

    def __init__(self, path: str):
        self.path = path

    def __enter__(self):
        self.saved = _state.log, list(_state.refused)
        _state.log = os.environ[ENV] = self.path
        return self

    def __exit__(self, *exc_info):
        _state.log, _state.refused[:] = self.saved
        os.environ[ENV] = _state.log


def installed() -> bool:
    return _state.installed and getattr(sys.modules.get("socket"), "getaddrinfo", None) is not \
        None and getattr(sys.modules["socket"].getaddrinfo, "_loopback_guard", False)


def mark() -> int:
    """Where the log stands now: refusals() since a mark are those made after it."""
    try:
        return os.path.getsize(_state.log) if _state.log else 0
    except OSError:
        return 0


def refusals(since: int = 0) -> list:
    """The refusals of this process and of its children (of every process that shares the
    log) recorded after `since`."""
    if not _state.log:
        return list(_state.refused)
    try:
        with open(_state.log, "rb") as handle:
            handle.seek(since)
            text = handle.read().decode("utf-8", "replace")
    except OSError:
        return list(_state.refused)
    import json

    found = []
    for line in text.splitlines():
        try:
            found.append(json.loads(line))
        except ValueError:
            found.append({"what": "unreadable record", "target": line[:200]})
    return found


def describe(found: list, most: int = 10) -> str:
    lines = [f"{len(found)} attempt(s) to leave loopback were refused:"]
    for entry in found[:most]:
        lines.append(f"  {entry.get('what')} {entry.get('target')} in pid {entry.get('pid')} "
                     f"({entry.get('argv', '')[:80]}): {entry.get('where', '')}")
    if len(found) > most:
        lines.append(f"  ... and {len(found) - most} more")
    return "\n".join(lines)


def checked_main(main) -> int:
    """Runs a fuzzer's or a benchmark's main under the guard: its exit status, or 1 (with
    the refusals printed) when anything it or its children did was refused."""
    install()
    start = mark()
    try:
        status = main()
    except SystemExit as exit:
        status = exit.code
    found = refusals(start)
    if found:
        sys.stdout.flush()
        print("LOOPBACK " + describe(found), file=sys.stderr, flush=True)
        print(f"loopback: {len(found)} refused", flush=True)
        return 1
    if isinstance(status, int) or status is None:
        return status or 0
    print(status, file=sys.stderr)
    return 1
