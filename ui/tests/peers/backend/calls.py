"""Routes of the back-end calls, the trace origin and the push websocket of the stand-in.

The routes register in the route table of routes.py. `start` opens the trace origin beside the
main server with the same certificate; the push websocket is the main server's own "/websocket/ws"
(push_socket.py). `control` answers the websocket's control commands:

  ws_records  the websocket handshakes (raw target, headers) and the client's frames, in order.
  ws_script   {"refuse": status}: refuse the next handshakes with that status (0 accepts again).
  ws_send     {"text"} or {"bytes_b64"}: one frame to every open connection.
  ws_close    {"code"?}: closes every open connection from the server's side.
  ws_open     the number of open connections.
"""

import copy
import ssl
import threading

import routes
from connect_routes import CONNECT
from push_socket import PushSocket
from routes import API, envelope, route

WS_PATH = "/websocket/ws"
TRACE_PATH = "/cdn-cgi/trace"
TRACE_BODY = ("fl=1f1\nh=127.0.0.1\nip=127.0.0.1\nts=1700000000.1\nvisit_scheme=https\n"
              "uag=stand-in\ncolo=LHR\nsliver=none\nhttp=http/1.1\nloc=ZZ\ntls=TLSv1.3\n"
              "sni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n")


def _ok(request, store):
    return envelope({})


def _token_call(request, store):
    account, refused = routes.signed_in(request, store)
    return refused or envelope({})


# Calls that only need to be answered: the test reads their records.
for _method, _path, _handler in [
        ("POST", "/base/register/check", _ok), ("POST", "/base/register/email/sendCode", _ok),
        ("POST", "/base/V2Login", _ok), ("POST", "/base/V2GetToken", _ok),
        ("POST", "/base/clientUser/V2Offline", _ok),
        ("POST", "/base/clientUser/forgetPwd/check", _ok),
        ("POST", "/base/clientUser/forgetPwd/send", _ok),
        ("GET", "/device/list", _token_call), ("GET", "/clientUser/getInfo", _token_call),
        ("POST", "/clientUser/modifyPwd", _token_call),
        ("POST", "/clientUser/destroyData", _token_call),
        ("GET", "/clientUser/regionalRestrict/check", _token_call),
        ("POST", "/clientUser/initPwd", _token_call),
        ("POST", "/report/diagLog/upload", _token_call),
        ("POST", "/report/problem/add", _token_call),
        ("POST", "/v2/workTicket/create", _token_call), ("POST", "/workTicket/reply", _token_call),
        ("GET", "/workTicket/desc/query", _token_call), ("POST", "/workTicket/close", _token_call),
        ("GET", "/workTicket/list/query", _token_call),
        ("POST", "/zClient/exception/checkPoint", _ok)]:
    route(_method, API + _path)(_handler)


# Where the configuration's proxy points: the relay a run of the whole client starts beside the
# stand-in (server.py --relay, --relay-sni). A test relay's certificate is signed by no root the
# core trusts (it trusts only its built-in ones), so such a relay is named with
# --relay-skip-cert-verify, as the service names its own proxies that need it.
relay = {"host": "127.0.0.1", "port": 443, "sni": "relay.zyvra.test", "skip_cert_verify": False}


def configuration():
    """The connection configuration as the service gives it: the fixture's, its one default
    proxy pointed at the relay."""
    answer = copy.deepcopy(CONNECT["pickUpPointConfig"])
    proxy = next(p for p in answer["proxies"] if p.get("is-default"))
    port = str(relay["port"])
    proxy.update(server=relay["host"], sni=relay["sni"], port=port, pingPort=port,
                 smux={"enable": False}, alpn=["http/1.1"])
    proxy["skip-cert-verify"] = relay["skip_cert_verify"]
    answer["proxies"] = [proxy]
    return answer


@route("GET", API + "/groupRule/get")
def group_rule(request, store):
    account, refused = routes.signed_in(request, store)
    if refused:
        return refused
    # Rules over the one proxy of the configuration's answer.
    return envelope({"companyRule": ["DOMAIN-SUFFIX,example.org,DIRECT"],
                     "defaultRule": ["MATCH,smart"], "groupID": 3, "version": 1,
                     "killSwitch": False})


@route("GET", API + "/pickUpPoint/config")
def pick_up_point(request, store):
    account, refused = routes.signed_in(request, store)
    if refused:
        return refused
    return envelope(configuration())


@route("POST", API + "/base/logout")
def logout(request, store):
    """Ends the token of the account the body names (e-mail and uuid), or of the "x-token"."""
    body = request.json() or {}
    account = store.by_token(request.header("x-token"))
    if account is None:
        account = next((a for a in store.accounts() if a["email"] == body.get("email") and
                        a.get("uuid") == body.get("userUuid")), None)
    if account is not None:
        store.end_token(account["email"])
    return envelope({})


@route("GET", TRACE_PATH)
def trace(request, store):
    return {"status": 200, "body": TRACE_BODY}


push = PushSocket()


def start(server, server_class, handler_class, cert, key):
    """Opens the trace origin; its port for the ready line."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    trace_server = server_class(("127.0.0.1", 0), handler_class)
    trace_server.socket = context.wrap_socket(trace_server.socket, server_side=True,
                                              do_handshake_on_connect=False)
    # The same records and scripts: a test scripts "/cdn-cgi/trace" like any other path.
    trace_server.recorder = server.recorder
    trace_server.scripts = server.scripts
    trace_server.store = server.store
    threading.Thread(target=trace_server.serve_forever, daemon=True).start()
    return {"trace_port": trace_server.server_address[1]}


def handles(op):
    return isinstance(op, str) and op.startswith("ws_")


def control(command):
    return push.control(command)
