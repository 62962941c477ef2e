"""Routes of the exit locations: the encrypted exit-location list and the favourites. The region
check, the connection configuration and the group rules are the back-end calls' routes
(calls.py); the configuration and the locations come from this folder's fixtures/connect.json,
the locations' icons from flags.py on the origin the request was sent to.

The list is encrypted as the service does it: AES-128-CBC with PKCS#7 under the first 16 hex
digits of MD5(built-in key + the user's uuid), with the built-in IV, as Base64 (keys.py). An
account may carry its own "dropOffPoints" and "favorites"; the fixture's are used otherwise.
"""

import base64
import copy
import hashlib
import json
import os
import threading

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import flags
import keys
from routes import API, envelope, route, signed_in

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "connect.json")

with open(FIXTURE, encoding="utf-8") as _file:
    CONNECT = json.load(_file)

_lock = threading.Lock()  # one change of an account's favourites at a time


def _favorites_of(account):
    return list(account.get("favorites", CONNECT["favorites"]))


def _change_favorites(store, account, change):
    with _lock:
        current = store.by_token(account["token"]) or account
        codes = _favorites_of(current)
        change(codes)
        current["favorites"] = codes
        store.put(current)


def encrypt_list(plain, uuid):
    key_text = keys.key()
    iv = keys.iv().encode()
    key = hashlib.md5((key_text + uuid).encode()).hexdigest()[:16].encode()
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(encryptor.update(data) + encryptor.finalize()).decode("ascii")


def _with_icons(groups, origin):
    """The fixture's locations with the icons this origin serves (flags.py)."""
    filled = copy.deepcopy(groups)
    for point in (p for group in filled.values() for p in group):
        if not point.get("iconUrl"):
            point["iconUrl"] = flags.icon_url(origin, point.get("countryCode", ""))
    return filled


@route("GET", API + "/dropOffPoint/getV2")
def drop_off_points(request, store):
    account, refused = signed_in(request, store)
    if refused:
        return refused
    points = account.get("dropOffPoints")
    if points is None:
        points = _with_icons(CONNECT["dropOffPoints"], "https://" + request.header("host", ""))
    plain = json.dumps(points)
    return envelope({"ciphertext": encrypt_list(plain, account.get("uuid", ""))})


@route("GET", API + "/clientUser/collections")
def favorite_list(request, store):
    account, refused = signed_in(request, store)
    if refused:
        return refused
    codes = _favorites_of(account)
    return envelope([{"user_uuid": account.get("uuid", ""), "qnode_code": code, "area": "",
                      "city": ""} for code in codes])


def _collection_code(request):
    try:
        body = json.loads(request.body or b"{}")
    except ValueError:
        return None
    code = body.get("qnode_code") if isinstance(body, dict) else None
    return code if isinstance(code, str) and code else None


def _collection_call(request, store, change):
    """Adds or removes the body's code among the signed-in account's favourites."""
    account, refused = signed_in(request, store)
    if refused:
        return refused
    code = _collection_code(request)
    if code is None:
        return envelope(code="BAD_REQUEST", msg="qnode_code missing", success=False, status=400)
    _change_favorites(store, account, lambda codes: change(codes, code))
    return envelope()


@route("POST", API + "/clientUser/collection")
def favorite_add(request, store):
    return _collection_call(request, store,
                            lambda codes, code: codes.append(code) if code not in codes else None)


@route("DELETE", API + "/clientUser/collection")
def favorite_delete(request, store):
    return _collection_call(request, store,
                            lambda codes, code: codes.remove(code) if code in codes else None)
