"""The viewer's HTTP side: routes over `api.Capture`, the per-run token, and
a uvicorn server bound to the loopback interface.

Only the one capture given at start is ever read: no route takes a path,
and the page's own files are served from a table built at start, so no
request can name a file. Every request for capture data must carry the
run's token, in the page address or in a header the page's script adds; the
token is never put in a cookie, since cookies do not tell the ports of one
host apart and a listener of another local user on another port of
127.0.0.1 would receive it. The Host header must name the address served,
so a web page whose name was made to resolve to 127.0.0.1 cannot talk to
the server either.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import os
import secrets
import socket
import tempfile
import threading
from importlib import resources
from typing import Any, Optional

try:
    import uvicorn
    from starlette.applications import Starlette
    from starlette.background import BackgroundTask
    from starlette.exceptions import HTTPException
    from starlette.requests import Request
    from starlette.responses import FileResponse, JSONResponse, Response
    from starlette.routing import Route
except ImportError as err:  # pragma: no cover - depends on the environment
    raise ImportError(
        f"the viewer needs starlette and uvicorn ({err.name} is missing): "
        "pip install quarvex_reader[viewer]") from err

from ..log import Cancelled, Log
from . import api

TOKEN_HEADER = "x-quarvex-token"
HOST = "127.0.0.1"

_CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
}
# Nothing on the page comes from elsewhere, and nothing may frame it.
_SECURITY_HEADERS = [
    (b"content-security-policy",
     b"default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
     b"connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-content-type-options", b"nosniff"),
    (b"x-frame-options", b"DENY"),
    (b"cache-control", b"no-store"),
]


def _static_files() -> dict[str, tuple[bytes, str]]:
    """The page's files, read once: name -> (bytes, content type)."""
    out = {}
    for entry in resources.files(__package__).joinpath("static").iterdir():
        suffix = entry.name[entry.name.rfind("."):]
        if entry.is_file() and suffix in _CONTENT_TYPES:
            out[entry.name] = (entry.read_bytes(), _CONTENT_TYPES[suffix])
    return out


def _error(status: int, message: str) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status)


# Seconds between two progress lines of a running scan.
PROGRESS_INTERVAL = 0.1
# Seconds a stopping server waits for the index build to end.
BUILD_STOP_SECONDS = 10.0


class _ScanProgress:
    """The answer to a filter request: one JSON line per progress step of
    the scan ({"state": "queued"|"scanning", "scanned", "event_count",
    "matches"}), then its outcome ("done" with "total", or "failed" /
    "cancelled" with "status" and "error"). The client going away (the
    page aborts a superseded filter) lets go of the scan, which stops when
    nobody else waits for it."""

    def __init__(self, capture: api.Capture, scan: api.Scan) -> None:
        self.capture = capture
        self.scan = scan

    async def __call__(self, scope: dict, receive: Any, send: Any) -> None:
        scan = self.scan
        loop = asyncio.get_running_loop()
        wake = asyncio.Event()
        gone = asyncio.Event()

        async def listen() -> None:
            while (await receive())["type"] != "http.disconnect":
                pass
            gone.set()
            wake.set()

        def ended() -> None:  # on the scan's thread
            try:
                loop.call_soon_threadsafe(wake.set)
            except RuntimeError:
                pass  # the server stopped and its loop with it

        listener = asyncio.ensure_future(listen())
        scan.on_done(ended)
        try:
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-type", b"application/x-ndjson")]})
            while not gone.is_set():
                ended = scan.done.is_set()
                line = json.dumps(scan.progress()).encode() + b"\n"
                await send({"type": "http.response.body", "body": line, "more_body": not ended})
                if ended:
                    break
                try:
                    await asyncio.wait_for(wake.wait(), PROGRESS_INTERVAL)
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass  # the client closed the connection while a line was sent
        finally:
            listener.cancel()
            self.capture.release(scan)


def allowed_hosts(port: int) -> frozenset[str]:
    """The Host headers a request to the server on `port` may carry: the
    loopback address or the name localhost, with the port (the browser
    leaves out port 80)."""
    names = (HOST, "localhost")
    hosts = {f"{name}:{port}" for name in names}
    if port == 80:
        hosts.update(names)
    return frozenset(hosts)


