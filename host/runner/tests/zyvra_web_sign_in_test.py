#!/usr/bin/python3
"""The browser sign-in of Zyvra end to end, in the desktop of zyvra_desktop_test.py: a tap on the
settings tab's account row while signed out opens the sign-in page through the xdg-open on PATH
(a recorder of this test's), the stand-in's page redirects to the callback, and a second Zyvra
started with it hands it to the first, which signs in. A callback nobody waits for is dropped.
Usage: zyvra_web_sign_in_test.py ZYVRA SCREENSHOT_DIR FAKE_LOGIND STAND_IN_SERVER (the stand-in
answers the sign-in paths with ZYVRA_BUILTIN_AES_KEY and ZYVRA_BUILTIN_AES_IV in the
environment)."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import sys
import time
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zyvra_desktop_test as desktop_test  # noqa: E402  the desktop, its waits and the stand-in
from zyvra_desktop_test import LIMIT, Desktop, expect, run, wait_for  # noqa: E402

SKIPPED = 77
SETTINGS_TAB = (281, 642)   # in the 375x667 window: the right tab
ACCOUNT_ROW = (187, 85)     # below the settings tab's logo
OPENER = """#!/usr/bin/python3
import sys
with open(%r, "a") as record:
    record.write(" ".join(sys.argv[1:]) + "\\n")
"""


class SignInDesktop(Desktop):
    """The desktop with the stand-in's sign-in paths and a recording xdg-open first on PATH."""

    def __init__(self, locale=desktop_test.LOCALES["en"]):
        super().__init__(locale)
        tools = os.path.join(self.root, "bin")
        os.makedirs(tools)
        self.opened = os.path.join(self.root, "opened.txt")
        opener = os.path.join(tools, "xdg-open")
        with open(opener, "w") as script:
            script.write(OPENER % self.opened)
        os.chmod(opener, 0o755)
        self.env["XDG_STATE_HOME"] = os.path.join(self.home, ".local", "state")
        self.env["PATH"] = tools + os.pathsep + self.env.get("PATH", "/usr/bin:/bin")
        # Qt's own opener for a plain X desktop is xdg-open; nothing may point it elsewhere.
        for name in ("BROWSER", "DEFAULT_BROWSER", "QT_QPA_PLATFORMTHEME"):
            self.env.pop(name, None)

    def requests(self, path):
        return self.command({"op": "records", "path": path})["records"]

    def tap(self, x, y):
        """A click at (x, y) of the window."""
        found = run(["xdotool", "getwindowgeometry", "--shell", self.window()], self.env)
        place = dict(line.split("=", 1) for line in found.split())
        x, y = int(place["X"]) + x, int(place["Y"]) + y
        run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], self.env)
        time.sleep(0.8)

    def opened_urls(self):
        try:
            with open(self.opened, encoding="utf-8") as record:
                return record.read().split()
        except FileNotFoundError:
            return []

    def user_record(self):
        """The stored user record, decrypted; None while there is none."""
        path = os.path.join(self.config, "userInfo.json")
        try:
            with open(path, encoding="utf-8") as stored:
                text = stored.read().strip()
        except FileNotFoundError:
            return None
        if not text:
            return None
        return json.loads(decrypt(text))

    def events(self, name):
        """The analytics events of that name so far."""
        path = os.path.join(self.env["XDG_STATE_HOME"], "zyvra", "events.jsonl")
        try:
            with open(path, encoding="utf-8") as events:
                return [e for e in map(json.loads, events) if e.get("name") == name]
        except FileNotFoundError:
            return []

    def hand_over(self, url):
        """A second Zyvra with `url`; it hands it to the first and ends with 0."""
        second = self.start(url)
        try:
            expect(second.wait(LIMIT) == 0, "the second start did not hand the URL over")
        except Exception:
            desktop_test.stop(second)
            raise
        expect(wait_for(lambda: "---Url received: zyvraofficial://auth/callback" in
                        self.log("operation")), "the callback did not reach the first Zyvra")


def decrypt(text):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = os.environ["ZYVRA_BUILTIN_AES_KEY"].encode()
    iv = os.environ["ZYVRA_BUILTIN_AES_IV"].encode()
    plain = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = plain.update(base64.b64decode(text)) + plain.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(padded) + unpadder.finalize()).decode("utf-8")


