"""The stand-in back end: HTTPS on loopback from an in-memory store, the push websocket at its
own "/websocket/ws".

Started by a test as `/usr/bin/python3 server.py --cert C --key K [--accounts F]`. It prints one
JSON line {"ready": true, "port": N} on stdout, then answers control commands, one JSON line in
and one JSON line out each, on stdin and stdout. It exits when stdin closes.

Control commands ("op"):
  script   {"path", "method" (default "*"), "answers": [answer, ...]}: answers that take
           precedence over the route, used in order; each serves "times" requests (default 1,
           0 for every further request).
  unscript {"path"?}: drops the scripts of one path, or all.
  records  {"path"?}: the requests received so far, oldest first.
  clear    drops the records.
  accounts the account store as it is now; put_account {"account"} adds or replaces one by email.
  set_relay {"host", "port", "sni", "skip_cert_verify"}: the relay the configuration's proxy
           names (as --relay).

An answer: {"status": 200, "body": JSON value or text, "content_type", "headers": [[name, value]],
"delay": seconds before the answer, "stall": seconds to wait after the headers and the first
half of the body, "close": true to close the connection without an answer}.
"""

import argparse
import base64
import email.parser
import email.policy
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import calls
import account_routes  # noqa: F401  registers the sign-in and account paths over calls.py's
import routes
from store import Store

CONNECTION_TIMEOUT = 30.0  # seconds a connection may sit idle or in its handshake


class Recorder:
    """Every request the server received, as the test reads it back."""

    def __init__(self):
        self._lock = threading.Lock()
        self._records = []

    def add(self, record):
        with self._lock:
            record["seq"] = len(self._records) + 1
            self._records.append(record)

    def read(self, path=None):
        with self._lock:
            return [r for r in self._records if path is None or r["path"] == path]

    def clear(self):
        with self._lock:
            self._records.clear()


class Scripts:
    """Scripted answers per (method, path)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._queues = {}

    def set(self, method, path, answers):
        with self._lock:
            self._queues[(method.upper(), path)] = [dict(a) for a in answers]

    def drop(self, path=None):
        with self._lock:
            if path is None:
                self._queues.clear()
            else:
                for key in [k for k in self._queues if k[1] == path]:
                    del self._queues[key]

    def take(self, method, path):
        with self._lock:
            for key in ((method, path), ("*", path)):
                queue = self._queues.get(key)
                if not queue:
                    continue
                answer = queue[0]
                times = answer.get("times", 1)
                if times != 0:
                    if times <= 1:
                        queue.pop(0)
                    else:
                        answer["times"] = times - 1
                return answer
        return None


def parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.default).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "data_b64": base64.b64encode(payload).decode("ascii"),
        })
    return parts


class Request:
    """What a route handler sees of a request."""

    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8")) if self.body else None
        except ValueError:
            return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(CONNECTION_TIMEOUT)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            # An untrusting client or a plain TCP probe: nothing to serve.
            self.handshake_failed = True
        else:
            self.handshake_failed = False
        super().setup()

    def handle(self):
        if not self.handshake_failed:
            try:
                super().handle()
            except (ssl.SSLError, OSError):
                pass

    def log_message(self, format, *args):  # the records replace the access log
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def dispatch(self):
        split = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record = {
            "method": self.command,
            "path": split.path,
            "target": self.path,
            "query": dict(parse_qsl(split.query, keep_blank_values=True)),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "time": time.time(),
        }
        content_type = self.headers.get("Content-Type") or ""
        if content_type.startswith("multipart/"):
            record["parts"] = parse_multipart(content_type, body)
        self.server.recorder.add(record)

        request = Request(self.command, split.path, record["query"], record["headers"], body)
        if split.path == calls.WS_PATH and self.command == "GET":
            calls.push.serve(self, request, self.server.store)
            return
        answer = self.server.scripts.take(self.command, split.path)
        if answer is None:
            answer = routes.answer(request, self.server.store)
        self.send_answer(answer)

    def send_answer(self, answer):
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            return
        body = answer.get("body")
        if body is None:
            payload, content_type = b"", None
        elif isinstance(body, str):
            payload, content_type = body.encode("utf-8"), "text/plain; charset=utf-8"
        elif isinstance(body, bytes):
            payload, content_type = body, "application/octet-stream"
        else:
            payload, content_type = json.dumps(body).encode("utf-8"), "application/json"
        content_type = answer.get("content_type", content_type)
        self.send_response(int(answer.get("status", 200)))
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        stall = answer.get("stall")
        if stall:
            half = len(payload) // 2
            self.wfile.write(payload[:half])
            self.wfile.flush()
            time.sleep(float(stall))
            payload = payload[half:]
        self.wfile.write(payload)
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def control_loop(server, out):
    lock = threading.Lock()

    def reply(message):
        with lock:
            out.write(json.dumps(message) + "\n")
            out.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            op = command.get("op")
            if op == "script":
                server.scripts.set(command.get("method", "*"), command["path"],
                                   command.get("answers", []))
                reply({"op": op, "ok": True})
            elif op == "unscript":
                server.scripts.drop(command.get("path"))
                reply({"op": op, "ok": True})
            elif op == "records":
                reply({"op": op, "ok": True, "records": server.recorder.read(command.get("path"))})
            elif op == "clear":
                server.recorder.clear()
                reply({"op": op, "ok": True})
            elif op == "accounts":
                reply({"op": op, "ok": True, "accounts": server.store.accounts()})
            elif op == "put_account":
                server.store.put(command["account"])
                reply({"op": op, "ok": True})
            elif op == "set_relay":
                calls.relay.update(host=command["host"], port=int(command["port"]),
                                   sni=command["sni"],
                                   skip_cert_verify=bool(command.get("skip_cert_verify")))
                reply({"op": op, "ok": True})
            elif calls.handles(op):
                reply(dict(calls.control(command), op=op, ok=True))
            else:
                reply({"op": op, "ok": False, "error": "unknown op"})
        except (ValueError, KeyError, TypeError) as error:
            reply({"ok": False, "error": str(error)})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--accounts", help="JSON fixture of the account store")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--relay", default="127.0.0.1:443",
                        help="HOST:PORT of the relay the configuration's proxy names")
    parser.add_argument("--relay-sni", default="relay.zyvra.test")
    parser.add_argument("--relay-skip-cert-verify", action="store_true",
                        help="the relay's certificate is signed by no root the core trusts")
    parser.add_argument("--tokens", help="file the valid tokens' SHA-256 are kept in, for the "
                                         "relay's --passwords")
    args = parser.parse_args()
    host, _, port = args.relay.rpartition(":")
    calls.relay.update(host=host, port=int(port), sni=args.relay_sni,
                       skip_cert_verify=args.relay_skip_cert_verify)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.recorder = Recorder()
    server.scripts = Scripts()
    server.store = Store.load(args.accounts, args.tokens)

    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    extra = calls.start(server, Server, Handler, args.cert, args.key)
    print(json.dumps(dict(extra, ready=True, port=server.server_address[1])), flush=True)
    control_loop(server, sys.stdout)
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