class _TokenGate:
    """ASGI middleware: refuse every request whose Host is not the address
    served, and every request for capture data without the run's token; add
    the headers that keep the page self-contained."""

    def __init__(self, app: Any, token: str, hosts: frozenset[str], public: frozenset[str]) -> None:
        self.app = app
        self.token = token.encode()
        self.hosts = hosts
        self.public = public

    def _allowed(self, scope: dict) -> tuple[bool, str]:
        request = Request(scope)
        host = request.headers.get("host", "").lower()
        if host not in self.hosts:
            # A page of another site whose name was pointed at 127.0.0.1
            # sends its own name here.
            return False, f"unexpected Host header {host!r}: open the address that `quarvex view` printed"
        if scope["path"] in self.public:
            return True, ""
        offered = request.query_params.get("token") or request.headers.get(TOKEN_HEADER)
        if not offered:
            return False, "missing token: open the address that `quarvex view` printed"
        if not hmac.compare_digest(offered.encode(), self.token):
            return False, "wrong token: open the address that `quarvex view` printed"
        return True, ""

    async def __call__(self, scope: dict, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        ok, why = self._allowed(scope)

        async def send_with_headers(message: dict) -> None:
            if message["type"] == "http.response.start":
                message = {**message, "headers": list(message.get("headers", [])) + _SECURITY_HEADERS}
            await send(message)

        if not ok:
            await _error(403, why)(scope, receive, send_with_headers)
            return
        await self.app(scope, receive, send_with_headers)


def create_app(capture: api.Capture, token: str, port: int) -> Any:
    """The ASGI application serving `capture` to holders of `token`, on
    127.0.0.1:`port` (the Host every request must name)."""
    static = _static_files()

    def index(request: Request) -> Response:
        body, ctype = static["index.html"]
        return Response(body, media_type=ctype)

    def static_file(request: Request) -> Response:
        found = static.get(request.path_params["name"])
        if found is None:
            return _error(404, "no such page file")
        return Response(found[0], media_type=found[1])

    def info(request: Request) -> Response:
        return JSONResponse(capture.info())

    def events(request: Request) -> Response:
        q = request.query_params
        sel = api.filter_arg(q.get("filter"))
        start = api.int_arg(q, "start", 0, 0, 2**62)
        count = api.int_arg(q, "count", 100, 0, api.MAX_PAGE)
        columns = api.columns_arg(q.get("columns"))
        return JSONResponse(capture.page(sel, start, count, columns, api.highlight_arg(q.get("highlight"))))

    def scan(request: Request) -> Any:
        # Started (or joined) here, before the answer streams: a refused
        # rule is a 400 like on any other route.
        return _ScanProgress(capture, capture.start(api.filter_arg(request.query_params.get("filter"))))

    def event(request: Request) -> Response:
        text = request.path_params["index"]
        try:
            index = int(text)
        except ValueError:
            return _error(400, f"event index must be an integer, got {text!r}")
        return JSONResponse(capture.event(index))

    def processes(request: Request) -> Response:
        return JSONResponse({"processes": capture.processes()})

    def count(request: Request) -> Response:
        q = request.query_params
        field = q.get("field")
        if not field:
            return _error(400, "missing parameter 'field'")
        limit = api.int_arg(q, "limit", 1000, 1, api.MAX_COUNT_ROWS)
        return JSONResponse(capture.count(api.filter_arg(q.get("filter")), field, limit))

    def report(request: Request) -> Response:
        return JSONResponse(capture.report(api.filter_arg(request.query_params.get("filter"))))

    def locate(request: Request) -> Response:
        q = request.query_params
        sel = api.filter_arg(q.get("filter"))
        if q.get("time"):
            return JSONResponse(capture.locate(sel, time=q["time"]))
        return JSONResponse(capture.locate(sel, index=api.int_arg(q, "index", None, -2**62, 2**62)))

    def find(request: Request) -> Response:
        q = request.query_params
        sel = api.filter_arg(q.get("filter"))
        after = api.int_arg(q, "after", -1, -1, 2**62)
        backwards = q.get("direction", "down") == "up"
        return JSONResponse(capture.find(sel, q.get("text", ""), after, backwards))

    async def load_rules(request: Request) -> Response:
        # The page sends the chosen file's bytes; they are parsed here and
        # never stored. Reading stops past the limit, whatever the headers say.
        name = request.query_params.get("name") or "filter file"
        body = bytearray()
        async for chunk in request.stream():
            body += chunk
            if len(body) > api.MAX_FILTER_FILE:
                break
        return JSONResponse(capture.load_filter_file(bytes(body), name))

    def save_rules(request: Request) -> Response:
        data = api.save_filter_file(api.filter_arg(request.query_params.get("filter")))
        return Response(data, media_type="application/octet-stream",
                        headers={"content-disposition": 'attachment; filename="filter.PMF"'})

    # -- the analyst's tools -------------------------------------------------
    tools = api.Tools(capture)

    def sorted_events(request: Request) -> Response:
        q = request.query_params
        sel = api.filter_arg(q.get("filter"))
        column, descending = api.sort_arg(q.get("sort"), q.get("direction"))
        start = api.int_arg(q, "start", 0, 0, 2**62)
        count = api.int_arg(q, "count", 100, 0, api.MAX_PAGE)
        columns = api.columns_arg(q.get("columns"))
        return JSONResponse(tools.sorted_page(sel, column, descending, start, count, columns,
                                              api.highlight_arg(q.get("highlight"))))

    def sorted_locate(request: Request) -> Response:
        q = request.query_params
        sel = api.filter_arg(q.get("filter"))
        column, descending = api.sort_arg(q.get("sort"), q.get("direction"))
        if q.get("time"):
            return JSONResponse(tools.sorted_locate(sel, column, descending, time=q["time"]))
        index = api.int_arg(q, "index", None, -2**62, 2**62)
        return JSONResponse(tools.sorted_locate(sel, column, descending, index=index))

    def export(request: Request) -> Response:
        q = request.query_params
        sel = api.filter_arg(q.get("filter"))
        fmt = q.get("format") or ""
        columns = api.columns_arg(q.get("columns"))
        order = None
        if q.get("sort"):
            order = tools.order(sel, *api.sort_arg(q.get("sort"), q.get("direction")))
        suffix = api.EXPORT_SUFFIXES.get(fmt, "")
        fd, temp = tempfile.mkstemp(prefix="quarvex-view-", suffix=suffix)
        os.close(fd)
        try:
            tools.export(sel, fmt, columns, temp, order)
        except BaseException:
            os.unlink(temp)
            raise
        # The file goes once it is sent; nothing of an export stays behind.
        return FileResponse(temp, media_type="application/octet-stream", filename="events" + suffix,
                            background=BackgroundTask(os.unlink, temp))

    def copy(request: Request) -> Response:
        q = request.query_params
        text = q.get("indices") or ""
        try:
            indices = [int(part) for part in text.split(",") if part.strip()]
        except ValueError:
            return _error(400, f"indices must be event indices separated by commas, got {text[:80]!r}")
        if not indices:
            return _error(400, "missing parameter 'indices'")
        if len(indices) > api.MAX_COPY_ROWS:
            return _error(400, f"too many rows to copy: {len(indices):,} (at most {api.MAX_COPY_ROWS:,})")
        return Response(tools.copy_text(indices, api.columns_arg(q.get("columns"))),
                        media_type="text/csv; charset=utf-8")

    def cell(request: Request) -> Response:
        q = request.query_params
        index = api.int_arg(q, "index", None, -2**62, 2**62)
        column = q.get("column")
        if not column:
            return _error(400, "missing parameter 'column'")
        return JSONResponse({"rule": tools.cell_rule(index, column)})

    def summary(request: Request) -> Response:
        q = request.query_params
        kind = q.get("kind")
        if not kind:
            return _error(400, "missing parameter 'kind'")
        return JSONResponse(tools.summary(api.filter_arg(q.get("filter")), kind))

    def timeline(request: Request) -> Response:
        q = request.query_params
        buckets = api.int_arg(q, "buckets", 200, 1, api.MAX_BUCKETS)
        return JSONResponse(tools.timeline(api.filter_arg(q.get("filter")), buckets, q.get("by") or "class"))

    def lifetimes(request: Request) -> Response:
        return JSONResponse(tools.lifetimes())

    async def viewer_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, api.ViewerError)
        return _error(exc.status, exc.message)

    async def cancelled(request: Request, exc: Exception) -> Response:
        return _error(503, "the viewer is stopping")

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        return _error(exc.status_code, exc.detail or "error")

    routes = [
        Route("/", index),
        Route("/static/{name}", static_file),
        Route("/api/info", info),
        Route("/api/events", events),
        Route("/api/filter", scan),
        Route("/api/event/{index}", event),
        Route("/api/processes", processes),
        Route("/api/count", count),
        Route("/api/report", report),
        Route("/api/locate", locate),
        Route("/api/find", find),
        Route("/api/rules/load", load_rules, methods=["POST"]),
        Route("/api/rules/save", save_rules),
        Route("/api/sorted", sorted_events),
        Route("/api/sorted/locate", sorted_locate),
        Route("/api/export", export),
        Route("/api/copy", copy),
        Route("/api/cell", cell),
        Route("/api/summary", summary),
        Route("/api/timeline", timeline),
        Route("/api/lifetimes", lifetimes),
    ]
    app = Starlette(routes=routes, exception_handlers={api.ViewerError: viewer_error, Cancelled: cancelled, HTTPException: http_error})
    # The page's script and style hold no capture data: the browser loads
    # them without the token, which it only has in the page's address.
    public = frozenset(f"/static/{name}" for name in static if name != "index.html")
    return _TokenGate(app, token, allowed_hosts(port), public)


