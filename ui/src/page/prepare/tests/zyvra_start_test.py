#!/usr/bin/python3
"""Starts build/bin/Zyvra offscreen with a temporary HOME and reads its operation log."""
import base64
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
KEY = os.environ["ZYVRA_TEST_AES_KEY"].encode()
IV = os.environ["ZYVRA_TEST_AES_IV"].encode()
START_LINES = ["初始化开始----", "当前语言是--", "beforeInit end", "show main view"]


def encrypt(text):
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(KEY), modes.CBC(IV)).encryptor()
    return base64.b64encode(encryptor.update(data) + encryptor.finalize()).decode()


class ZyvraStart(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix=f"zyvra-start-{os.getpid()}-")
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.home)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        XDG_STATE_HOME=os.path.join(self.home, ".local", "state"),
                        QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software",
                        ZYVRA_API_ORIGIN="https://127.0.0.1:9")
        self.folder = os.path.join(self.env["XDG_DATA_HOME"], "zyvra", ".config", "zyvra")
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        self.process = subprocess.Popen([ZYVRA], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def log_texts(self):
        path = os.path.join(self.folder, "OperationLog", "operation.log")
        try:
            with open(path, encoding="utf-8") as log:
                return [line.rstrip("\n").split("---", 1)[1] for line in log if "---" in line]
        except FileNotFoundError:
            return []

    def wait_for(self, text, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(line.startswith(text) for line in self.log_texts()):
                return True
            time.sleep(0.05)
        return False

    def test_a_normal_start_writes_the_four_lines_and_takes_the_hosts_status(self):
        self.start()
        self.assertTrue(self.wait_for("收到连接状态更新的信息："), self.log_texts())
        self.assertTrue(self.wait_for("copy结束"), self.log_texts())
        texts = self.log_texts()
        starts = [prefix for text in texts for prefix in START_LINES if text.startswith(prefix)]
        self.assertEqual(starts, START_LINES)
        # The host's answer to "uiChannelOnReady": its tunnel status, off here.
        self.assertIn("收到连接状态更新的信息：unconnected", texts)
        self.assertNotIn("refreshMemberInfo", texts)  # signed out
        self.assertTrue(os.path.exists(os.path.join(self.folder, "GeoIP2-Country.mmdb")))

    def test_a_stored_record_with_a_token_starts_signed_in(self):
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "userInfo.json"), "w") as stored:
            stored.write(encrypt('{"uuid":"u-1","email":"a@b.c","token":"tok-1"}'))
        self.start()
        self.assertTrue(self.wait_for("refreshMemberInfo"), self.log_texts())

    def test_no_configuration_folder_ends_the_chain_silently(self):
        blocked = os.path.join(self.root, "not-a-folder")
        with open(blocked, "w") as plain:
            plain.write("x")
        self.env["XDG_DATA_HOME"] = blocked
        self.start()
        time.sleep(3)
        self.assertIsNone(self.process.poll(), "Zyvra goes on")
        logs = [name for _, _, names in os.walk(self.root) for name in names
                if name == "operation.log"]
        self.assertEqual(logs, [])


if __name__ == "__main__":
    unittest.main()
