"""Checks of the stand-in back end itself: scripts, records, routes and the control channel."""

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import urlsplit

import account_routes
import connect_routes
import keys

HERE = os.path.dirname(os.path.abspath(__file__))


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, capture_output=True, timeout=30)


class StandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="stand-in-%d-" % os.getpid())
        d = cls.folder.name
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *key, "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2",
                "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE")
        openssl("req", *key, "-keyout", d + "/s.key", "-out", d + "/s.csr", "-subj", "/CN=127.0.0.1")
        with open(d + "/s.ext", "w") as ext:
            ext.write("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", d + "/s.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                "-set_serial", "1", "-days", "2", "-out", d + "/s.pem", "-extfile", d + "/s.ext")
        cls.server = subprocess.Popen(
            [sys.executable, "-B", HERE + "/server.py", "--cert", d + "/s.pem", "--key", d + "/s.key",
             "--relay", "127.0.0.7:4433", "--relay-sni", "relay.sandbox.test"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.port = json.loads(cls.server.stdout.readline())["port"]
        cls.tls = ssl.create_default_context(cafile=d + "/ca.pem")

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=10)
        cls.server.stdout.close()
        cls.folder.cleanup()

    def command(self, **command):
        self.server.stdin.write(json.dumps(command) + "\n")
        self.server.stdin.flush()
        answer = json.loads(self.server.stdout.readline())
        self.assertTrue(answer["ok"], answer)
        return answer

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            connection.close()

    def setUp(self):
        self.command(op="unscript")
        self.command(op="clear")

    def test_scripts_serve_their_times_then_the_route_answers(self):
        self.command(op="script", path="/getIpInfo", answers=[
            {"status": 503, "body": "busy", "times": 2},
            {"status": 200, "body": {"n": 1}, "headers": [["New-Token", "a"], ["New-Token", "b"]]}])
        self.assertEqual(self.request("GET", "/getIpInfo")[0], 503)
        self.assertEqual(self.request("GET", "/getIpInfo")[0], 503)
        status, headers, body = self.request("GET", "/getIpInfo")
        self.assertEqual((status, json.loads(body)), (200, {"n": 1}))
        self.assertEqual([v for k, v in headers if k == "New-Token"], ["a", "b"])
        status, _, body = self.request("GET", "/getIpInfo")
        self.assertEqual(json.loads(body)["source"], "stand-in")

    def test_records_hold_what_arrived(self):
        self.request("POST", "/a?x=1&y=%C3%A9", body=b'{"k": 2}', headers={"x-token": "t"})
        self.request("DELETE", "/b", body=b"gone")
        records = self.command(op="records")["records"]
        self.assertEqual([(r["method"], r["path"]) for r in records], [("POST", "/a"), ("DELETE", "/b")])
        self.assertEqual(records[0]["query"], {"x": "1", "y": "é"})
        self.assertIn(["x-token", "t"], records[0]["headers"])
        self.assertEqual(self.command(op="records", path="/b")["records"][0]["body"], "gone")

    def test_member_info_rotates_the_token(self):
        status, _, body = self.request("GET", "/kestrom/api/member/getInfo",
                                       headers={"x-token": "tok-bob-1"})
        fresh = json.loads(body)["data"]["newToken"]
        self.assertEqual(status, 200)
        self.assertNotEqual(fresh, "tok-bob-1")
        bob = [a for a in self.command(op="accounts")["accounts"] if a["email"] == "bob@example.test"]
        self.assertEqual(bob[0]["token"], fresh)
        status, _, body = self.request("GET", "/kestrom/api/workTicket/unread/query",
                                       headers={"x-token": "tok-bob-1"})
        self.assertEqual((status, json.loads(body)["code"]), (401, "ERR_INVALID_TOKEN"))
        status, _, body = self.request("GET", "/kestrom/api/workTicket/unread/query",
                                       headers={"x-token": fresh})
        self.assertEqual(json.loads(body)["data"], {"flag": False, "unReadCount": 0})
        self.command(op="put_account", account={"email": "bob@example.test", "token": "tok-bob-1"})

    def signed_in_token(self, email="ada@example.test"):
        """A fresh token of the account, as sign-in hands one out."""
        login = self.request("POST", "/kestrom/api/base/V2Login", body=json.dumps({
            "username": email, "password": encrypt(self.password_of(email))}))
        base = json.loads(login[2])["data"]["baseToken"]
        status, _, body = self.request("POST", "/kestrom/api/base/V2GetToken", body=json.dumps({
            "token": base, "flag": "password", "deviceCode": "dev-%d" % time.monotonic_ns()}))
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]

    def password_of(self, email):
        return next(a for a in self.command(op="accounts")["accounts"]
                    if a["email"] == email)["password"]

    def test_token_calls_refuse_a_missing_or_unknown_token(self):
        paths = ["/kestrom/api/pickUpPoint/config", "/kestrom/api/groupRule/get",
                 "/kestrom/api/dropOffPoint/getV2", "/kestrom/api/member/getInfo"]
        for path in paths:
            for headers, code in [({}, "ERR_TOKEN_NOT_EXIST"),
                                  ({"x-token": "tok-nobody"}, "ERR_INVALID_TOKEN")]:
                with self.subTest(path=path, headers=headers):
                    status, _, body = self.request("GET", path, headers=headers)
                    self.assertEqual((status, json.loads(body)["code"]), (401, code))

    def test_the_unscripted_answers_carry_a_connect(self):
        signed_in = self.signed_in_token()
        self.assertTrue(signed_in["routerName"].startswith(("smart", "line")))
        token = {"x-token": signed_in["token"]}
        status, _, body = self.request("GET", "/kestrom/api/pickUpPoint/config", headers=token)
        config = json.loads(body)["data"]
        self.assertEqual(status, 200)
        self.assertEqual(config["log-level"], "info")
        self.assertEqual(config["dns"]["enhanced-mode"], "fake-ip")
        [proxy] = config["proxies"]
        self.assertEqual((proxy["server"], proxy["port"], proxy["sni"], proxy["is-default"]),
                         ("127.0.0.7", "4433", "relay.sandbox.test", True))
        rules = json.loads(self.request("GET", "/kestrom/api/groupRule/get", headers=token)[2])
        targets = {rule.rsplit(",", 1)[1] for rule in
                   rules["data"]["companyRule"] + rules["data"]["defaultRule"]}
        self.assertLessEqual(targets, {"DIRECT", "REJECT", proxy["name"]})
        status, _, body = self.request("GET", "/kestrom/api/dropOffPoint/getV2", headers=token)
        self.assertEqual(status, 200)
        self.assertIn("ciphertext", json.loads(body)["data"])
        groups = connect_routes.CONNECT["dropOffPoints"]
        names = [p["routerName"] for group in groups.values() for p in group]
        self.assertTrue(names and all(n.startswith(("smart", "line")) for n in names), names)

    def test_every_location_has_an_icon_on_the_origin_asked(self):
        signed_in = self.signed_in_token()
        status, _, body = self.request("GET", "/kestrom/api/dropOffPoint/getV2",
                                       headers={"x-token": signed_in["token"]})
        self.assertEqual(status, 200)
        uuid = next(a for a in self.command(op="accounts")["accounts"]
                    if a["email"] == "ada@example.test")["uuid"]
        groups = json.loads(decrypt_list(json.loads(body)["data"]["ciphertext"], uuid))
        points = [p for group in groups.values() for p in group]
        self.assertTrue(points)
        for point in points:
            with self.subTest(code=point["countryCode"]):
                address = urlsplit(point["iconUrl"])
                self.assertEqual((address.scheme, address.netloc),
                                 ("https", "127.0.0.1:%d" % self.port))
                status, headers, picture = self.request("GET", address.path)
                self.assertEqual(status, 200)
                self.assertIn(("Content-Type", "image/png"), headers)
                self.assertTrue(picture.startswith(b"\x89PNG\r\n\x1a\n"))

    def test_logout_ends_the_token(self):
        self.command(op="put_account", account={"email": "cy@example.test", "password": "pw",
                                                "uuid": "u-cy", "token": ""})
        token = {"x-token": self.signed_in_token("cy@example.test")["token"]}
        self.assertEqual(self.request("GET", "/kestrom/api/device/list", headers=token)[0], 200)
        self.request("POST", "/kestrom/api/base/logout", body=json.dumps({
            "deviceCode": "d", "deviceName": "n", "email": "cy@example.test", "phoneNum": "",
            "userUuid": "u-cy"}))
        status, _, body = self.request("GET", "/kestrom/api/device/list", headers=token)
        self.assertEqual((status, json.loads(body)["code"]), (401, "ERR_INVALID_TOKEN"))

    def open_websocket(self, headers):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        channel = self.tls.wrap_socket(raw, server_hostname="127.0.0.1")
        lines = ["GET /websocket/ws?userIds=ada HTTP/1.1", "Host: 127.0.0.1:%d" % self.port,
                 "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
        lines += ["%s: %s" % pair for pair in headers.items()]
        channel.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += channel.recv(1)
        return channel, head.decode()

    def test_the_push_websocket_is_the_origins_own_and_checks_the_token(self):
        self.command(op="ws_clear")
        channel, head = self.open_websocket({"x-token": "tok-nobody", "x-user-id": "u"})
        channel.close()
        self.assertTrue(head.startswith("HTTP/1.1 401"), head)
        token = self.signed_in_token()["token"]
        channel, head = self.open_websocket({"x-token": token, "x-user-id": "u"})
        try:
            self.assertTrue(head.startswith("HTTP/1.1 101"), head)
            self.assertIn("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)
            mask = b"\x01\x02\x03\x04"
            text = b"hello"
            channel.sendall(b"\x81" + bytes([0x80 | len(text)]) + mask +
                            bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
            self.assertEqual(self.command(op="ws_send", text="4711")["sent"], 1)
            self.assertEqual(channel.recv(6), b"\x81\x044711")
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                texts = [r for r in self.command(op="ws_records")["records"]
                         if r["kind"] == "text"]
                if texts:
                    break
                time.sleep(0.05)
            self.assertEqual([r["text"] for r in texts], ["hello"])
            self.command(op="ws_close", code=4000)
            self.assertEqual(channel.recv(4), b"\x88\x02\x0f\xa0")
        finally:
            channel.close()
        refused = [r["refused"] for r in self.command(op="ws_records")["records"]
                   if r["kind"] == "handshake"]
        self.assertEqual(refused, [401, 0])

    def test_unknown_paths_and_methods(self):
        self.assertEqual(self.request("GET", "/nowhere")[0], 404)
        self.assertEqual(self.request("POST", "/getIpInfo")[0], 405)
        status, _, body = self.request("HEAD", "/getIpInfo")
        self.assertEqual((status, body), (200, b""))

    def test_a_closed_answer_and_a_bad_command(self):
        self.command(op="script", path="/x", answers=[{"close": True}])
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.request("GET", "/x")
        self.server.stdin.write('{"op": "nonsense"}\n')
        self.server.stdin.flush()
        self.assertFalse(json.loads(self.server.stdout.readline())["ok"])


def encrypt(text):
    from cryptography.hazmat.primitives import padding
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode()) + padder.finalize()
    cipher = account_routes._cipher().encryptor()
    return base64.b64encode(cipher.update(data) + cipher.finalize()).decode()


def decrypt_list(ciphertext, uuid):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = hashlib.md5((keys.key() + uuid).encode()).hexdigest()[:16].encode()
    decryptor = Cipher(algorithms.AES(key), modes.CBC(keys.iv().encode())).decryptor()
    padded = decryptor.update(base64.b64decode(ciphertext)) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(padded) + unpadder.finalize()).decode()


if __name__ == "__main__":
    unittest.main()
