#!/usr/bin/python3
"""Every route of the route table opened in the running Zyvra, in the desktop of
zyvra_desktop_test.py, signed in against the stand-in back end: in English, Simplified Chinese,
Arabic and Russian, each chosen in the application while the system speaks another. Each page is
pushed through the router by the application's test driver (ZYVRA_TEST_DRIVER), shot to the
screenshot folder, and its back arrow must sit on the side the chosen language reads from. The
picture picker attaches a picture, the conversation's viewer shows one, and the back end refuses
the token on a page, on the main page, during calls, on the exit locations and with the tray menu
open. Zyvra may write nothing to stderr: no
QML warning, no sanitizer report.
Usage: zyvra_walk_test.py ZYVRA SCREENSHOT_DIR FAKE_LOGIND STAND_IN_SERVER [--sign-out-only]
(ZYVRA_BUILTIN_AES_KEY and ZYVRA_BUILTIN_AES_IV in the environment write the signed-in user)."""
import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zyvra_desktop_test as desktop_test  # noqa: E402  the desktop, its waits and the stand-in
from zyvra_desktop_test import LIMIT, Desktop, expect, run, wait_for  # noqa: E402

SKIPPED = 77
SIGN_OUT_ONLY = "--sign-out-only" in sys.argv[5:]
# (short name, the language chosen in the application, the system's locale)
LANGUAGES = [("en", "en_US", "ar_EG.UTF-8"), ("zh", "zh_CN", "ru_RU.UTF-8"),
             ("ar", "ar_SA", "en_US.UTF-8"), ("ru", "ru_RU", "ar_EG.UTF-8")]
RTL = {"ar"}
ROUTES = ["/main", "/locationList", "/signIn", "/loginLimited", "/signUp", "/forgetPassword",
          "/account", "/changePassword", "/deleteAccount", "/devices", "/languages", "/feedback",
          "/reportProblem", "/reportRecordList", "/reportDetails", "/replyProblem", "/about",
          "/log", "/login", "/setPassword"]
PICTURE_COLOUR = (0xFF, 0x80, 0x00)
REFUSED = {"status": 401, "body": {"code": "ERR_TOKEN_EXPIRED", "msg": "token expired",
                                   "success": False}}
API = "/kestrom/api"


def encrypt(text):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = os.environ["ZYVRA_BUILTIN_AES_KEY"].encode()
    iv = os.environ["ZYVRA_BUILTIN_AES_IV"].encode()
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(encryptor.update(data) + encryptor.finalize()).decode()


class WalkDesktop(Desktop):
    """The desktop with a signed-in user, a language chosen in the application, the test driver
    and Zyvra's stderr kept."""

    def __init__(self, chosen, system):
        super().__init__(system)
        self.stand_in = next(p for p in self.processes if p.args[2:3] == [desktop_test.STAND_IN])
        self.driver_path = os.path.join(self.root, "driver.sock")
        self.env.update(ZYVRA_TEST_DRIVER=self.driver_path, QTWEBENGINE_DISABLE_SANDBOX="1",
                        XDG_STATE_HOME=os.path.join(self.home, ".local", "state"))
        preferences = os.path.join(self.home, ".config", "zyvra")
        os.makedirs(preferences)
        with open(os.path.join(preferences, "preferences.json"), "w") as out:
            json.dump({"ui.language": chosen}, out)
        os.makedirs(self.config)
        with open(os.path.join(self.config, "userInfo.json"), "w") as out:
            out.write(encrypt('{"uuid":"3f0c6a52-2d4e-4b8e-9a51-0c9b7d6e1a01",'
                              '"email":"ada@example.test","token":"tok-ada-1"}'))
        self.picture = os.path.join(self.root, "shot.png")
        run(["convert", "-size", "160x120", "xc:#ff8000", self.picture], self.env)
        self.errors_path = os.path.join(self.root, "stderr.txt")
        self.errors = open(self.errors_path, "w")
        self.driver = None

    def launch(self):
        super().launch(stderr=self.errors)
        self.driver = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.driver.settimeout(LIMIT)
        expect(wait_for(lambda: os.path.exists(self.driver_path)), "the test driver never listened")
        self.driver.connect(self.driver_path)
        self.replies = self.driver.makefile("r", encoding="utf-8")
        expect(wait_for(lambda: self.drive({"op": "state"}).get("route") == "/main"),
               "the main page never came")

    def drive(self, command):
        self.driver.sendall((json.dumps(command) + "\n").encode())
        return json.loads(self.replies.readline() or "{}")

    def items(self, name):
        return self.drive({"op": "find", "name": name}).get("items", [])

    def tap_item(self, name):
        """A tap where the item sits once its page has settled: a page just pushed is laid out
        in steps, and a box read in between (the feedback page's add tile 270 points higher)
        sends the tap elsewhere."""
        seen = []

        def settled():
            found = self.items(name)
            seen.append(found[0] if found else None)
            return len(seen) > 1 and seen[-1] is not None and seen[-1] == seen[-2]
        found = wait_for(settled, step=0.3)
        expect(found, f"no {name} settled on {self.drive({'op': 'state'}).get('route')}: "
                      f"{seen[-3:]}")
        box = seen[-1]
        self.tap(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)

    def focus(self):
        """The keyboard to the main window, as a window manager gives it before a click: the
        bare display does not. The pause lets the window take it before the click comes."""
        run(["xdotool", "windowfocus", "--sync", self.window()], self.env)
        time.sleep(0.5)

    def tap(self, x, y):
        self.focus()
        place = dict(line.split("=", 1) for line in
                     run(["xdotool", "getwindowgeometry", "--shell", self.window()],
                         self.env).split())
        run(["xdotool", "mousemove", "--sync", str(int(place["X"]) + int(x)),
             str(int(place["Y"]) + int(y)), "click", "1"], self.env)
        time.sleep(0.8)

    def stderr_lines(self):
        with open(self.errors_path, encoding="utf-8", errors="replace") as written:
            return [line for line in written.read().splitlines() if line.strip()]

    def close(self):
        if self.driver:
            self.driver.close()
        super().close()
        self.errors.close()


