#!/usr/bin/python3
"""Runs the command given in an X server of its own: Xvfb picks a free display and names it
(-displayfd), so that tests started together never race for one."""
import os
import subprocess
import sys

read, write = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                         "-nolisten", "tcp"], pass_fds=[write], stderr=subprocess.DEVNULL)
os.close(write)
with os.fdopen(read) as named:
    display = named.readline().strip()
try:
    if not display:
        sys.exit("Xvfb named no display")
    env = dict(os.environ, DISPLAY=":" + display, ZYVRA_SCREENS_PLATFORM="xcb")
    sys.exit(subprocess.run(sys.argv[1:], env=env, timeout=200).returncode)
finally:
    xvfb.terminate()
    xvfb.wait(10)
