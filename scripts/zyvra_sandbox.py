#!/usr/bin/python3
"""The whole client in a sandbox of its own: network and mount namespaces of this process, so
the machine's DNS, routes, firewall and files are never touched. In it: the stand-in back end
with a demo account, the trojanx test relay taking the stand-in's tokens with a small web origin
behind it, the daemon installed by the real installer, and Zyvra on the display.

`make run` runs it as a program (root only); the journey test imports it. Everything it starts
ends with close(), and the namespaces and mounts end with the process.

Usage: zyvra_sandbox.py SOURCE_DIR BUILD_DIR
"""

import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
LIMIT = 20.0          # seconds any one start or tool may take
SHOT_EVERY = 5.0      # seconds between screenshots under a display of our own
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
HELPER_FOLDER = "/usr/local/libexec/zyvra"
RELAY_SNI = "relay.zyvra.test"
# The sandbox's own network: a veth to a peer namespace where the relay and the origin live, which
# is also the sandbox's primary interface (its default route), as a machine's uplink would be.
PEER = "zyvra-peer"   # named in the sandbox's own /run, so no other namespace list sees it
UPLINK, PEER_LINK = "zyvra0", "zyvra-up"
UPLINK_ADDRESS, RELAY_ADDRESS = "10.233.0.1", "10.233.0.2"
ORIGIN_NAME = "origin.zyvra.test"
ORIGIN_PORT = 8080    # the sandbox's own loopback: nothing else listens there
ORIGIN_PAGE = "Hello from the origin behind the relay.\n"
# The resolver file the sandbox starts with; the daemon points it at the tunnel while connected.
RESOLV_CONF = "# the Zyvra sandbox's resolver file\nnameserver 192.0.2.53\n"
DEMO_ACCOUNT = ("ada@example.test", "correct horse")  # the stand-in's fixture


class SandboxError(Exception):
    pass


