#!/usr/bin/python3
"""Zyvra in a real window under Xvfb with a temporary HOME and the stand-in back end: the home
tab signed out and the settings tab signed in with the unread marker, in four languages; the
pictures go to the folder named second, and the application writes no QML warning."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ZYVRA = sys.argv.pop(1)
SCREENS = sys.argv.pop(1)
BACKEND = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "../../../tests/peers/backend/server.py")
KEY = os.environ["ZYVRA_TEST_AES_KEY"].encode()
IV = os.environ["ZYVRA_TEST_AES_IV"].encode()
LOCALES = ["en_US", "zh_CN", "ja_JP", "ar_SA"]
GREY_RING = (0xAA, 0xAA, 0xAA)
ORANGE_RING = (245, 202, 157)  # #EDA151 at alpha 144 over white
MARKER = (0xF0, 0x41, 0x41)


def run(argv, **kwargs):
    subprocess.run(argv, check=True, timeout=30, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)


def encrypt(text):
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(KEY), modes.CBC(IV)).encryptor()
    return base64.b64encode(encryptor.update(data) + encryptor.finalize()).decode()


def pixels(png):
    """The picture's pixels as (width, height, rows of RGB tuples), through ImageMagick."""
    out = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], check=True, timeout=30,
                         stdout=subprocess.PIPE).stdout
    size = subprocess.run(["identify", "-format", "%w %h", png], check=True, timeout=30,
                          stdout=subprocess.PIPE).stdout.split()
    width, height = int(size[0]), int(size[1])
    return width, height, out


def has_colour(png, colour, tolerance=10):
    width, height, data = pixels(png)
    for i in range(0, len(data) - 2, 3):
        if all(abs(data[i + k] - colour[k]) <= tolerance for k in range(3)):
            return True
    return False


