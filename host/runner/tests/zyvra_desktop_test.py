#!/usr/bin/python3
"""Zyvra in a real window: Xvfb with an XEmbed tray (trayer), a private system bus with the
stand-in logind, a temporary home. Screenshots of window and tray land in the folder given, for
review. Usage: zyvra_desktop_test.py ZYVRA SCREENSHOT_DIR FAKE_LOGIND STAND_IN_SERVER"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ZYVRA, SHOTS, FAKE_LOGIND, STAND_IN = (os.path.abspath(a) for a in sys.argv[1:5])
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
LIMIT = 15.0  # seconds any one wait may take
LOCALES = {"en": "en_US.UTF-8", "zh": "zh_CN.UTF-8", "ar": "ar_EG.UTF-8"}


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
import zyvra_sandbox  # noqa: E402  its bounded wait


def wait_for(check, limit=LIMIT, step=0.1):
    return zyvra_sandbox.wait_for(check, limit, step)


def run(argv, env, limit=LIMIT, check=True):
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=limit)
    if check and done.returncode != 0:
        raise AssertionError(f"{argv[0]} failed: {done.stderr.strip()}")
    return done.stdout


def stop(process, limit=5):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


def start_stand_in(folder):
    """The stand-in back end over HTTPS with a CA of the test's: (process, origin, CA file)."""
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=folder, capture_output=True, timeout=LIMIT,
                       check=True)
    openssl("req", "-x509", *EC_KEY, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Zyvra Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *EC_KEY, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "1", "-days", "2", "-out", "server.pem", "-extfile", "server.ext")
    server = subprocess.Popen(["/usr/bin/python3", "-B", STAND_IN, "--cert", "server.pem",
                               "--key", "server.key"], cwd=folder, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    ready = json.loads(server.stdout.readline() or "{}")
    if not ready.get("ready"):
        raise AssertionError("the stand-in back end did not start")
    return server, f"https://127.0.0.1:{ready['port']}", os.path.join(folder, "ca.pem")


class Desktop:
    """One display with a tray, one private bus with logind, one home; torn down by close()."""

    def __init__(self, locale):
        self.root = tempfile.mkdtemp(prefix=f"zyvra-desktop-{os.getpid()}-")
        self.processes = []
        self.zyvra = None
        try:
            self._start(locale)
        except BaseException:
            self.close()
            raise

    def _start(self, locale):
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.home)
        os.makedirs(runtime, mode=0o700)
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x800x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as display:
            number = display.readline().strip()
        if not number:
            raise AssertionError("Xvfb gave no display")
        bus = os.path.join(self.root, "system_bus")
        self.bus = f"unix:path={bus}"
        self.env = dict(os.environ, DISPLAY=f":{number}", HOME=self.home,
                        XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        DBUS_SYSTEM_BUS_ADDRESS=self.bus, LANG=locale, LC_ALL=locale,
                        QT_QPA_PLATFORM="xcb", LANGUAGE="")
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "QT_QUICK_BACKEND"):
            self.env.pop(name, None)
        self.processes.append(subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", f"--address={self.bus}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_for(lambda: os.path.exists(bus)):
            raise AssertionError("no private bus")
        logind = subprocess.Popen(["/usr/bin/python3", FAKE_LOGIND, "--address", self.bus,
                                   "--limit", "200"], stdout=subprocess.PIPE, text=True)
        self.processes.append(logind)
        if logind.stdout.readline().strip() != "ready":
            raise AssertionError("the stand-in logind did not start")
        self.processes.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
             "80", "--height", "28", "--transparent", "false", "--tint", "0xdddddd"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: "panel" in run(["xwininfo", "-root", "-tree"], self.env))
        self.start_back_end()

    def start_back_end(self):
        """The stand-in back end of this desktop, in its folder; `stand_in` is its process."""
        backend = os.path.join(self.root, "backend")
        os.makedirs(backend)
        self.stand_in, origin, ca = start_stand_in(backend)
        self.processes.append(self.stand_in)
        self.env.update(ZYVRA_API_ORIGIN=origin, ZYVRA_API_CA_FILE=ca)

    def command(self, command):
        """One command to the stand-in on its standard input; its answer must say ok."""
        self.stand_in.stdin.write(json.dumps(command) + "\n")
        self.stand_in.stdin.flush()
        answer = json.loads(self.stand_in.stdout.readline() or "{}")
        expect(answer.get("ok"), f"the stand-in refused {command}: {answer}")
        return answer

    @property
    def config(self):
        return os.path.join(self.home, ".local/share/zyvra/.config/zyvra")

    def start(self, *arguments, stderr=subprocess.DEVNULL):
        return subprocess.Popen([ZYVRA, *arguments], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=stderr)

    def launch(self, stderr=subprocess.DEVNULL):
        self.zyvra = self.start(stderr=stderr)
        if not wait_for(self.window):
            raise AssertionError("no Zyvra window")
        time.sleep(1.0)  # the first frames and the tray's embedding

    def window(self):
        """The main window: the tray's icon bears the same name once the tray shows it."""
        found = run(["xdotool", "search", "--onlyvisible", "--name", "^Zyvra$"], self.env,
                    check=False).split()
        if len(found) < 2:
            return found[0] if found else None

        def area(window):
            try:
                width, height = self.geometry(window)
            except (AssertionError, AttributeError, subprocess.TimeoutExpired):
                return 0  # gone meanwhile
            return width * height
        return max(found, key=area)

    def geometry(self, window):
        text = run(["xdotool", "getwindowgeometry", window], self.env)
        return tuple(int(v) for v in re.search(r"Geometry: (\d+)x(\d+)", text).groups())

    def tray_icon(self):
        """The icon's window docked in the tray: (width, height, x, y) on the screen."""
        tree = run(["xwininfo", "-root", "-tree"], self.env)
        for line in tree.splitlines():
            match = re.search(r'"Zyvra": \("Zyvra" "Zyvra"\)\s+(\d+)x(\d+)\+\S+\s+\+(\d+)\+(\d+)',
                              line)
            if match and match.group(1, 2) != ("375", "667"):
                return tuple(int(v) for v in match.groups())
        return None

    def screenshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        run(["import", "-window", "root", path], self.env)
        return path

    def pixels(self, path, width, height, x, y):
        """RGB triples of a rectangle of a screenshot."""
        data = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                               "-depth", "8", "rgb:-"], capture_output=True, timeout=LIMIT,
                              check=True).stdout
        return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]

    def log(self, name):
        path = {"native": os.path.join(self.config, "operation_native.log"),
                "operation": os.path.join(self.config, "OperationLog/operation.log")}[name]
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def logind(self, method, *arguments):
        return run(["dbus-send", f"--bus={self.bus}", "--print-reply", "--type=method_call",
                    "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                    f"org.zyvra.test.LogindControl.{method}", *arguments], self.env)

    def ended(self, limit=LIMIT):
        try:
            return self.zyvra.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        stop(self.zyvra)
        for process in reversed(self.processes):
            stop(process)
        shutil.rmtree(self.root, ignore_errors=True)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def check_window_and_tray(short, locale):
    desktop = Desktop(locale)
    try:
        desktop.launch()
        window = desktop.window()
        expect(desktop.geometry(window) == (375, 667), f"window {desktop.geometry(window)}")
        shot = desktop.screenshot(f"zyvra-{short}-home.png")
        icon = wait_for(desktop.tray_icon)
        expect(icon is not None, "no icon in the tray")
        width, height, x, y = icon
        background = (0xdd, 0xdd, 0xdd)
        ink = [p for p in desktop.pixels(shot, width, height, x, y)
               if max(abs(a - b) for a, b in zip(p, background)) > 40]
        # The dimmed icon is there, and only dimmed: nothing near full black.
        expect(len(ink) >= 20, f"{len(ink)} pixels of the icon in the tray")
        expect(min(sum(p) for p in ink) > 150, "the icon is not dimmed")
        run(["convert", shot, "-crop", f"{width + 20}x{height + 4}+{x - 10}+{max(0, y - 2)}",
             "-scale", "800%", os.path.join(SHOTS, f"zyvra-{short}-tray.png")], desktop.env)
        # The settings tab: the right one, or the left one in a right-to-left locale.
        run(["xdotool", "mousemove", "--window", window, "--sync", "94" if short == "ar" else "281",
             "642", "click", "1"], desktop.env)
        time.sleep(0.8)
        desktop.screenshot(f"zyvra-{short}-settings.png")
        desktop.zyvra.send_signal(signal.SIGTERM)
        expect(desktop.ended() == 0, "SIGTERM did not end Zyvra with 0")
        expect("Zyvra quit after clean up finish" in desktop.log("native"), "no quit record")
        expect("Zyvra launching: " in desktop.log("native"), "no launch record")
    finally:
        desktop.close()


def check_close_and_reopen():
    desktop = Desktop(LOCALES["en"])
    try:
        desktop.launch()
        window = desktop.window()
        run(["xdotool", "windowfocus", "--sync", window], desktop.env)
        # W goes up before Ctrl, as a person types it.
        run(["xdotool", "keydown", "ctrl", "keydown", "w", "keyup", "w", "keyup", "ctrl"],
            desktop.env)
        expect(wait_for(lambda: desktop.window() is None), "Ctrl+W did not hide the window")
        expect(desktop.log("operation").count("---onWindowClose\n") == 2,
               "Ctrl+W press and release are not two onWindowClose lines")
        expect(desktop.zyvra.poll() is None, "closing ended the application")
        second = desktop.start("zyvraofficial://open")
        expect(second.wait(LIMIT) == 0, "a second start did not hand over")
        expect(wait_for(desktop.window), "the reopen did not bring the window back")
        expect(wait_for(lambda: "---Url received: zyvraofficial://open)\n" in
                        desktop.log("operation")), "the URL did not reach the page")
        desktop.zyvra.send_signal(signal.SIGINT)
        expect(desktop.ended() == 0, "SIGINT did not end Zyvra with 0")
    finally:
        desktop.close()


def check_sleep_wake_and_power_off():
    desktop = Desktop(LOCALES["en"])
    try:
        desktop.launch()
        expect("shutdown:delay" in desktop.logind("Inhibitors"), "no delay inhibitor")
        desktop.logind("Emit", "string:PrepareForSleep", "boolean:true")
        desktop.logind("Emit", "string:PrepareForSleep", "boolean:false")
        expect(wait_for(lambda: "did wake from sleep" in desktop.log("native")), "no wake record")
        expect("WorkspaceNotification: will sleep" in desktop.log("native"), "no sleep record")
        desktop.logind("Emit", "string:PrepareForShutdown", "boolean:true")
        expect(desktop.ended() == 0, "the power-off did not quit Zyvra")
        native = desktop.log("native")
        expect("WorkspaceNotification: will PowerOff" in native, "no power-off record")
        expect("Zyvra quit after clean up finish" in native, "no quit record")
        expect("shutdown" not in desktop.logind("Inhibitors"), "the inhibitor outlived Zyvra")
    finally:
        desktop.close()


def check_tray_quit():
    desktop = Desktop(LOCALES["en"])
    try:
        desktop.launch()
        width, height, x, y = wait_for(desktop.tray_icon)
        run(["xdotool", "mousemove", "--sync", str(x + width // 2), str(y + height // 2),
             "click", "1"], desktop.env)
        time.sleep(0.8)
        desktop.screenshot("zyvra-en-tray-menu.png")
        run(["xdotool", "key", "Down", "Down", "Return"], desktop.env)
        expect(desktop.ended() == 0, "the tray's Quit did not end Zyvra with 0")
        expect("Zyvra quit after clean up finish" in desktop.log("native"), "no quit record")
    finally:
        desktop.close()


def run_checks(checks):
    """Runs every (name, check) pair and reports each; the exit status of the whole."""
    passed = failed = 0
    for name, check in checks:
        try:
            check()
            passed += 1
            print(f"ok: {name}", flush=True)
        except Exception as error:  # one failure does not hide the others
            failed += 1
            print(f"FAILED: {name}: {error}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    # A time-out of the runner still tears the desktops down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    checks = [(f"window and tray ({short})", lambda s=short, l=locale: check_window_and_tray(s, l))
              for short, locale in LOCALES.items()]
    checks += [("Ctrl+W and reopen", check_close_and_reopen),
               ("sleep, wake and power-off", check_sleep_wake_and_power_off),
               ("Quit from the tray", check_tray_quit)]
    return run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())