def wait_for(check, limit=LIMIT, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    return check()


def run(argv, limit=LIMIT, env=None, cwd=None):
    """A program to its end, bounded; its output, or SandboxError naming what failed."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=limit, env=env,
                              cwd=cwd)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SandboxError(f"{argv[0]}: {error}") from None
    if done.returncode != 0:
        raise SandboxError(f"{' '.join(argv)} failed ({done.returncode}): "
                           f"{(done.stderr or done.stdout).strip()}")
    return done.stdout


def stop(process, signum=signal.SIGTERM, limit=10.0):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signum)
    try:
        process.wait(limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


def missing_for_root():
    """Why the sandbox cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root (it makes network and mount namespaces of its own): run it with sudo"
    for tool in ("ip", "mount", "umount", "openssl", "nft"):
        if shutil.which(tool) is None:
            return f"needs {tool}: run ./scripts/install-deps"
    return None


def helper_label(build):
    """The daemon's identifier, as the build wrote it for the C++."""
    header = os.path.join(build, "generated/helper_identity/zyvra/helper_identity.hpp")
    try:
        with open(header) as f:
            found = re.search(r'#define ZYVRA_HELPER_IDENTIFIER "([^"]+)"', f.read())
    except OSError:
        found = None
    if not found:
        raise SandboxError(f"the build wrote no daemon identifier in {header}: run make build")
    return found.group(1)


class Sandbox:
    """The namespaces, the peers and the installed daemon; Zyvra is started by the caller."""

    def __init__(self, source, build):
        self.source = os.path.abspath(source)
        self.build = os.path.abspath(build)
        self.label = helper_label(self.build)
        self.folder = tempfile.mkdtemp(prefix=f"zyvra-sandbox-{os.getpid()}-")
        self.processes = {}
        self.mounts = []
        self.stand_in = None
        self.relay_port = None
        self.env = {}
        self.activating = False

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    # The namespaces: this process and everything it starts later.
    def enter(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
            raise SandboxError("unshare: " + os.strerror(ctypes.get_errno()))
        # Private first, so that nothing mounted here reaches the machine's namespace.
        run(["mount", "--make-rprivate", "/"])
        run(["ip", "link", "set", "lo", "up"])
        self._mount(["-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], "/run")
        run(["ip", "netns", "add", PEER])
        run(["ip", "link", "add", UPLINK, "type", "veth", "peer", "name", PEER_LINK, "netns", PEER])
        run(["ip", "addr", "add", UPLINK_ADDRESS + "/24", "dev", UPLINK])
        run(["ip", "link", "set", UPLINK, "up"])
        run(["ip", "route", "add", "default", "via", RELAY_ADDRESS])
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", RELAY_ADDRESS + "/24", "dev", PEER_LINK],
                     ["ip", "link", "set", PEER_LINK, "up"]):
            run(self.in_peer(argv))
        resolv = self.path("resolv.conf")
        with open(resolv, "w") as out:
            out.write(RESOLV_CONF)
        self._mount(["--bind", resolv, "/etc/resolv.conf"], "/etc/resolv.conf")
        # /etc and /usr/local take the installed files through overlays whose changes stay here.
        for target in ("/etc", "/usr/local"):
            name = target.strip("/").replace("/", "-")
            upper, work = self.path("overlay", name, "upper"), self.path("overlay", name, "work")
            os.makedirs(upper)
            os.makedirs(work)
            self._mount(["-t", "overlay", "overlay", "-o",
                         f"lowerdir={target},upperdir={upper},workdir={work}", target], target)
        # The overlay on /etc covers the resolver file's bind: bind it again on top.
        self._mount(["--bind", resolv, "/etc/resolv.conf"], "/etc/resolv.conf")

    @staticmethod
    def in_peer(argv):
        return ["ip", "netns", "exec", PEER, *argv]

    def _mount(self, arguments, target):
        run(["mount", *arguments])
        self.mounts.append(target)

    def resolv_conf(self):
        with open("/etc/resolv.conf", "rb") as current:
            return current.read()

    # Certificates: one CA of the sandbox's, the stand-in's and the relay's.
    def make_certificates(self):
        def openssl(*arguments):
            run(["openssl", *arguments], cwd=self.path())
        openssl("req", "-x509", *EC_KEY, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Zyvra Sandbox CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        for name, subject, names in (("api", "127.0.0.1", "IP:127.0.0.1,DNS:localhost"),
                                     ("relay", RELAY_SNI, "DNS:" + RELAY_SNI)):
            openssl("req", *EC_KEY, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                    "/CN=" + subject)
            with open(self.path(name + ".ext"), "w") as ext:
                ext.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\n")
            openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-set_serial", str(len(name)), "-days", "2", "-out", name + ".pem",
                    "-extfile", name + ".ext")
        os.chmod(self.path(), 0o755)  # Zyvra and the daemon read the CA from here

    def _start(self, name, argv, **options):
        log = open(self.path(name + ".log"), "ab")
        options.setdefault("stdout", log)
        options.setdefault("stderr", log)
        # A session of its own: a Ctrl-C reaches only the runner, which ends each in order.
        options.setdefault("start_new_session", True)
        self.processes[name] = subprocess.Popen(argv, **options)
        log.close()
        return self.processes[name]

    def start_origin(self):
        www = self.path("www")
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "w") as page:
            page.write(ORIGIN_PAGE)
        self._start("origin", self.in_peer(["/usr/bin/python3", "-m", "http.server",
                                            str(ORIGIN_PORT), "--bind", "127.0.0.1",
                                            "--directory", www]))
        # No Internet here: Zyvra checks its tunnel with the origin's page, by the name the
        # relay resolves, as a user's fetch through the tunnel goes.
        self.env["ZYVRA_RELAY_CHECK_URL"] = f"http://{ORIGIN_NAME}:{ORIGIN_PORT}/"

    def start_relay(self):
        ready = self.path("relay.ready")
        if os.path.exists(ready):
            os.remove(ready)
        self._start("relay", self.in_peer([
            "/usr/bin/python3", os.path.join(self.source, "core/tests/peers/trojanx/relay.py"),
            "--cert", self.path("relay.pem"), "--key", self.path("relay.key"),
            "--passwords", self.path("tokens"), "--ready", ready,
            "--log", self.path("relay.events"), "--record", self.path("relay.record"),
            "--listen", RELAY_ADDRESS, "--alias", ORIGIN_NAME]))
        if not wait_for(lambda: os.path.exists(ready)):
            raise SandboxError("the relay did not start: " + self.read("relay.log"))
        with open(ready) as ports:
            port = json.load(ports)["tcp"]
        if self.relay_port not in (None, port):
            self.stand_in_command({"op": "set_relay", "host": RELAY_ADDRESS, "port": port,
                                   "sni": RELAY_SNI, "skip_cert_verify": True})
        self.relay_port = port

    def stop_relay(self):
        stop(self.processes.pop("relay", None))

    def relay_records(self):
        return [json.loads(line) for line in self.read("relay.record").splitlines() if line]

    def start_stand_in(self):
        self.stand_in = self._start("stand-in", [
            "/usr/bin/python3", "-B", os.path.join(self.source, "ui/tests/peers/backend/server.py"),
            "--cert", self.path("api.pem"), "--key", self.path("api.key"),
            "--tokens", self.path("tokens"), "--relay", f"{RELAY_ADDRESS}:{self.relay_port}",
            "--relay-sni", RELAY_SNI, "--relay-skip-cert-verify"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.stand_in.stdout.readline() or "{}")
        if not ready.get("ready"):
            raise SandboxError("the stand-in back end did not start: " + self.read("stand-in.log"))
        self.env.update(ZYVRA_API_ORIGIN=f"https://127.0.0.1:{ready['port']}",
                        ZYVRA_API_CA_FILE=self.path("ca.pem"))

    def stand_in_command(self, command):
        self.stand_in.stdin.write(json.dumps(command) + "\n")
        self.stand_in.stdin.flush()
        answer = json.loads(self.stand_in.stdout.readline() or "{}")
        if not answer.get("ok"):
            raise SandboxError(f"the stand-in refused {command}: {answer}")
        return answer

    def shipped(self):
        """The folder of the shipped daemon, units and installer the build made."""
        for folder in (os.path.join(self.build, "bin"),
                       os.path.join(self.build, "host/runner/installer/shipped")):
            if all(os.path.exists(os.path.join(folder, name)) for name in
                   (self.label, self.label + ".info.json", self.label + ".service",
                    self.label + ".socket",
                    "zyvra-helper-install")):
                return folder
        raise SandboxError("the build has no shipped daemon: run make build")

    def install_daemon(self):
        """The real installer into the sandbox's root, its files then seen at their places."""
        shipped = self.shipped()
        root = self.path("root")
        os.makedirs(root)
        run([os.path.join(shipped, "zyvra-helper-install"), "install", f"--source={shipped}",
             f"--root={root}"], limit=90)
        for folder in (HELPER_FOLDER, "/etc/" + self.label):
            installed = os.path.join(root, folder.lstrip("/"))
            if os.path.isdir(installed):
                os.makedirs(folder, exist_ok=True)  # in the overlay, not on the machine
                self._mount(["--bind", installed, folder], folder)
        self.helper = os.path.join(HELPER_FOLDER, self.label)
        if not os.access(self.helper, os.X_OK):
            raise SandboxError("the installer left no daemon at " + self.helper)

    def start_daemon(self):
        """What the installed socket unit does: the socket is the sandbox's, and a connection
        while the daemon is not running starts it with the socket handed over (LISTEN_FDS), so
        that a daemon ending in order comes back on the next call."""
        folder = f"/run/{self.label}"
        os.makedirs(folder, mode=0o711, exist_ok=True)
        os.chmod(folder, 0o711)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(folder, "helper.sock"))
        os.chmod(os.path.join(folder, "helper.sock"), 0o666)
        self.listener.listen(16)
        self.activating = True
        self.activation = threading.Thread(target=self._activate, daemon=True)
        self.activation.start()

    def _activate(self):
        state = self.path("state")
        os.makedirs(state, mode=0o700, exist_ok=True)
        listener = self.listener.fileno()

        def hand_over():  # in the child: the socket as fd 3, announced to this very process
            if listener != 3:
                os.dup2(listener, 3)
            else:
                os.set_inheritable(3, True)
            os.putenv("LISTEN_FDS", "1")
            os.putenv("LISTEN_PID", str(os.getpid()))

        while self.activating:
            daemon = self.processes.get("daemon")
            if daemon is not None and daemon.poll() is None:
                time.sleep(0.1)
                continue
            readable, _, _ = select.select([listener], [], [], 0.1)
            if readable and self.activating:
                self._start("daemon", [self.helper, f"--state-dir={state}"], pass_fds=(3,),
                            preexec_fn=hand_over)

    def kill_daemon(self):
        process = self.processes.pop("daemon", None)
        if process:
            process.kill()
            process.wait(5)

    def read(self, name):
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as text:
                return text.read()
        except FileNotFoundError:
            return ""

    def start(self):
        """All but Zyvra and the display."""
        self.enter()
        self.make_certificates()
        self.start_origin()
        with open(self.path("tokens"), "w"):
            pass
        self.start_relay()
        self.start_stand_in()
        self.install_daemon()
        self.start_daemon()

    def close(self):
        self.activating = False
        if getattr(self, "activation", None):
            self.activation.join(5)
        for name in reversed(list(self.processes)):
            stop(self.processes.pop(name))
        if self.mounts:
            subprocess.run(["ip", "netns", "del", PEER], capture_output=True, timeout=LIMIT)
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], capture_output=True, timeout=LIMIT)
        self.mounts.clear()
        shutil.rmtree(self.folder, ignore_errors=True)


