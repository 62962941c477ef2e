#!/usr/bin/env python3
"""trojanx test relay.

A small relay server for the core's tests: TLS, the "foliv" frames, connect and
datagram-relay streams, and session-mode UDP datagrams. Every byte a client sends is
checked against the protocol; a deviation is logged as a line starting with
"DEVIATION" and the connection is closed. Targets must be loopback addresses (or
"localhost"); anything else is refused, so a test can never reach the network.

Usage: relay.py --cert C --key K (--password P | --passwords FILE) --ready FILE --log FILE
                --record FILE [--session-id N] [--listen ADDRESS] [--alias NAME]...

--passwords takes every password whose SHA-256 (hex) is a line of FILE, read anew for each
request: a back end that hands out and ends tokens keeps the file.

--listen puts the relay on another address of its own (a test's namespace); each --alias
names a host that stands for the loopback, so that a client can use a name of its own.

When listening, it writes {"tcp": port, "udp": port} to the ready file. Every request
and session datagram is recorded as one JSON line (the password never is).
"""

import argparse
import asyncio
import hashlib
import ipaddress
import json
import os
import signal
import socket
import ssl
import sys

TAG = b"foliv"
CMD_CONNECT, CMD_DATAGRAM = 1, 3
ADDR_IPV4, ADDR_DOMAIN, ADDR_IPV6 = 1, 3, 4

# Field number -> (wire type, kind). Kinds: str, bytes, enum, u32, i32, bool, rbytes, map.
FIELDS = {
    1: (2, "str"), 2: (0, "enum"), 3: (0, "enum"), 4: (2, "bytes"), 5: (0, "u32"),
    6: (2, "str"), 7: (2, "str"), 8: (2, "str"), 9: (2, "rbytes"), 10: (0, "bool"),
    11: (0, "u32"), 12: (2, "str"), 13: (2, "bytes"), 14: (0, "u32"), 15: (2, "str"),
    16: (0, "u32"), 17: (0, "u32"), 18: (0, "u32"), 19: (0, "u32"), 20: (0, "i32"),
    21: (2, "rbytes"), 22: (2, "str"), 23: (2, "bytes"), 24: (2, "map"), 25: (2, "bytes"),
    26: (2, "bytes"), 27: (2, "str"),
}
STREAM_REQUEST_FIELDS = {1, 2, 3, 4, 5, 6, 7, 12, 13, 21}
DATAGRAM_FRAME_FIELDS = {3, 4, 5, 6, 7, 21}


class Deviation(Exception):
    pass


