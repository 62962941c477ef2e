"""Checks of the stand-in back end itself: scripts, records, routes and the control channel."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest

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
            [sys.executable, "-B", HERE + "/server.py", "--cert", d + "/s.pem", "--key", d + "/s.key"],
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


if __name__ == "__main__":
    unittest.main()
