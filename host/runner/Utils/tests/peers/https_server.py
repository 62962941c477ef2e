"""A static HTTPS test server on 127.0.0.1, run by the icon loader tests.

Serves the files of --dir (cacheable for a day), writes the port it listens on to --port-file once it listens, and
one line per request (method and path) to --log.
"""

import argparse
import functools
import http.server
import os
import ssl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    log_file = open(args.log, "a", encoding="utf-8")

    class Handler(http.server.SimpleHTTPRequestHandler):
        # As icon servers answer: cacheable by anyone for a day.
        def end_headers(self):
            self.send_header("Cache-Control", "public, max-age=86400")
            super().end_headers()

        def log_request(self, code="-", size="-"):
            log_file.write(f"{self.command} {self.path}\n")
            log_file.flush()

    handler = functools.partial(Handler, directory=args.dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