class ZyvraScreens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix=f"zyvra-screens-{os.getpid()}-")
        ca_key, ca = os.path.join(cls.root, "ca.key"), os.path.join(cls.root, "ca.pem")
        key, csr = os.path.join(cls.root, "server.key"), os.path.join(cls.root, "server.csr")
        cert, ext = os.path.join(cls.root, "server.pem"), os.path.join(cls.root, "server.ext")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=Zyvra Screens CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
        with open(ext, "w") as out:
            out.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial",
             "1", "-days", "2", "-out", cert, "-extfile", ext])
        cls.ca = ca
        cls.backend = subprocess.Popen(["/usr/bin/python3", "-B", BACKEND, "--cert", cert,
                                        "--key", key], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        cls.port = json.loads(cls.backend.stdout.readline())["port"]
        cls.script_member({"status": 200, "times": 1000, "body": {
            "code": "0", "msg": "ok", "success": True, "data": {}}})
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                     "600x800x24", "-nolisten", "tcp"], pass_fds=[write],
                                    stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as display:
            cls.display = ":" + display.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.backend.stdin.close()
        cls.backend.wait(10)
        cls.xvfb.terminate()
        cls.xvfb.wait(10)
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def script_member(cls, answer):
        """The member answer; the success keeps the token, so that the unread query beside it
        is not refused for the old one."""
        cls.command({"op": "unscript"})
        cls.command({"op": "script", "path": "/kestrom/api/member/getInfo", "method": "*",
                     "answers": [answer]})

    @classmethod
    def command(cls, command):
        cls.backend.stdin.write(json.dumps(command) + "\n")
        cls.backend.stdin.flush()
        answer = json.loads(cls.backend.stdout.readline())
        assert answer.get("ok"), answer

    def start(self, locale, signed_in):
        home = tempfile.mkdtemp(prefix="home-", dir=self.root)
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, DISPLAY=self.display,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_STATE_HOME=os.path.join(home, ".local", "state"),
                   LANG=locale + ".UTF-8", LC_ALL=locale + ".UTF-8", LANGUAGE=locale,
                   QT_QPA_PLATFORM="xcb", ZYVRA_API_ORIGIN=f"https://127.0.0.1:{self.port}",
                   ZYVRA_API_CA_FILE=self.ca)
        folder = os.path.join(env["XDG_DATA_HOME"], "zyvra", ".config", "zyvra")
        os.makedirs(folder)
        if signed_in:
            with open(os.path.join(folder, "userInfo.json"), "w") as stored:
                stored.write(encrypt('{"uuid":"u-1","email":"ada@example.test",'
                                     '"token":"tok-ada-1"}'))
        self.errors = open(os.path.join(home, "stderr.txt"), "w+")
        self.process = subprocess.Popen([ZYVRA], env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.errors)
        self.addCleanup(self.stop)
        log = os.path.join(folder, "OperationLog", "operation.log")
        self.log = log
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log, encoding="utf-8") as lines:
                    if "show main view" in lines.read():
                        break
            time.sleep(0.1)
        time.sleep(2)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.errors.seek(0)
        warnings = [line for line in self.errors.read().splitlines() if ".qml:" in line]
        self.errors.close()
        self.process = None
        self.assertEqual(warnings, [])

    def shoot(self, name):
        os.makedirs(SCREENS, exist_ok=True)
        path = os.path.join(SCREENS, name + ".png")
        run(["import", "-display", self.display, "-window", "root", path])
        return path

    def click(self, x, y):
        run(["xdotool", "mousemove", str(x), str(y), "click", "1"],
            env=dict(os.environ, DISPLAY=self.display))
        time.sleep(1)

    def geometry(self):
        """The window's X, Y, WIDTH and HEIGHT."""
        env = dict(os.environ, DISPLAY=self.display)
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                 "^Zyvra$"], env=env, check=True, timeout=20,
                                stdout=subprocess.PIPE, text=True).stdout.split()[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                  check=True, timeout=20, stdout=subprocess.PIPE,
                                  text=True).stdout
        return {key: int(value) for key, value in
                (line.split("=") for line in geometry.split()) if key != "WINDOW"}

    def click_settings_tab(self, rtl):
        values = self.geometry()
        # The tab bar is mirrored in right-to-left languages.
        x = values["X"] + values["WIDTH"] * (1 if rtl else 3) // 4
        y = values["Y"] + values["HEIGHT"] - 25
        self.click(x, y)
        time.sleep(1)

    def test_home_signed_out_and_settings_with_the_marker(self):
        for locale in LOCALES:
            with self.subTest(locale=locale):
                self.start(locale, signed_in=False)
                home = self.shoot(f"zyvra-home-state0-{locale}")
                self.assertTrue(has_colour(home, GREY_RING), home)
                self.stop()
                self.start(locale, signed_in=True)
                self.click_settings_tab(rtl=locale.startswith("ar"))
                settings = self.shoot(f"zyvra-settings-marker-{locale}")
                self.assertTrue(has_colour(settings, MARKER), settings)
                self.stop()


    def test_connecting_shows_the_orange_ring(self):
        self.command({"op": "script", "path": "/kestrom/api/clientUser/regionalRestrict/check",
                      "method": "*", "answers": [{"status": 200, "times": 100, "body": {
                          "code": "0", "msg": "ok", "success": True}}]})
        # The public address answers late, and then refuses: the state stays 1 meanwhile and
        # the flow ends without asking the host to connect.
        self.command({"op": "script", "path": "/getIpInfo", "method": "*", "answers": [
            {"status": 500, "delay": 8, "times": 100, "body": "late"}]})
        for locale in LOCALES:
            with self.subTest(locale=locale):
                self.start(locale, signed_in=True)
                # The ring's top in the window's middle column; the button's centre is 95 below.
                window = self.geometry()
                middle = window["X"] + window["WIDTH"] // 2
                top = first_in_column(self.shoot(f"zyvra-before-connect-{locale}"), middle,
                                      window["Y"], GREY_RING)
                self.assertIsNotNone(top)
                self.click(middle, top + 95)
                deadline = time.monotonic() + 6
                shot = None
                while time.monotonic() < deadline:
                    shot = self.shoot(f"zyvra-home-state1-{locale}")
                    if has_colour(shot, ORANGE_RING, tolerance=6):
                        break
                with open(self.log, encoding="utf-8") as lines:
                    texts = [line.split("---", 1)[-1].strip() for line in lines]
                self.assertTrue(has_colour(shot, ORANGE_RING, tolerance=6), (shot, texts[-12:]))
                self.stop()

    def test_a_blacklisted_country_shows_the_notice_whose_button_ends_zyvra(self):
        self.script_member({"status": 403, "times": 1000, "body": {
            "code": "ERR_COUNTRY_BLACKLIST", "msg": "not here", "success": False}})
        self.addCleanup(self.script_member, {"status": 200, "times": 1000, "body": {
            "code": "0", "msg": "ok", "success": True, "data": {}}})
        self.start("en_US", signed_in=True)
        notice = self.shoot("zyvra-notice-en_US")
        button = widest_run(notice, (0x1A, 0xAD, 0x19))
        self.assertIsNotNone(button, notice)
        self.assertGreater(button[2], 200)  # the card-wide button
        self.click(5, 5)  # the mask
        run(["xdotool", "key", "Escape"], env=dict(os.environ, DISPLAY=self.display))
        time.sleep(1)
        self.assertIsNone(self.process.poll(), "the notice stays")
        self.assertIsNotNone(widest_run(self.shoot("zyvra-notice-after-mask-en_US"),
                                        (0x1A, 0xAD, 0x19)))
        self.click(button[0] + button[2] // 2, button[1])
        self.assertEqual(self.process.wait(15), 0)


def first_in_column(png, x, top, colour, tolerance=4):
    """The first y at or below `top` where column `x` has `colour`, or None."""
    width, height, data = pixels(png)
    for y in range(top, height):
        i = (y * width + x) * 3
        if all(abs(data[i + k] - colour[k]) <= tolerance for k in range(3)):
            return y
    return None


def widest_run(png, colour, tolerance=10):
    """(x, y, length) of the longest horizontal run of `colour`, or None."""
    width, height, data = pixels(png)
    best = None
    for y in range(0, height, 2):
        run_start, length = None, 0
        for x in range(width):
            i = (y * width + x) * 3
            if all(abs(data[i + k] - colour[k]) <= tolerance for k in range(3)):
                if run_start is None:
                    run_start, length = x, 0
                length += 1
                if best is None or length > best[2]:
                    best = (run_start, y, length)
            else:
                run_start = None
    return best


if __name__ == "__main__":
    unittest.main()