def route_arguments(desktop):
    ticket = {"orderId": 7, "status": "0", "feedbackContent": "The connection drops",
              "createTimestamp": int(time.time() * 1000) - 120000,
              "images": ["file://" + desktop.picture]}
    return {"/reportDetails": {"workTicket": ticket}, "/replyProblem": {"workTicket": ticket},
            "/loginLimited": {"email": "ada@example.test"},
            "/setPassword": {"email": "ada@example.test"}}


def expect_colour(desktop, shot, x, y, colour, what):
    """The screenshot's pixel at window coordinates (x, y) is near that colour."""
    place = dict(line.split("=", 1) for line in
                 run(["xdotool", "getwindowgeometry", "--shell", desktop.window()],
                     desktop.env).split())
    seen = desktop.pixels(shot, 1, 1, int(place["X"]) + int(x), int(place["Y"]) + int(y))[0]
    expect(max(abs(a - b) for a, b in zip(seen, colour)) < 40, f"{what} shows {seen}")


def check_mirroring(desktop, route, rtl):
    """The back arrow, or on the main page the first tab, on the side the language reads from."""
    name = "tab0" if route == "/main" else "backArea"
    found = wait_for(lambda: desktop.items(name), limit=3)
    expect(found, f"{route}: no {name} to tell the direction by")
    centre = found[0]["x"] + found[0]["width"] / 2
    starts_right = centre > 375 / 2
    expect(starts_right == rtl, f"{route}: {name} at x={centre:.0f} in a "
                                f"{'right-to-left' if rtl else 'left-to-right'} language")


def check_version(desktop):
    """The About page shows the version the host reports at launch."""
    match = re.search(r'"appVersion": "([^"(]+)\(', desktop.log("native"))
    expect(match, "the host logged no version")
    line = wait_for(lambda: desktop.items("versionLine"), limit=3)
    expect(line and match.group(1) in line[0].get("text", ""),
           f"About shows {line and line[0].get('text')}, the host {match.group(1)}")


def walk_routes(desktop, short, routes):
    arguments = route_arguments(desktop)
    for route in routes:
        if route != "/main":
            reply = desktop.drive({"op": "push", "route": route,
                                   "arguments": arguments.get(route, {})})
            expect(reply.get("ok"), f"{route}: {reply}")
        expect(wait_for(lambda: desktop.drive({"op": "state"}).get("route") == route, limit=3),
               f"{route} is not on top")
        time.sleep(1.5 if route == "/login" else 0.8)
        desktop.screenshot(f"walk-{short}-{route.strip('/')}.png")
        if route != "/login":  # a web page of the back end's, without the app's bar
            check_mirroring(desktop, route, short in RTL)
        if route == "/about":
            check_version(desktop)
        state = desktop.drive({"op": "popUntil", "route": "/main"})
        expect(state.get("route") == "/main", f"{route}: back to {state}")
        expect(wait_for(lambda: not desktop.drive({"op": "state"}).get("loading"), limit=5),
               f"{route}: a loading indicator outlived the page")
        # A dialog a page left open goes with the back key.
        while desktop.drive({"op": "state"}).get("dialogs"):
            desktop.focus()
            run(["xdotool", "key", "Escape"], desktop.env)
            time.sleep(0.3)


