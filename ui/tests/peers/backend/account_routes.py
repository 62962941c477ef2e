"""Sign-in and account paths of the stand-in: the web sign-in page, e-mail sign-in, the device
token with its device limit, devices, passwords, sign-up and deletion.

They replace the bare answers calls.py gives these paths. Passwords and the web sign-in's
request code arrive AES-128-CBC encrypted (PKCS7, Base64) under the build's key and IV
(keys.py). A test that needs another answer scripts it.

An account may carry "devices" (records as the device list answers them, "deviceID" a number)
and "deviceLimit" (default 3). The mailed code of sign-up and reset is always "123456".
"""

import base64
import json
import secrets
import threading
import time
from urllib.parse import quote

import calls  # noqa: F401  its bare answers first, replaced below
import keys
import routes
from routes import API, envelope, refusal, route

CODE = "123456"
DEFAULT_ROUTER_NAME = "smart"  # the route of an account with no location picked
_lock = threading.Lock()
_base_tokens = {}  # base token -> e-mail
_sign_ins = []     # the decrypted request codes of the web sign-in page, in order


def _cipher():
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = keys.key().encode()
    iv = keys.iv().encode()
    if len(key) not in (16, 24, 32) or len(iv) != 16:
        raise ValueError("the AES key needs 16, 24 or 32 characters and the IV 16")
    return Cipher(algorithms.AES(key), modes.CBC(iv))


