#!/usr/bin/env python3
"""A small DNS-over-HTTPS peer for tests: HTTP/1.1 POST of application/dns-message over TLS,
forwarded over TCP to one upstream name server on loopback.

Prints "listening <port>" once it accepts connections; answers 415 to a request whose
Content-Type or Accept is not application/dns-message and 404 to any other path.
"""

import argparse
import http.server
import socket
import ssl
import struct
import sys

MEDIA = "application/dns-message"
UPSTREAM_TIMEOUT = 5.0


def ask_upstream(host, port, query):
    with socket.create_connection((host, port), timeout=UPSTREAM_TIMEOUT) as s:
        s.sendall(struct.pack("!H", len(query)) + query)
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
            chunk = s.recv(65537)
            if not chunk:
                raise ConnectionError("upstream closed early")
            data += chunk
        return data[2:2 + struct.unpack("!H", data[:2])[0]]


def make_handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = UPSTREAM_TIMEOUT

        def reply(self, status, body=b"", media=None):
            self.send_response(status)
            if media:
                self.send_header("Content-Type", media)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def do_POST(self):
            if self.path != args.path:
                return self.reply(404)
            if self.headers.get("Content-Type") != MEDIA or self.headers.get("Accept") != MEDIA:
                return self.reply(415)
            length = int(self.headers.get("Content-Length", "0"))
            query = self.rfile.read(length)
            try:
                answer = ask_upstream(args.upstream_host, args.upstream_port, query)
            except (OSError, ConnectionError) as e:
                sys.stderr.write(f"upstream failed: {e}\n")
                return self.reply(502)
            sys.stdout.write(f"forwarded {len(query)} bytes, agent {self.headers.get('User-Agent')}\n")
            sys.stdout.flush()
            self.reply(200, answer, MEDIA)

        def log_message(self, fmt, *a):
            sys.stderr.write(fmt % a + "\n")

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--upstream-host", default="127.0.0.1")
    p.add_argument("--upstream-port", type=int, required=True)
    p.add_argument("--path", default="/dns-query")
    args = p.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    sys.stdout.write(f"listening {server.server_address[1]}\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