def follow_sign_in_page(desktop, url):
    """What the browser does: fetch the page (trusting only the test's CA) and take its
    redirect, which is the callback."""
    parts = urlsplit(url)
    origin = urlsplit(desktop.env["ZYVRA_API_ORIGIN"])
    expect((parts.scheme, parts.netloc, parts.path) == ("https", origin.netloc, "/signin"),
           f"the browser was sent to {parts.scheme}://{parts.netloc}{parts.path}")
    context = ssl.create_default_context(cafile=desktop.env["ZYVRA_API_CA_FILE"])
    connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context,
                                             timeout=LIMIT)
    try:
        connection.request("GET", parts.path + "?" + parts.query)
        answer = connection.getresponse()
        answer.read()
        expect(answer.status == 302, f"the sign-in page answered {answer.status}")
        return answer.getheader("Location")
    finally:
        connection.close()


def check_browser_sign_in():
    desktop = SignInDesktop()
    try:
        desktop.launch()
        expect(desktop.user_record() is None, "a user record before signing in")
        desktop.tap(*SETTINGS_TAB)
        desktop.tap(*ACCOUNT_ROW)
        opened = wait_for(desktop.opened_urls)
        expect(len(opened) == 1, f"the browser was opened {len(opened)} times")
        callback = follow_sign_in_page(desktop, opened[0])
        token = re.fullmatch(r"zyvraofficial://auth/callback\?token=([^&]+)&type=google",
                             callback or "")
        expect(token, "the sign-in page did not redirect to the callback")
        desktop.hand_over(callback)

        record = wait_for(desktop.user_record)
        expect(record is not None, "no user record after the callback")
        ada = next(a for a in desktop.command({"op": "accounts"})["accounts"]
                   if a["email"] == "ada@example.test")
        expect(record.get("email") == "ada@example.test", "the record is not ada's")
        expect(record.get("token") == ada["token"], "the record lacks the exchanged token")
        expect(record.get("baseToken") == token.group(1), "the record lacks the base token")
        expect(record.get("loginType") == "google", "the record lacks the sign-in type")
        expect(wait_for(lambda: desktop.events("user_sign_in")), "no sign-in event")
        exchanges = desktop.requests("/kestrom/api/base/V2GetToken")
        expect(len(exchanges) == 1, f"{len(exchanges)} token exchanges")
        # The base token is a secret: the log shows its length only.
        logs = desktop.log("operation") + desktop.log("native")
        expect(token.group(1) not in logs, "a log carries the base token")
        expect(ada["token"] not in logs, "a log carries the token")
        time.sleep(1.0)  # the pages settle on "/main"
        desktop.screenshot("zyvra-en-web-signed-in.png")

        # Signed in, nothing waits any more: a repeat of the callback is dropped.
        desktop.hand_over(callback)
        expect(wait_for(lambda: "Url dropped: no sign-in waits" in desktop.log("operation")),
               "the late callback was not dropped")
        expect(len(desktop.requests("/kestrom/api/base/V2GetToken")) == 1,
               "the late callback was exchanged")
        expect(len(desktop.events("user_sign_in")) == 1, "more than one sign-in event")
        desktop.zyvra.send_signal(signal.SIGTERM)
        expect(desktop.ended() == 0, "SIGTERM did not end Zyvra with 0")
    finally:
        desktop.close()


def check_callback_without_sign_in():
    desktop = SignInDesktop()
    try:
        desktop.launch()
        desktop.command({"op": "clear"})
        desktop.hand_over("zyvraofficial://auth/callback?token=base-unasked&type=google")
        time.sleep(2.0)  # room for an exchange that must not come
        expect(desktop.requests("/kestrom/api/base/V2GetToken") == [],
               "a callback nobody asked for was exchanged")
        expect(desktop.user_record() is None, "a callback nobody asked for signed in")
        expect(desktop.events("user_sign_in") == [], "a sign-in event")
        expect(desktop.opened_urls() == [], "the browser was opened")
        desktop.screenshot("zyvra-en-unasked-callback.png")
        desktop.zyvra.send_signal(signal.SIGTERM)
        expect(desktop.ended() == 0, "SIGTERM did not end Zyvra with 0")
    finally:
        desktop.close()


def main():
    missing = [tool for tool in ("Xvfb", "xdotool", "trayer", "dbus-daemon", "import")
               if shutil.which(tool) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed", flush=True)
        return SKIPPED
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    checks = [("browser sign-in through a second start", check_browser_sign_in),
              ("a callback with no sign-in waiting", check_callback_without_sign_in)]
    return desktop_test.run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())
