"""The route table of the stand-in back end: (method, path) -> handler(request, store) -> answer.

Later paths register with @route in this module or in a module that imports it and is imported
below. A handler returns an answer as server.py describes it.
"""

API = "/kestrom/api"

_ROUTES = {}


def route(method, path):
    def register(handler):
        _ROUTES[(method, path)] = handler
        return handler
    return register


def envelope(data=None, code="0", msg="ok", success=True, status=200, headers=None):
    body = {"code": code, "msg": msg, "success": success}
    if data is not None:
        body["data"] = data
    return {"status": status, "body": body, "headers": headers or []}


def refusal(code, msg, status=401):
    return envelope(code=code, msg=msg, success=False, status=status)


def signed_in(request, store):
    """The account of the request's "x-token", or the refusal to answer with."""
    token = request.header("x-token")
    if not token:
        return None, refusal("ERR_TOKEN_NOT_EXIST", "token does not exist")
    account = store.by_token(token)
    if account is None:
        return None, refusal("ERR_INVALID_TOKEN", "invalid token")
    return account, None


def answer(request, store):
    # HEAD is answered as GET would be, without the body.
    method = "GET" if request.method == "HEAD" else request.method
    handler = _ROUTES.get((method, request.path))
    if handler is None:
        if any(path == request.path for _, path in _ROUTES):
            return envelope(code="METHOD_NOT_ALLOWED", msg="method not allowed", success=False,
                            status=405)
        return envelope(code="NOT_FOUND", msg="no such path", success=False, status=404)
    return handler(request, store)


@route("GET", API + "/member/getInfo")
def member_get_info(request, store):
    account, refused = signed_in(request, store)
    if refused:
        return refused
    member = dict(account.get("member", {}))
    member["newToken"] = store.rotate_token(account["email"])
    return envelope(member)


@route("GET", API + "/workTicket/unread/query")
def work_ticket_unread(request, store):
    account, refused = signed_in(request, store)
    if refused:
        return refused
    count = int(account.get("unread", 0))
    return envelope({"flag": count > 0, "unReadCount": count})


@route("GET", "/getIpInfo")
def ip_info(request, store):
    return {"status": 200, "body": {
        "request": "127.0.0.1", "startIp": "127.0.0.0", "endIP": "127.255.255.255",
        "country": "Loopback", "country_code": "ZZ", "province": "", "city": "",
        "isp": "stand-in", "source": "stand-in"}}


import connect_routes  # noqa: E402,F401  (the connect road's routes register themselves)
# Further groups of paths.
import faq  # noqa: E402,F401  (registers "/faq/..." in the table above)
