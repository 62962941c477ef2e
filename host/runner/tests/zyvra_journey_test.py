#!/usr/bin/python3
"""A new user's journey through Zyvra, in English, Simplified Chinese and Arabic: the sandbox of
`make run` (scripts/zyvra_sandbox.py: namespaces of its own, the stand-in back end as it ships,
the trojanx test relay with a web origin behind it, the daemon installed by the real installer)
under the desktop of zyvra_desktop_test.py. Each language runs in a child process of its own,
since the namespaces are the process's. A screenshot per step lands in SCREENSHOT_DIR.

Usage: zyvra_journey_test.py ZYVRA SCREENSHOT_DIR FAKE_LOGIND STAND_IN_SERVER SOURCE_DIR BUILD_DIR
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zyvra_desktop_test as desktop_test  # noqa: E402
import zyvra_web_sign_in_test as web_test  # noqa: E402
from zyvra_desktop_test import LIMIT, expect, run, wait_for  # noqa: E402

SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[5:7])
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import zyvra_sandbox  # noqa: E402

SKIPPED = 77
LANGUAGE_LIMIT = 240  # seconds one language's journey may take
CONNECT_LIMIT = 60.0
# Places in the 375x667 window (the same in a right-to-left locale unless named).
CONNECT_BUTTON = (187, 303)
LOCATION_ROW = (187, 90)
SIGN_IN_HINT = (187, 463)
EMAIL_FIELD, PASSWORD_FIELD, SIGN_IN_BUTTON = (187, 172), (187, 228), (187, 320)
ALL_LOCATIONS = (187, 222)
FIRST_LOCATION = (187, 266)
API = "/kestrom/api"
HELPER_STOPPED = "收到隧道问题的信息：helperStopped"  # the operation log's line for the problem
# Steps that wait for another part of the work; each is skipped with its reason until it lands.
WAITS_FOR = {
    "start again, still signed in, one member refresh": "one member refresh in flight at a time",
    "the exit locations through the router": "the exit-location page's logic bound",
}


class Skip(Exception):
    pass


class JourneyDesktop(web_test.SignInDesktop):
    """The sign-in desktop over the sandbox's stand-in instead of one of its own."""

    def __init__(self, locale, sandbox):
        self.sandbox = sandbox
        super().__init__(locale)

    def start_back_end(self):
        self.stand_in = self.sandbox.stand_in
        self.env.update(self.sandbox.env)

    def tap(self, x, y):
        # A pointer already on the spot would keep `mousemove --sync` waiting.
        run(["xdotool", "mousemove", "0", "0"], self.env)
        super().tap(x, y)

    def type_text(self, text):
        run(["xdotool", "type", "--delay", "20", text], self.env)

    def connect_states(self):
        """The connect states the operation log went through, in order."""
        prefix = "connectStateChanged---"
        return [int(line.rsplit(prefix, 1)[1]) for line in self.log("operation").splitlines()
                if prefix in line and line.rsplit(prefix, 1)[1].strip().isdigit()]

    def state(self):
        states = self.connect_states()
        return states[-1] if states else 0

    def offer_sign_in(self):
        """The connect button while signed out opens the sign-in page; tapped again while the
        window is still settling."""
        for _ in range(3):
            self.tap(*CONNECT_BUTTON)
            if wait_for(self.opened_urls, LIMIT / 3):
                return self.opened_urls()
        return []

    def quit(self):
        self.zyvra.send_signal(signal.SIGTERM)
        expect(self.ended() == 0, "SIGTERM did not end Zyvra with 0")

    def fresh_home(self):
        """Another user of the machine: the home folder as a new account finds it."""
        shutil.rmtree(self.home)
        os.makedirs(self.home)


def tun_up():
    return "utun" in run(["ip", "-o", "link"], os.environ, check=False)