def own_display(sandbox):
    """Xvfb on a display of its own; its DISPLAY value."""
    read_fd, write_fd = os.pipe()
    sandbox._start("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x800x24",
                            "-nolisten", "tcp"], pass_fds=(write_fd,))
    os.close(write_fd)
    with os.fdopen(read_fd) as display:
        number = display.readline().strip()
    if not number:
        raise SandboxError("Xvfb gave no display")
    return f":{number}"


def usable_display(env):
    display = env.get("DISPLAY")
    if not display or shutil.which("xdpyinfo") is None:
        return False
    return subprocess.run(["xdpyinfo"], env=env, capture_output=True,
                          timeout=LIMIT).returncode == 0


def main():
    source, build = sys.argv[1:3]
    problem = missing_for_root()
    if problem:
        print(f"make run {problem}", file=sys.stderr)
        return 1
    sandbox = Sandbox(source, build)
    ended = []
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: ended.append(True))
    try:
        sandbox.start()
        home = sandbox.path("home")
        runtime = sandbox.path("runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb",
                   **sandbox.env)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env.pop(name, None)
        shots = None
        if not usable_display(env):
            env["DISPLAY"] = own_display(sandbox)
            shots = os.path.join(build, "run-screens")
            os.makedirs(shots, exist_ok=True)
        zyvra = sandbox._start("zyvra", [os.path.join(build, "bin", "Zyvra")], env=env)
        pid = os.getpid()
        print(f"Zyvra runs in a sandbox of its own (the namespaces of process {pid}).")
        print(f"Demo account: {DEMO_ACCOUNT[0]}, password: {DEMO_ACCOUNT[1]}")
        print("Once connected, fetch a page through the tunnel:")
        print(f"  sudo nsenter --target {pid} --net --mount "
              f"curl http://{ORIGIN_NAME}:{ORIGIN_PORT}/")
        if shots:
            print(f"No display here: Zyvra runs under Xvfb; a screenshot every "
                  f"{SHOT_EVERY:.0f} s goes to {shots}/zyvra.png")
        print(f"Logs: {sandbox.folder}/*.log. Ctrl-C ends everything.", flush=True)
        last_shot = 0.0
        while not ended and zyvra.poll() is None:
            if shots and time.monotonic() - last_shot >= SHOT_EVERY:
                last_shot = time.monotonic()
                subprocess.run(["import", "-window", "root", os.path.join(shots, "zyvra.png")],
                               env=env, capture_output=True, timeout=LIMIT)
            time.sleep(0.2)
        return 0
    except SandboxError as error:
        print(f"make run: {error}", file=sys.stderr)
        return 1
    finally:
        sandbox.close()


if __name__ == "__main__":
    sys.exit(main())
