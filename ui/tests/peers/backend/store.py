"""The in-memory account store of the stand-in back end."""

import copy
import hashlib
import json
import os
import secrets
import threading

DEFAULT_FIXTURE = __file__.rsplit("/", 1)[0] + "/fixtures/accounts.json"


class Store:
    def __init__(self, accounts, tokens_file=None):
        self._lock = threading.Lock()
        self._accounts = {a["email"]: dict(a) for a in accounts}
        self._tokens_file = tokens_file
        with self._lock:
            self._publish()

    @classmethod
    def load(cls, path=None, tokens_file=None):
        with open(path or DEFAULT_FIXTURE, encoding="utf-8") as fixture:
            return cls(json.load(fixture)["accounts"], tokens_file)

    def _publish(self):
        """Writes the SHA-256 of every valid token, one a line, for the relay that checks them
        (its --passwords); replaced whole, so a reader never sees half of it. Holds the lock."""
        if not self._tokens_file:
            return
        lines = sorted(hashlib.sha256(a["token"].encode()).hexdigest() + "\n"
                       for a in self._accounts.values() if a.get("token"))
        partial = self._tokens_file + ".part"
        with open(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            out.writelines(lines)
        os.replace(partial, self._tokens_file)

    def accounts(self):
        with self._lock:
            return copy.deepcopy(list(self._accounts.values()))

    def put(self, account):
        with self._lock:
            self._accounts[account["email"]] = dict(account)
            self._publish()

    def by_token(self, token):
        """A copy of the account whose token this is, or None."""
        if not token:
            return None
        with self._lock:
            for account in self._accounts.values():
                if account.get("token") == token:
                    return copy.deepcopy(account)
        return None

    def end_token(self, email):
        """The account's token stops being valid (a sign-out)."""
        with self._lock:
            self._accounts[email]["token"] = ""
            self._publish()

    def rotate_token(self, email):
        """Gives the account a new token, which replaces the old one; returns it."""
        with self._lock:
            token = "tok-" + secrets.token_hex(12)
            self._accounts[email]["token"] = token
            self._publish()
            return token