class Journey:
    def __init__(self, short, locale):
        self.short = short
        self.locale = locale
        self.step = 0
        self.results = []
        self.location_picked = False

    def shot(self, what):
        self.step += 1
        self.desktop.screenshot(f"journey-{self.short}-{self.step:02d}-{what}.png")

    def check(self, name, action):
        if name in WAITS_FOR:
            self.results.append(f"skipped: {self.short} {name}: waits for {WAITS_FOR[name]}")
            return False
        try:
            action()
        except Skip as reason:
            self.results.append(f"skipped: {self.short} {name}: {reason}")
            return False
        except Exception as error:  # one failure does not hide the rest of the report
            self.results.append(f"FAILED: {self.short} {name}: {error}")
            return False
        self.results.append(f"ok: {self.short} {name}")
        return True

    # The steps, in the order a user takes them.
    def browser_sign_in(self):
        d = self.desktop
        d.launch()
        self.shot("signed-out")
        opened = d.offer_sign_in()
        expect(len(opened) == 1, f"the browser was opened {len(opened)} times")
        callback = web_test.follow_sign_in_page(d, opened[0])
        d.hand_over(callback)
        record = wait_for(d.user_record)
        expect(record and record.get("email") == zyvra_sandbox.DEMO_ACCOUNT[0],
               "the browser callback did not sign in")
        time.sleep(1.0)
        self.shot("browser-signed-in")
        d.quit()

    def email_sign_in(self):
        d = self.desktop
        d.fresh_home()
        d.launch()
        expect(d.offer_sign_in(), "the connect button did not offer a sign-in")
        d.tap(*SIGN_IN_HINT)
        time.sleep(1.0)  # the page's way in
        self.shot("sign-in-page")
        email, password = zyvra_sandbox.DEMO_ACCOUNT
        d.tap(*EMAIL_FIELD)
        d.type_text(email)
        d.tap(*PASSWORD_FIELD)
        d.type_text(password)
        d.tap(*SIGN_IN_BUTTON)
        record = wait_for(d.user_record, 2 * LIMIT)
        if not record:
            self.shot("email-sign-in-failed")
        expect(record and record.get("email") == email, "the e-mail sign-in did not sign in")
        expect(record.get("routerName", "").startswith(("smart", "line")),
               f"the sign-in gave the route {record.get('routerName')!r}")
        time.sleep(1.0)
        self.shot("email-signed-in")

    def restart(self):
        d = self.desktop
        d.quit()
        d.command({"op": "clear"})
        d.launch()
        time.sleep(3.0)  # the start-up's member refresh
        record = d.user_record()
        expect(record and record.get("token"), "the restart signed the user out")
        refreshes = d.requests(API + "/member/getInfo")
        expect(len(refreshes) == 1, f"{len(refreshes)} member refreshes at the start")
        token = record["token"]
        ada = next(a for a in d.command({"op": "accounts"})["accounts"]
                   if a["email"] == record["email"])
        expect(ada["token"] == token, "the stored token is not the one the back end holds")
        self.shot("restarted-signed-in")

    def pick_location(self):
        d = self.desktop
        d.tap(*LOCATION_ROW)
        self.shot("location-page")
        d.tap(*ALL_LOCATIONS)
        expect(wait_for(lambda: d.requests(API + "/dropOffPoint/getV2")),
               "opening the locations asked the back end for none")
        time.sleep(1.0)
        self.shot("location-list")
        d.tap(*FIRST_LOCATION)
        time.sleep(1.0)
        self.shot("location-picked")
        self.location_picked = True

    def connect(self):
        d = self.desktop
        self.resolv_before = self.sandbox.resolv_conf()
        d.tap(*CONNECT_BUTTON)
        expect(wait_for(lambda: d.state() == 2, CONNECT_LIMIT),
               f"not connected: states {d.connect_states()}")
        expect(wait_for(tun_up), "no tun device while connected")
        time.sleep(1.0)
        self.shot("connected")

    def fetch_through_tunnel(self):
        page = run(["curl", "-s", "--max-time", "10",
                    f"http://{zyvra_sandbox.ORIGIN_NAME}:{zyvra_sandbox.ORIGIN_PORT}/"],
                   os.environ, limit=20, check=False)
        expect(page == zyvra_sandbox.ORIGIN_PAGE, f"the origin's page did not come: {page!r}")
        target = f"{zyvra_sandbox.ORIGIN_NAME}:{zyvra_sandbox.ORIGIN_PORT}"
        flows = [r for r in self.sandbox.relay_records() if r.get("target") == target]
        expect(flows, "the relay recorded no flow to the origin")
        with open(os.path.join(SOURCE, "ui/tests/peers/backend/fixtures/connect.json")) as fixture:
            connect = json.load(fixture)
        source = flows[-1].get("source")
        if self.location_picked:  # the location's code and route
            places = {p["QNodeCode"]: p for group in connect["dropOffPoints"].values()
                      for p in group}
            expect(source in places, f"the flow went with the source {source!r}, no location's")
            name = places[source]["routerName"]
        else:  # smart mode: the default proxy's source and the route the sign-in gave
            default = next(p for p in connect["pickUpPointConfig"]["proxies"] if p["is-default"])
            expect(source == default["source"], f"the flow went with the source {source!r}")
            name = self.desktop.user_record()["routerName"]
        route = name.replace("smart", "line", 1)  # sent so with a source
        expect(flows[-1].get("route") == route,
               f"the relay got the route {flows[-1].get('route')!r}, not {route!r}")

    def disconnect(self):
        d = self.desktop
        d.tap(*CONNECT_BUTTON)
        expect(wait_for(lambda: d.state() == 0, CONNECT_LIMIT),
               f"not disconnected: states {d.connect_states()}")
        expect(wait_for(lambda: not tun_up()), "the tun device outlived the connection")
        expect(wait_for(lambda: self.sandbox.resolv_conf() == self.resolv_before),
               "the resolver file is not as it was before the connect")
        self.shot("disconnected")

    def relay_stopped(self):
        d = self.desktop
        self.sandbox.stop_relay()
        try:
            seen = len(d.connect_states())
            written = len(d.log("operation"))
            d.tap(*CONNECT_BUTTON)
            ended = wait_for(lambda: len(d.connect_states()) > seen and d.state() == 0,
                             CONNECT_LIMIT)
            time.sleep(1.0)
            self.shot("relay-stopped")
            states = d.connect_states()[seen:]
            expect(2 not in states, f"connected without a relay: states {states}")
            expect(ended, f"the connect did not end in a failure: states {states}")
            # The start's failure, whose words the toast shows.
            expect("startConnect error" in d.log("operation")[written:],
                   "the failed connect left no failure in the operation log")
        finally:
            self.sandbox.start_relay()

    def daemon_killed(self):
        d = self.desktop
        d.tap(*CONNECT_BUTTON)
        expect(wait_for(lambda: d.state() == 2, CONNECT_LIMIT),
               f"not connected: states {d.connect_states()}")
        written = len(d.log("operation"))
        self.sandbox.kill_daemon()
        expect(wait_for(lambda: d.state() == 0, 15.0),
               f"the app stayed on after the daemon died: states {d.connect_states()}")
        # The home screen's line says why it is off.
        told = wait_for(lambda: HELPER_STOPPED in d.log("operation")[written:])
        time.sleep(1.0)
        self.shot("daemon-killed")
        expect(told, "the app was not told that the daemon stopped")

    def run(self):
        self.sandbox = zyvra_sandbox.Sandbox(SOURCE, BUILD)
        try:
            self.sandbox.enter()
            self.sandbox.make_certificates()
            self.sandbox.start_origin()
            open(self.sandbox.path("tokens"), "w").close()
            self.sandbox.start_relay()
            self.sandbox.start_stand_in()
            daemon_problem = None
            try:
                self.sandbox.install_daemon()
                self.sandbox.start_daemon()
            except zyvra_sandbox.SandboxError as error:
                daemon_problem = str(error)
            self.desktop = JourneyDesktop(self.locale, self.sandbox)
            try:
                signed_in = (self.check("sign-in through the browser callback",
                                        self.browser_sign_in) and
                             self.check("sign-in by e-mail", self.email_sign_in))
                if signed_in:
                    self.check("start again, still signed in, one member refresh", self.restart)
                    self.check("the exit locations through the router", self.pick_location)

                def connected(name, action):
                    if daemon_problem and name not in WAITS_FOR:
                        self.results.append(f"FAILED: {self.short} {name}: {daemon_problem}")
                        return False
                    return signed_in and self.check(name, action)
                if connected("connect", self.connect):
                    self.check("a page by name through the tunnel", self.fetch_through_tunnel)
                    self.check("disconnect, the resolver file as before", self.disconnect)
                connected("connect with the relay stopped", self.relay_stopped)
                connected("the daemon killed while connected", self.daemon_killed)
            finally:
                self.desktop.close()
        finally:
            self.sandbox.close()
        return self.results


def child(short):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = Journey(short, desktop_test.LOCALES[short]).run()
    print("\n".join(results), flush=True)
    return 1 if any(r.startswith("FAILED") for r in results) else 0


def main():
    if len(sys.argv) > 7:
        return child(sys.argv[7])
    problem = zyvra_sandbox.missing_for_root()
    missing = [tool for tool in ("Xvfb", "xdotool", "trayer", "dbus-daemon", "import", "curl")
               if shutil.which(tool) is None]
    if problem or missing:
        print(f"skipped: the journey {problem or 'needs ' + ', '.join(missing)}", flush=True)
        return SKIPPED
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    failed = False
    for short in desktop_test.LOCALES:
        journey = subprocess.Popen([sys.executable, *sys.argv, short])
        try:
            failed |= journey.wait(LANGUAGE_LIMIT) != 0
        except subprocess.TimeoutExpired:
            print(f"FAILED: {short}: the journey took more than {LANGUAGE_LIMIT} s", flush=True)
            failed = True
        finally:
            desktop_test.stop(journey, limit=60)  # its own clean-up ends its sandbox
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