def bind_loopback(port: int = 0) -> socket.socket:
    """A listening socket on 127.0.0.1 (port 0: any free port). Bound here,
    before the server starts, so the address printed is the one in use."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((HOST, port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


class _Server(uvicorn.Server):
    """uvicorn's server, which also stops the reader's running scans when
    told to exit: a filter over millions of events would otherwise hold the
    graceful shutdown (and Ctrl+C) for seconds."""

    def __init__(self, config: Any, on_exit: Any) -> None:
        super().__init__(config)
        self.log_cancel = on_exit

    def handle_exit(self, sig: int, frame: Any) -> None:
        self.log_cancel()
        super().handle_exit(sig, frame)


class ViewerServer:
    """One capture served on the loopback interface until stopped. Filters
    use the capture's fresh index when there is one; with `build_index`, a
    missing one is built in the background meanwhile (`quarvex view` does,
    unless --no-index), and stopping the server stops the build."""

    def __init__(self, log: Log, port: int = 0, name: str = "", token: Optional[str] = None,
                 build_index: bool = False) -> None:
        self.token = token or secrets.token_urlsafe(24)
        self.capture = api.Capture(log, name)
        self.socket = bind_loopback(port)
        # Once the address is ours: a server that cannot listen starts no build.
        self.capture.use_index(build=build_index)
        self.host, self.port = self.socket.getsockname()[:2]
        self.app = create_app(self.capture, self.token, self.port)
        config = uvicorn.Config(self.app, log_level="warning", access_log=False, lifespan="off")
        self._server = _Server(config, on_exit=self.capture.stop)
        self._thread: Optional[threading.Thread] = None

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}/?token={self.token}"

    def run(self) -> None:
        """Serve until Ctrl-C (uvicorn handles the signal and drains)."""
        try:
            self._server.run(sockets=[self.socket])
        finally:
            self.socket.close()
            # The build stops at its next poll; waiting for it lets it remove
            # its temporary file before the process exits.
            self.capture.stop_indexing(timeout=BUILD_STOP_SECONDS)

    def start(self) -> "ViewerServer":
        """Serve from a background thread (tests, benchmarks)."""
        self._thread = threading.Thread(target=self.run, name="quarvex-view", daemon=True)
        self._thread.start()
        while not self._server.started and self._thread.is_alive():
            self._thread.join(0.01)
        return self

    def stop(self) -> None:
        self._server.log_cancel()
        self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(10)

    def __enter__(self) -> "ViewerServer":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()


__all__ = ["create_app", "allowed_hosts", "bind_loopback", "ViewerServer", "TOKEN_HEADER", "HOST"]
