"""The push websocket at the API origin's own "/websocket/ws": the upgrade, the frames of RFC 6455
written by hand (the standard library has none), and the control commands of calls.py.

A handshake needs "x-token" of a signed-in account and "x-user-id", as the service's does.
"""

import base64
import hashlib
import http
import struct
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLOSE_WAIT = 5.0  # seconds a closing connection waits for the client's close frame
OP_CONT, OP_TEXT, OP_BYTES, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
MAX_MESSAGE = 1 << 20


class Closed(Exception):
    pass


class Connection:
    """One open websocket on a handler's socket; sends come from any thread."""

    def __init__(self, handler):
        self._handler = handler
        self._lock = threading.Lock()
        self.closing = False

    def send(self, opcode, payload):
        head = bytes([0x80 | opcode])
        size = len(payload)
        if size < 126:
            head += bytes([size])
        elif size < 1 << 16:
            head += bytes([126]) + struct.pack("!H", size)
        else:
            head += bytes([127]) + struct.pack("!Q", size)
        with self._lock:
            self._handler.wfile.write(head + payload)
            self._handler.wfile.flush()

    def close(self, code):
        if self.closing:
            return
        self.closing = True
        try:
            self.send(OP_CLOSE, struct.pack("!H", code))
        except OSError:
            pass
        # A client that never answers the close is cut off.
        timer = threading.Timer(CLOSE_WAIT, self.cut)
        timer.daemon = True
        timer.start()

    def cut(self):
        try:
            self._handler.connection.shutdown(2)
        except OSError:
            pass

    def _read(self, size):
        data = self._handler.rfile.read(size)
        if len(data) != size:
            raise Closed()
        return data

    def frames(self):
        """(opcode, payload) of each whole message; control frames are answered here."""
        message, kind = b"", None
        while True:
            first, second = self._read(2)
            opcode, final = first & 0x0F, bool(first & 0x80)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self._read(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self._read(8))[0]
            if not second & 0x80 or size > MAX_MESSAGE:
                raise Closed()  # a client's frame is always masked
            mask = self._read(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read(size)))
            if opcode == OP_CLOSE:
                if not self.closing:
                    self.closing = True
                    self.send(OP_CLOSE, payload[:2])
                raise Closed()
            if opcode == OP_PING:
                self.send(OP_PONG, payload)
                continue
            if opcode == OP_PONG:
                continue
            if opcode != OP_CONT:
                message, kind = b"", opcode
            message += payload
            if len(message) > MAX_MESSAGE:
                raise Closed()
            if final and kind is not None:
                yield kind, message
                message, kind = b"", None


class PushSocket:
    def __init__(self):
        self._lock = threading.Lock()
        self._records = []
        self._refuse = 0
        self._open = set()

    def _record(self, record):
        with self._lock:
            record["seq"] = len(self._records) + 1
            record["time"] = time.time()
            self._records.append(record)

    def _refusal(self, request, store):
        with self._lock:
            refuse = self._refuse
        if refuse:
            return refuse
        if request.header("upgrade", "").lower() != "websocket" or not request.header(
                "sec-websocket-key"):
            return 400
        if request.header("x-user-id") is None or store.by_token(request.header("x-token")) is None:
            return 401
        return 0

    def serve(self, handler, request, store):
        """Answers an upgrade request on `handler`'s connection and serves it to its end."""
        refuse = self._refusal(request, store)
        self._record({"kind": "handshake", "target": handler.path, "headers": request.headers,
                      "refused": refuse})
        if refuse:
            body = b"refused\n"
            handler.send_response(refuse, http.HTTPStatus(refuse).phrase)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            return
        accept = base64.b64encode(hashlib.sha1(
            (request.header("sec-websocket-key") + GUID).encode()).digest()).decode()
        handler.send_response(101, "Switching Protocols")
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept)
        handler.end_headers()
        handler.wfile.flush()
        handler.close_connection = True
        handler.connection.settimeout(None)  # an open channel may stay quiet
        connection = Connection(handler)
        with self._lock:
            self._open.add(connection)
        try:
            for kind, message in connection.frames():
                if kind == OP_TEXT:
                    self._record({"kind": "text", "text": message.decode("utf-8", "replace")})
                else:
                    self._record({"kind": "bytes", "data_b64": base64.b64encode(message).decode()})
        except (Closed, OSError, ValueError):
            pass
        finally:
            with self._lock:
                self._open.discard(connection)
            self._record({"kind": "closed"})

    def _each_open(self, action):
        with self._lock:
            connections = list(self._open)
        for connection in connections:
            try:
                action(connection)
            except OSError:
                pass
        return len(connections)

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
                opcode, data = OP_BYTES, base64.b64decode(command["bytes_b64"])
            else:
                opcode, data = OP_TEXT, command["text"].encode("utf-8")
            return {"sent": self._each_open(lambda c: c.send(opcode, data))}
        if op == "ws_close":
            code = int(command.get("code", 1000))
            return {"closed": self._each_open(lambda c: c.close(code))}
        if op == "ws_open":
            with self._lock:
                return {"open": len(self._open)}
        if op == "ws_clear":
            with self._lock:
                self._records.clear()
            return {}
        raise KeyError("unknown op " + str(op))