def read_varint(data, pos):
    value, shift = 0, 0
    for i in range(10):
        if pos >= len(data):
            raise Deviation("truncated varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            if i > 0 and b == 0:
                raise Deviation("varint not in shortest form")
            return value, pos
    raise Deviation("varint longer than 10 bytes")


def decode_params(data):
    """Strict proto3 decode: known fields only, ascending order, no defaults written."""
    out, pos, last = {}, 0, 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        field, wire = key >> 3, key & 7
        if field not in FIELDS:
            raise Deviation(f"unknown field {field}")
        want, kind = FIELDS[field]
        if wire != want:
            raise Deviation(f"field {field} with wire type {wire}")
        repeated = kind in ("rbytes", "map")
        if field < last or (field == last and not repeated):
            raise Deviation(f"field {field} out of order")
        last = field
        if wire == 0:
            value, pos = read_varint(data, pos)
            if value == 0:
                raise Deviation(f"field {field} written at its default")
            if kind == "u32" and value > 0xFFFFFFFF:
                raise Deviation(f"field {field} over 32 bits")
            out[field] = value
            continue
        length, pos = read_varint(data, pos)
        if pos + length > len(data):
            raise Deviation(f"field {field} past the end")
        body = data[pos:pos + length]
        pos += length
        if kind == "str":
            if not body:
                raise Deviation(f"field {field} written empty")
            try:
                out[field] = body.decode("utf-8")
            except UnicodeDecodeError:
                raise Deviation(f"field {field} is not UTF-8")
        elif kind == "bytes":
            if not body:
                raise Deviation(f"field {field} written empty")
            out[field] = body
        elif kind == "rbytes":
            out.setdefault(field, []).append(body)
        else:
            raise Deviation("map field from a client")
    return out


def encode_varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def encode_reply_params(addr_type, addr, port):
    out = b"\x18" + encode_varint(addr_type)
    out += b"\x22" + encode_varint(len(addr)) + addr
    if port:
        out += b"\x28" + encode_varint(port)
    return out


def target_of(params, cmd):
    """The request's target as (host text, port); checks the address fields."""
    atype = params.get(3, 0)
    addr = params.get(4, b"")
    port = params.get(5, 0)
    if cmd == CMD_DATAGRAM and 2 in params:
        if atype != ADDR_IPV4 or addr != b"\0\0\0\0" or 5 in params:
            raise Deviation("datagram request must target 0.0.0.0 port 0")
        return None
    if atype == ADDR_IPV4:
        if len(addr) == 4:
            host = str(ipaddress.IPv4Address(addr))
        elif len(addr) == 16:
            host = str(ipaddress.IPv6Address(addr))
        else:
            raise Deviation(f"address type 1 with {len(addr)} bytes")
    elif atype == ADDR_DOMAIN:
        if not addr:
            raise Deviation("empty domain name")
        try:
            host = addr.decode("utf-8")
        except UnicodeDecodeError:
            raise Deviation("domain name is not UTF-8")
    else:
        raise Deviation(f"address type {atype} is never written")
    if not 1 <= port <= 65535:
        raise Deviation(f"target port {port}")
    return host, port


def check_route(params):
    route = params.get(7)
    if route is None:
        raise Deviation("route name missing")
    source = params.get(6)
    if source is not None and not route.startswith("line"):
        raise Deviation(f"route {route!r} with a source name must begin with 'line'")
    if source is None and not route.startswith("smart"):
        raise Deviation(f"route {route!r} without a source name must begin with 'smart'")
    outbound = params.get(21, [])
    if len(outbound) > 1 or any(len(o) != 4 for o in outbound):
        raise Deviation("outbound address must be one element of 4 bytes")
    return {
        "route": route,
        "source": source,
        "outbound": str(ipaddress.IPv4Address(outbound[0])) if outbound else None,
    }


# Names that stand for the loopback, besides "localhost" (--alias).
ALIASES = set()


def loopback_host(host):
    if host == "localhost" or host in ALIASES:
        return "127.0.0.1"
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return None
    return host if ip.is_loopback else None


class Relay:
    def __init__(self, args):
        self.password = args.password
        self.passwords = args.passwords
        self.session_id = args.session_id
        self.log_file = open(args.log, "a", buffering=1)
        self.record_file = open(args.record, "a", buffering=1)

    def log(self, text):
        self.log_file.write(text + "\n")

    def accepts(self, password):
        if password is None:
            return False
        if self.passwords is None:
            return password == self.password
        try:
            with open(self.passwords, encoding="ascii") as lines:
                valid = {line.strip() for line in lines}
        except OSError:
            return False
        return hashlib.sha256(password.encode()).hexdigest() in valid

    def record(self, entry):
        self.record_file.write(json.dumps(entry) + "\n")

    async def handle(self, reader, writer):
        try:
            head = await reader.readexactly(7)
            if head[:5] != TAG:
                raise Deviation(f"bad tag {head[:5]!r}")
            params = decode_params(await reader.readexactly(int.from_bytes(head[5:7], "big")))
            extra = set(params) - STREAM_REQUEST_FIELDS
            if extra:
                raise Deviation(f"fields {sorted(extra)} in a stream request")
            cmd = params.get(2, 0)
            if cmd not in (CMD_CONNECT, CMD_DATAGRAM):
                raise Deviation(f"command {cmd}")
            if not self.accepts(params.get(1)):
                self.log("auth failed")
                return
            if 13 in params and len(params[13]) != 16:
                raise Deviation("session id must be 16 bytes")
            entry = {"kind": "connect" if cmd == CMD_CONNECT else "datagram", "cmd": cmd}
            entry.update(check_route(params))
            entry["client_version"] = params.get(12)
            entry["uuid"] = params[13].hex() if 13 in params else None
            target = target_of(params, cmd)
            if cmd == CMD_CONNECT:
                entry["target"] = f"{target[0]}:{target[1]}"
                self.record(entry)
                await self.connect(reader, writer, target)
            else:
                self.record(entry)
                await self.datagrams(reader, writer)
        except Deviation as d:
            self.log(f"DEVIATION: {d}")
        except asyncio.IncompleteReadError:
            pass
        except (ConnectionError, ssl.SSLError, OSError) as e:
            self.log(f"connection error: {e}")
        finally:
            writer.close()

    async def connect(self, reader, writer, target):
        host = loopback_host(target[0])
        if host is None:
            self.log(f"refused non-loopback target {target[0]}")
            return
        up_reader, up_writer = await asyncio.open_connection(host, target[1])

        async def pipe(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
                # TLS has no half-close here: the end of the target's data ends the connection.
                if dst.can_write_eof():
                    dst.write_eof()
                else:
                    dst.close()
            except (ConnectionError, OSError):
                pass

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        up_writer.close()

    async def datagrams(self, reader, writer):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setblocking(False)
        sock.bind(("127.0.0.1", 0))
        names = {}  # (ip, port) -> domain text the client used

        async def replies():
            while True:
                data, src = await loop.sock_recvfrom(sock, 65535)
                name = names.get(src)
                if name is not None:
                    p = encode_reply_params(ADDR_DOMAIN, f"{name}:{src[1]}".encode(), 0)
                else:
                    p = encode_reply_params(ADDR_IPV4, socket.inet_aton(src[0]), src[1])
                writer.write(TAG + len(p).to_bytes(2, "big") + p + len(data).to_bytes(2, "big")
                             + data)
                await writer.drain()

        task = asyncio.ensure_future(replies())
        try:
            while True:
                try:
                    head = await reader.readexactly(7)
                except asyncio.IncompleteReadError as e:
                    if e.partial:
                        raise Deviation("stream ended inside a frame head")
                    return
                if head[:5] != TAG:
                    raise Deviation(f"bad tag {head[:5]!r}")
                params = decode_params(
                    await reader.readexactly(int.from_bytes(head[5:7], "big")))
                extra = set(params) - DATAGRAM_FRAME_FIELDS
                if extra:
                    raise Deviation(f"fields {sorted(extra)} in a datagram frame")
                entry = {"kind": "stream datagram"}
                entry.update(check_route(params))
                host, port = target_of(params, 0)
                size = int.from_bytes(await reader.readexactly(2), "big")
                payload = await reader.readexactly(size)
                entry["target"] = f"{host}:{port}"
                entry["size"] = size
                self.record(entry)
                ip = loopback_host(host)
                if ip is None:
                    self.log(f"refused non-loopback target {host}")
                    continue
                if ip != host:
                    names[(ip, port)] = host
                await loop.sock_sendto(sock, payload, (ip, port))
        finally:
            task.cancel()
            sock.close()


class SessionUdp(asyncio.DatagramProtocol):
    """The relay's UDP server for session-mode datagrams."""

    def __init__(self, relay):
        self.relay = relay
        self.upstream = {}  # client address -> socket towards the target

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        try:
            target, pos = self.parse_address(data, 0)
            if pos >= len(data):
                raise Deviation("datagram ends before EXT_LEN")
            ext = data[pos]
            if ext not in (8, 12) or pos + 1 + ext > len(data):
                raise Deviation(f"EXT_LEN {ext}")
            block = data[pos + 1:pos + 1 + ext]
            session_id = int.from_bytes(block[0:4], "big")
            if session_id != self.relay.session_id:
                raise Deviation(f"session id {session_id}")
            entry = {
                "kind": "session datagram",
                "target": f"{target[0]}:{target[1]}",
                "session_id": session_id,
                "route": block[4],
                "line": int.from_bytes(block[5:8], "big"),
                "outbound": str(ipaddress.IPv4Address(block[8:12])) if ext == 12 else None,
                "size": len(data) - pos - 1 - ext,
            }
            self.relay.record(entry)
            ip = loopback_host(target[0])
            if ip is None:
                self.relay.log(f"refused non-loopback target {target[0]}")
                return
            self.forward(client, (ip, target[1]), data[pos + 1 + ext:])
        except Deviation as d:
            self.relay.log(f"DEVIATION: {d}")
        except (IndexError, UnicodeDecodeError) as e:
            self.relay.log(f"DEVIATION: malformed datagram: {e}")

    @staticmethod
    def parse_address(data, pos):
        if pos >= len(data):
            raise Deviation("empty datagram")
        atype = data[pos]
        if atype == ADDR_IPV4:
            end = pos + 1 + 4
            host = str(ipaddress.IPv4Address(data[pos + 1:end]))
        elif atype == ADDR_IPV6:
            end = pos + 1 + 16
            host = str(ipaddress.IPv6Address(data[pos + 1:end]))
        elif atype == ADDR_DOMAIN:
            n = data[pos + 1]
            end = pos + 2 + n
            host = data[pos + 2:end].decode("utf-8", "strict")
        else:
            raise Deviation(f"address type {atype}")
        if end + 2 > len(data):
            raise Deviation("truncated address")
        return (host, int.from_bytes(data[end:end + 2], "big")), end + 2

    def forward(self, client, target, payload):
        sock = self.upstream.get(client)
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setblocking(False)
            sock.bind(("127.0.0.1", 0))
            self.upstream[client] = sock
            asyncio.get_running_loop().add_reader(sock.fileno(), self.reply, client, sock)
        sock.sendto(payload, target)

    def reply(self, client, sock):
        try:
            data, src = sock.recvfrom(65535)
        except OSError:
            return
        head = bytes([ADDR_IPV4]) + socket.inet_aton(src[0]) + src[1].to_bytes(2, "big")
        self.transport.sendto(head + data, client)


async def main():
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--ready", "--log", "--record"):
        parser.add_argument(name, required=True)
    credential = parser.add_mutually_exclusive_group(required=True)
    credential.add_argument("--password")
    credential.add_argument("--passwords")
    parser.add_argument("--session-id", type=int, default=0)
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--alias", action="append", default=[])
    args = parser.parse_args()
    ALIASES.update(args.alias)

    relay = Relay(args)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(relay.handle, args.listen, 0, ssl=ctx)
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(lambda: SessionUdp(relay),
                                                       local_addr=(args.listen, 0))
    ports = {"tcp": server.sockets[0].getsockname()[1],
             "udp": transport.get_extra_info("sockname")[1]}
    with open(args.ready + ".tmp", "w") as f:
        json.dump(ports, f)
    os.replace(args.ready + ".tmp", args.ready)

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    transport.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