def attach_a_picture(desktop, short):
    desktop.drive({"op": "push", "route": "/reportProblem"})
    desktop.tap_item("addTile")
    # The chooser's caption is the page's "addScreenshot" text in the chosen language.
    title = text_of(short, "addScreenshot")

    # Found among Zyvra's own windows by that caption, compared here: xdotool's name pattern
    # matches only Latin captions. Qt adds the application's name after a dash.
    def windows():
        return {window: run(["xdotool", "getwindowname", window], desktop.env,
                            check=False).strip()
                for window in run(["xdotool", "search", "--onlyvisible", "--pid",
                                   str(desktop.zyvra.pid)], desktop.env, check=False).split()}

    def find_chooser():
        found = [window for window, name in windows().items()
                 if name.split(" \u2014 ")[0] == title]
        return found or None
    chooser = wait_for(find_chooser, limit=2 * LIMIT)  # its first start reads the folder
    if not chooser:
        desktop.screenshot(f"walk-{short}-no-chooser.png")
    expect(chooser, f"the picture chooser did not open; Zyvra's windows: {windows()}")
    run(["xdotool", "windowfocus", "--sync", chooser[0]], desktop.env)
    time.sleep(0.5)
    desktop.screenshot(f"walk-{short}-picker.png")
    run(["xdotool", "type", "--delay", "20", desktop.picture], desktop.env)
    run(["xdotool", "key", "Return"], desktop.env)
    expect(wait_for(lambda: desktop.items("pickedImage")), "no picture attached")
    time.sleep(0.8)  # the grid places it, and a frame draws it
    picked = desktop.items("pickedImage")
    shot = desktop.screenshot(f"walk-{short}-attached.png")
    expect_colour(desktop, shot, picked[0]["x"] + 20, picked[0]["y"] + 40, PICTURE_COLOUR,
                  "the attached picture")
    desktop.drive({"op": "popUntil", "route": "/main"})


TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "../../../ui/src/internationalization/tables")
TABLE_OF = {"en": "english", "zh": "simplified_chinese", "ar": "arabic", "ru": "russian"}


def text_of(short, key):
    with open(os.path.join(TABLES, f"intl_{TABLE_OF[short]}.json"), encoding="utf-8") as table:
        return dict(json.load(table))[key]


def view_a_picture(desktop, short):
    desktop.drive({"op": "push", "route": "/reportDetails",
                   "arguments": route_arguments(desktop)["/reportDetails"]})
    expect(wait_for(lambda: not desktop.drive({"op": "state"}).get("loading"), limit=10),
           "the conversation kept loading")
    desktop.tap_item("conversationImage")
    viewer = wait_for(lambda: desktop.items("viewerImage"), limit=5)
    expect(viewer, "the picture viewer did not open")
    time.sleep(0.8)
    shot = desktop.screenshot(f"walk-{short}-viewer.png")
    # The picture fills the window's width, on black above and below; the conversation's
    # thumbnail covers neither the left edge nor the top.
    for (x, y), colour, what in (((187, 333), PICTURE_COLOUR, "the picture's middle"),
                                 ((12, 333), PICTURE_COLOUR, "the picture's left edge"),
                                 ((187, 60), (0, 0, 0), "the black above the picture")):
        expect_colour(desktop, shot, x, y, colour, f"the viewer at {what}")
    run(["xdotool", "key", "Escape"], desktop.env)
    desktop.drive({"op": "popUntil", "route": "/main"})


def sign_in(desktop, short):
    """The e-mail sign-in as a user fills it: Enter in the password field submits the form."""
    state = lambda: desktop.drive({"op": "state"})  # noqa: E731
    desktop.drive({"op": "push", "route": "/signIn"})
    expect(wait_for(lambda: state().get("route") == "/signIn", limit=3), "no sign-in page")
    time.sleep(1.0)  # the page fills in what it remembered once it is ready
    for field, text in (("emailField", "ada@example.test"), ("passwordField", "correct horse")):
        desktop.tap_item(field)  # what the page remembered goes first
        run(["xdotool", "key", "ctrl+a", "BackSpace"], desktop.env)
        run(["xdotool", "type", "--delay", "10", text], desktop.env)
    typed = (desktop.items("emailField") or [{}])[0].get("text")
    expect(typed == "ada@example.test", f"the e-mail field holds {typed!r} after typing")
    desktop.screenshot(f"walk-{short}-sign-in-filled.png")
    run(["xdotool", "key", "Return"], desktop.env)
    expect(wait_for(lambda: state().get("signedIn") and state().get("route") == "/main",
                    limit=10), f"Enter did not sign in: {state()}")


