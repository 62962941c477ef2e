"""Routes of the back-end calls, the trace origin and the push websocket of the stand-in.

The routes register in the route table of routes.py. `start` opens the two further servers beside
the main one (the trace origin over HTTPS, "/websocket/ws" over TLS) with the same certificate;
`control` answers their control commands:

  ws_records  the websocket handshakes (raw target, headers) and the client's frames, in order.
  ws_script   {"refuse": status}: refuse the next handshakes with that status (0 accepts again).
  ws_send     {"text"} or {"bytes_b64"}: one frame to every open connection.
  ws_close    {"code"?}: closes every open connection from the server's side.
  ws_open     the number of open connections.
"""

import asyncio
import base64
import http
import ssl
import threading
import time

import routes
from routes import API, envelope, route

WS_PATH = "/websocket/ws"
TRACE_PATH = "/cdn-cgi/trace"
TRACE_BODY = ("fl=1f1\nh=127.0.0.1\nip=127.0.0.1\nts=1700000000.1\nvisit_scheme=https\n"
              "uag=stand-in\ncolo=LHR\nsliver=none\nhttp=http/1.1\nloc=ZZ\ntls=TLSv1.3\n"
              "sni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n")


def _ok(request, store):
    return envelope({})


def _token_call(request, store):
    account, refused = routes.signed_in(request, store)
    return refused or envelope({})


# Calls that only need to be answered: the test reads their records.
for _method, _path, _handler in [
        ("POST", "/base/register/check", _ok), ("POST", "/base/register/email/sendCode", _ok),
        ("POST", "/base/V2Login", _ok), ("POST", "/base/V2GetToken", _ok),
        ("POST", "/base/logout", _ok), ("POST", "/base/clientUser/V2Offline", _ok),
        ("POST", "/base/clientUser/forgetPwd/check", _ok),
        ("POST", "/base/clientUser/forgetPwd/send", _ok),
        ("GET", "/device/list", _token_call), ("GET", "/clientUser/getInfo", _token_call),
        ("POST", "/clientUser/modifyPwd", _token_call),
        ("POST", "/clientUser/destroyData", _token_call),
        ("GET", "/clientUser/regionalRestrict/check", _token_call),
        ("POST", "/clientUser/initPwd", _token_call),
        ("POST", "/report/diagLog/upload", _token_call),
        ("POST", "/report/problem/add", _token_call),
        ("POST", "/v2/workTicket/create", _token_call), ("POST", "/workTicket/reply", _token_call),
        ("GET", "/workTicket/desc/query", _token_call), ("POST", "/workTicket/close", _token_call),
        ("GET", "/workTicket/list/query", _token_call),
        ("POST", "/zClient/exception/checkPoint", _ok)]:
    route(_method, API + _path)(_handler)


@route("GET", API + "/groupRule/get")
def group_rule(request, store):
    return envelope({"companyRule": ["DOMAIN,example.test,DIRECT"], "defaultRule": [],
                     "groupID": 3, "version": 1, "killSwitch": False})


@route("GET", API + "/pickUpPoint/config")
def pick_up_point(request, store):
    return envelope({"proxies": [], "mode": "rule", "mixed-port": 0, "socks-port": 0})


@route("GET", TRACE_PATH)
def trace(request, store):
    return {"status": 200, "body": TRACE_BODY}


class PushSocket:
    """The websocket server: a thread with its own event loop."""

    def __init__(self, cert, key):
        import websockets.legacy.server as ws_server  # python3-websockets
        self._server_module = ws_server
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(cert, key)
        self._lock = threading.Lock()
        self._records = []
        self._refuse = 0
        self._open = set()
        self._loop = asyncio.new_event_loop()
        self.port = None
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        if not ready.wait(10):
            raise RuntimeError("the websocket server did not start")

    def _record(self, record):
        with self._lock:
            record["seq"] = len(self._records) + 1
            record["time"] = time.time()
            self._records.append(record)

    async def _process_request(self, path, headers):
        target = path
        record = {"kind": "handshake", "target": target, "headers": [[k, v] for k, v in
                                                                      headers.raw_items()]}
        with self._lock:
            refuse = self._refuse
        if not target.startswith(WS_PATH + "?") and target != WS_PATH:
            refuse = 404
        elif headers.get("x-token") is None or headers.get("x-user-id") is None:
            refuse = 401
        record["refused"] = refuse
        self._record(record)
        if refuse:
            return http.HTTPStatus(refuse), [], b"refused\n"
        return None

    async def _handler(self, socket, path=None):
        with self._lock:
            self._open.add(socket)
        try:
            async for message in socket:
                if isinstance(message, bytes):
                    self._record({"kind": "bytes", "data_b64": base64.b64encode(message).decode()})
                else:
                    self._record({"kind": "text", "text": message})
        except Exception:  # a broken connection ends like a closed one
            pass
        finally:
            with self._lock:
                self._open.discard(socket)
            self._record({"kind": "closed"})

    def _run(self, ready):
        asyncio.set_event_loop(self._loop)

        async def serve():
            server = await self._server_module.serve(
                self._handler, "127.0.0.1", 0, ssl=self._context,
                process_request=self._process_request, ping_interval=None, compression=None)
            self.port = server.sockets[0].getsockname()[1]
            ready.set()
            await asyncio.Future()

        try:
            self._loop.run_until_complete(serve())
        except RuntimeError:
            pass

    def _each_open(self, action, wait=True):
        """Runs `action` on every open connection; without `wait` it is only started (a close
        waits for the client's answer, which a test blocked on this command cannot give)."""
        with self._lock:
            sockets = list(self._open)

        async def run():
            for socket in sockets:
                if wait:
                    await action(socket)
                else:
                    asyncio.ensure_future(action(socket))

        asyncio.run_coroutine_threadsafe(run(), self._loop).result(10)
        return len(sockets)

    def control(self, command):
        op = command["op"]
        if op == "ws_records":
            with self._lock:
                return {"records": list(self._records)}
        if op == "ws_script":
            with self._lock:
                self._refuse = int(command.get("refuse", 0))
            return {}
        if op == "ws_send":
            if "bytes_b64" in command:
                data = base64.b64decode(command["bytes_b64"])
            else:
                data = command["text"]
            return {"sent": self._each_open(lambda socket: socket.send(data))}
        if op == "ws_close":
            code = int(command.get("code", 1000))
            return {"closed": self._each_open(lambda socket: socket.close(code), wait=False)}
        if op == "ws_open":
            with self._lock:
                return {"open": len(self._open)}
        if op == "ws_clear":
            with self._lock:
                self._records.clear()
            return {}
        raise KeyError("unknown op " + str(op))


_push = None


def start(server, server_class, handler_class, cert, key):
    """Opens the trace origin and the websocket; their ports for the ready line."""
    global _push
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    trace_server = server_class(("127.0.0.1", 0), handler_class)
    trace_server.socket = context.wrap_socket(trace_server.socket, server_side=True,
                                              do_handshake_on_connect=False)
    # The same records and scripts: a test scripts "/cdn-cgi/trace" like any other path.
    trace_server.recorder = server.recorder
    trace_server.scripts = server.scripts
    trace_server.store = server.store
    threading.Thread(target=trace_server.serve_forever, daemon=True).start()
    _push = PushSocket(cert, key)
    return {"trace_port": trace_server.server_address[1], "ws_port": _push.port}


def handles(op):
    return isinstance(op, str) and op.startswith("ws_")


def control(command):
    return _push.control(command)
