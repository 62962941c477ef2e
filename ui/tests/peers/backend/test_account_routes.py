"""Checks of the stand-in's sign-in and account paths, called in process."""

import base64
import json
import os
import unittest
from urllib.parse import parse_qs, urlsplit

os.environ.setdefault("ZYVRA_BUILTIN_AES_KEY", "k" * 16)
os.environ.setdefault("ZYVRA_BUILTIN_AES_IV", "v" * 16)

import account_routes  # noqa: E402
import routes  # noqa: E402
from server import Request  # noqa: E402
from store import Store  # noqa: E402


def encrypt(text):
    from cryptography.hazmat.primitives import padding
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode()) + padder.finalize()
    cipher = account_routes._cipher().encryptor()
    return base64.b64encode(cipher.update(data) + cipher.finalize()).decode()


class AccountRoutes(unittest.TestCase):
    def setUp(self):
        self.store = Store([{"email": "ada@example.test", "password": "pw", "uuid": "u-1",
                             "token": "tok-1", "deviceLimit": 1,
                             "devices": [{"deviceID": 7, "code": "other", "name": "Old"}]}])

    def call(self, method, path, body=None, query=None, token=None):
        headers = [["x-token", token]] if token else []
        request = Request(method, path, query or {}, headers,
                          json.dumps(body).encode() if body is not None else b"")
        return routes.answer(request, self.store)

    def test_sign_in_page_decrypts_and_redirects(self):
        code = json.dumps({"scheme": "zyvraofficial://", "currentDate": 1, "clientId": "c",
                           "language": "en_US"}, separators=(",", ":"))
        answer = self.call("GET", "/signin", query={"code": encrypt(code)})
        self.assertEqual(answer["status"], 302)
        target = urlsplit(dict(answer["headers"])["Location"])
        self.assertEqual((target.scheme, target.netloc, target.path),
                         ("zyvraofficial", "auth", "/callback"))
        self.assertEqual(parse_qs(target.query)["type"], ["google"])
        self.assertEqual(account_routes.sign_ins()[-1]["language"], "en_US")
        bad = json.dumps({"language": "en_US", "scheme": "x://", "currentDate": 1, "clientId": "c"})
        self.assertEqual(self.call("GET", "/signin", query={"code": encrypt(bad)})["status"], 400)

    def test_device_limit_then_removal_then_token(self):
        login = self.call("POST", routes.API + "/base/V2Login",
                          {"username": "ada@example.test", "password": encrypt("pw")})
        base = login["body"]["data"]["baseToken"]
        refused = self.call("POST", routes.API + "/base/V2GetToken",
                            {"token": base, "flag": "password", "deviceCode": "dev-1"})
        self.assertEqual(refused["body"]["code"], "ERR_NO_ENOUGH_LICENSE")
        self.assertEqual(refused["body"]["data"][0]["deviceID"], 7)
        self.call("POST", routes.API + "/base/clientUser/V2Offline",
                  {"flag": "password", "token": base, "deviceIds": [7]})
        granted = self.call("POST", routes.API + "/base/V2GetToken",
                            {"token": base, "flag": "password", "deviceCode": "dev-1"})
        token = granted["body"]["data"]["token"]
        devices = self.call("GET", routes.API + "/device/list", token=token)["body"]["data"]
        self.assertEqual([d["code"] for d in devices], ["dev-1"])
        self.assertIsInstance(devices[0]["deviceID"], str)
        info = self.call("GET", routes.API + "/clientUser/getInfo", token=token)["body"]["data"]
        self.assertEqual((info["email"], info["pwdIsNull"]), ("ada@example.test", False))

    def test_wrong_password_is_refused(self):
        answer = self.call("POST", routes.API + "/base/V2Login",
                           {"username": "ada@example.test", "password": encrypt("nope")})
        self.assertFalse(answer["body"]["success"])


if __name__ == "__main__":
    unittest.main()