def open_tray_menu(desktop):
    icon = wait_for(desktop.tray_icon)
    expect(icon, "no icon in the tray")
    width, height, x, y = icon
    run(["xdotool", "mousemove", "--sync", str(x + width // 2), str(y + height // 2), "click",
         "1"], desktop.env)


# (name, the route, its call's path, the refusal, whether the tray menu is open meanwhile); the
# calls during a call again and again, as a user who keeps signing in would.
REFUSALS = [("on a page", "/devices", "/device/list", REFUSED, False),
            ("during a call", "/devices", "/device/list", dict(REFUSED, delay=1.5), False),
            ("during a call again", "/devices", "/device/list", dict(REFUSED, delay=0.5), False),
            ("during a call a third time", "/devices", "/device/list", dict(REFUSED, delay=0.2),
             False),
            ("on the exit locations", "/locationList", "/dropOffPoint/getV2",
             dict(REFUSED, delay=1.0), False),
            ("with the tray menu open", "/devices", "/device/list", dict(REFUSED, delay=1.5),
             True)]


def forced_sign_outs(desktop, short):
    """The back end refuses the token on a page, during a call (again and again), on the exit
    locations, with the tray menu open, and on the main page; each refusal ends the session, so
    the user signs in again before the next."""
    state = lambda: desktop.drive({"op": "state"})  # noqa: E731
    for name, route, path, answer, tray in REFUSALS:
        # The stored user is confirmed a moment after the start.
        if not wait_for(lambda: state().get("signedIn"), limit=5):
            sign_in(desktop, short)
        desktop.command({"op": "script", "path": API + path, "method": "*",
                         "answers": [answer]})
        desktop.drive({"op": "push", "route": route})
        if answer.get("delay", 0) >= 1:
            expect(wait_for(lambda: state().get("loading"), limit=3), f"{name}: no loading")
        if tray:
            open_tray_menu(desktop)
        expect(wait_for(lambda: state().get("route") == "/main" and not state().get("loading"),
                        limit=8), f"{name}: still {state()} after the refusal")
        expect(not state().get("signedIn"), f"{name}: still signed in")
        desktop.screenshot(f"walk-{short}-signed-out-{name.replace(' ', '-')}.png")
        if tray:
            run(["xdotool", "key", "Escape"], desktop.env)
            time.sleep(0.3)
        desktop.drive({"op": "popUntil", "route": "/main"})
    # On the main page: the settings tab asks for the unread tickets, and is refused.
    sign_in(desktop, short)
    desktop.command({"op": "script", "path": API + "/workTicket/unread/query", "method": "*",
                     "answers": [REFUSED]})
    desktop.tap_item("tab1")
    expect(wait_for(lambda: not state().get("signedIn"), limit=8), "the main page kept the user")
    expect(state().get("route") == "/main" and not state().get("loading"), f"{state()}")
    desktop.screenshot(f"walk-{short}-signed-out-main.png")
    desktop.command({"op": "unscript"})


def check_language(short, chosen, system):
    desktop = WalkDesktop(chosen, system)
    try:
        desktop.launch()
        expect(desktop.drive({"op": "state"}).get("rtl") == (short in RTL), "the wrong direction")
        if not SIGN_OUT_ONLY:
            attach_a_picture(desktop, short)
            view_a_picture(desktop, short)
            walk_routes(desktop, short, [r for r in ROUTES if r != "/login"])
        forced_sign_outs(desktop, short)
        lines = desktop.stderr_lines()
        expect(not lines, "Zyvra wrote to stderr:\n" + "\n".join(lines[:40]))
        if not SIGN_OUT_ONLY:
            # Last: the embedded web engine logs to stderr by itself (its own process's lines).
            walk_routes(desktop, short, ["/login"])
        expect(desktop.zyvra.poll() is None, "Zyvra ended during the walk")
        desktop.zyvra.send_signal(signal.SIGTERM)
        expect(desktop.ended(60) == 0, "SIGTERM did not end Zyvra with 0")
    except Exception as error:
        lines = desktop.stderr_lines()
        raise AssertionError(f"{error}\nZyvra's stderr:\n" + "\n".join(lines[:80])) from error
    finally:
        desktop.close()


def main():
    if not (os.environ.get("ZYVRA_BUILTIN_AES_KEY") and os.environ.get("ZYVRA_BUILTIN_AES_IV")):
        print("skipped: the walk writes the signed-in user with the build's key and IV")
        return SKIPPED
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    languages = LANGUAGES[:1] if SIGN_OUT_ONLY else LANGUAGES
    checks = [(f"walk ({short}, system {system.split('.')[0]})",
               lambda s=short, c=chosen, y=system: check_language(s, c, y))
              for short, chosen, system in languages]
    return desktop_test.run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())