def decrypt(text):
    """The clear text of a Base64 AES text; ValueError when it is none."""
    data = base64.b64decode(text, validate=True)
    plain = _cipher().decryptor()
    padded = plain.update(data) + plain.finalize()
    pad = padded[-1] if padded else 0
    if not 1 <= pad <= 16 or padded[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    return padded[:-pad].decode("utf-8")


def sign_ins():
    with _lock:
        return list(_sign_ins)


def _base_token_for(email):
    token = "base-" + secrets.token_hex(8)
    with _lock:
        _base_tokens[token] = email
    return token


def _account_of_base(store, token):
    with _lock:
        email = _base_tokens.get(token)
    return next((a for a in store.accounts() if a["email"] == email), None) if email else None


def _password_of(body, key):
    try:
        return decrypt(body.get(key) or "")
    except (ValueError, TypeError):
        return None


@route("GET", "/signin")
def sign_in_page(request, store):
    """Decrypts the code to its four members and redirects to the callback with a base token."""
    try:
        members = json.loads(decrypt(request.query.get("code", "")),
                             object_pairs_hook=lambda pairs: pairs)
    except (ValueError, TypeError) as error:
        return {"status": 400, "body": "bad code: %s" % error}
    if [key for key, _ in members] != ["scheme", "currentDate", "clientId", "language"]:
        return {"status": 400, "body": "bad members"}
    code = dict(members)
    with _lock:
        _sign_ins.append(code)
    email = request.query.get("account") or store.accounts()[0]["email"]
    target = "%sauth/callback?token=%s&type=google" % (code["scheme"],
                                                       quote(_base_token_for(email)))
    return {"status": 302, "body": "", "headers": [["Location", target]]}


@route("POST", API + "/base/V2Login")
def login(request, store):
    body = request.json() or {}
    account = next((a for a in store.accounts() if a["email"] == body.get("username")), None)
    if account is None or _password_of(body, "password") != account.get("password"):
        return refusal("ERR_PASSWORD", "Incorrect email or password", status=400)
    return envelope({"baseToken": _base_token_for(account["email"])})


@route("POST", API + "/base/V2GetToken")
def get_token(request, store):
    body = request.json() or {}
    account = _account_of_base(store, body.get("token"))
    if account is None:
        return refusal("ERR_INVALID_TOKEN", "invalid token")
    devices = account.setdefault("devices", [])
    code = body.get("deviceCode", "")
    mine = next((d for d in devices if d.get("code") == code), None)
    if mine is None:
        if len(devices) >= int(account.get("deviceLimit", 3)):
            return envelope(devices, code="ERR_NO_ENOUGH_LICENSE", msg="Device limit reached",
                            success=False, status=403)
        mine = {"deviceID": max([d["deviceID"] for d in devices] + [100]) + 1, "code": code,
                "name": body.get("deviceName", ""), "os": body.get("deviceOs", ""),
                "type": body.get("deviceType", ""), "isOnline": True,
                "loginDate": int(time.time() * 1000), "userUuid": account.get("uuid", "")}
        devices.append(mine)
    account["token"] = "tok-" + secrets.token_hex(12)
    store.put(account)
    return envelope({"token": account["token"], "deviceCode": code,
                     "expiresAt": int(time.time()) + 86400,
                     "routerName": account.get("routerName", DEFAULT_ROUTER_NAME)})


@route("GET", API + "/clientUser/getInfo")
def user_info(request, store):
    account, refused = routes.signed_in(request, store)
    if refused:
        return refused
    return envelope({"uuid": account.get("uuid", ""), "email": account["email"],
                     "pwdIsNull": not account.get("password"), "companyID": 1, "groupID": 1,
                     "routerName": account.get("routerName", DEFAULT_ROUTER_NAME)})


@route("GET", API + "/device/list")
def device_list(request, store):
    account, refused = routes.signed_in(request, store)
    if refused:
        return refused
    return envelope([dict(d, deviceID=str(d["deviceID"])) for d in account.get("devices", [])])


@route("POST", API + "/base/clientUser/V2Offline")
def offline(request, store):
    body = request.json() or {}
    if body.get("flag") == "xtoken":
        account = store.by_token(body.get("token"))
    else:
        account = _account_of_base(store, body.get("token"))
    if account is None:
        return refusal("ERR_INVALID_TOKEN", "invalid token")
    ids = set(body.get("deviceIds") or [])
    account["devices"] = [d for d in account.get("devices", []) if d["deviceID"] not in ids]
    store.put(account)
    return envelope({})


@route("POST", API + "/clientUser/modifyPwd")
def modify_password(request, store):
    account, refused = routes.signed_in(request, store)
    if refused:
        return refused
    body = request.json() or {}
    if _password_of(body, "oldPwd") != account.get("password"):
        return refusal("ERR_PASSWORD", "Incorrect password", status=400)
    account["password"] = _password_of(body, "newPwd")
    store.put(account)
    return envelope({})


@route("POST", API + "/clientUser/initPwd")
def init_password(request, store):
    account, refused = routes.signed_in(request, store)
    if refused:
        return refused
    account["password"] = _password_of(request.json() or {}, "password")
    store.put(account)
    return envelope({})


@route("POST", API + "/clientUser/destroyData")
def destroy(request, store):
    account, refused = routes.signed_in(request, store)
    if refused:
        return refused
    account["token"] = ""
    account["deleted"] = True
    store.put(account)
    return envelope({})


def _code_request(request, store):
    body = request.json() or {}
    if "@" not in str(body.get("email", "")):
        return refusal("ERR_EMAIL", "Email is invalid", status=400)
    return envelope({})


route("POST", API + "/base/register/email/sendCode")(_code_request)
route("POST", API + "/base/clientUser/forgetPwd/send")(_code_request)


@route("POST", API + "/base/register/check")
def register(request, store):
    body = request.json() or {}
    if body.get("verifyCode") != CODE:
        return refusal("ERR_CODE", "Verification code is wrong", status=400)
    if any(a["email"] == body.get("email") for a in store.accounts()):
        return refusal("ERR_EXISTS", "Account exists", status=400)
    store.put({"email": body.get("email"), "password": _password_of(body, "password"),
               "uuid": secrets.token_hex(16), "token": "", "member": {}, "unread": 0})
    return envelope({})


@route("POST", API + "/base/clientUser/forgetPwd/check")
def reset(request, store):
    body = request.json() or {}
    account = next((a for a in store.accounts() if a["email"] == body.get("email")), None)
    if account is None or body.get("code") != CODE:
        return refusal("ERR_CODE", "Verification code is wrong", status=400)
    account["password"] = _password_of(body, "password")
    account["token"] = ""
    store.put(account)
    return envelope({})
