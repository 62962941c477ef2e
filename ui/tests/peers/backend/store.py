"""The in-memory account store of the stand-in back end."""

import copy
import json
import secrets
import threading

DEFAULT_FIXTURE = __file__.rsplit("/", 1)[0] + "/fixtures/accounts.json"


class Store:
    def __init__(self, accounts):
        self._lock = threading.Lock()
        self._accounts = {a["email"]: dict(a) for a in accounts}

    @classmethod
    def load(cls, path=None):
        with open(path or DEFAULT_FIXTURE, encoding="utf-8") as fixture:
            return cls(json.load(fixture)["accounts"])

    def accounts(self):
        with self._lock:
            return copy.deepcopy(list(self._accounts.values()))

    def put(self, account):
        with self._lock:
            self._accounts[account["email"]] = dict(account)

    def by_token(self, token):
        """A copy of the account whose token this is, or None."""
        if not token:
            return None
        with self._lock:
            for account in self._accounts.values():
                if account.get("token") == token:
                    return copy.deepcopy(account)
        return None

    def rotate_token(self, email):
        """Gives the account a new token, which replaces the old one; returns it."""
        with self._lock:
            token = "tok-" + secrets.token_hex(12)
            self._accounts[email]["token"] = token
            return token
