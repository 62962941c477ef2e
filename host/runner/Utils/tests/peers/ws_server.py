"""A websocket test server over TLS on 127.0.0.1, run by the websocket tests.

Writes the port it listens on to --port-file once it listens, and one JSON line per event (open
with its headers, text, binary, ping) to --log. Answers text "binary" with three bytes, any
other text with "echo:" and the text. Sends no pings of its own, negotiates no compression.
"""

import argparse
import asyncio
import json
import os
import ssl

import websockets
import websockets.server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    log_file = open(args.log, "a", encoding="utf-8")

    def log(entry):
        log_file.write(json.dumps(entry) + "\n")
        log_file.flush()

    class Protocol(websockets.server.WebSocketServerProtocol):
        # Called to answer each ping the client sends.
        async def pong(self, data=b""):
            log({"event": "ping", "size": len(data)})
            await super().pong(data)

    async def handler(ws, path):
        log({"event": "open", "path": path, "headers": dict(ws.request_headers.raw_items())})
        try:
            async for message in ws:
                if isinstance(message, str):
                    log({"event": "text", "text": message})
                    await ws.send(b"\x01\x02\x03" if message == "binary" else "echo:" + message)
                else:
                    log({"event": "binary", "size": len(message)})
        except websockets.ConnectionClosed:
            pass
        log({"event": "close"})

    async def serve():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context,
                                    create_protocol=Protocol, ping_interval=None,
                                    compression=None) as server:
            port = server.sockets[0].getsockname()[1]
            temporary = args.port_file + ".tmp"
            with open(temporary, "w", encoding="utf-8") as f:
                f.write(str(port))
            os.replace(temporary, args.port_file)
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
