# Opens URL in headless Chromium and prints the number the page writes into its title after
# "loaded ": page_time.py URL PROXY PROFILE (PROXY "" for none). Real time, no virtual clock.
import asyncio, itertools, json, os, shutil, subprocess, sys, time
import websockets

url, proxy, profile = sys.argv[1], sys.argv[2], sys.argv[3]
args = ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--user-data-dir=" + profile, "--disk-cache-size=1", "--remote-debugging-port=0"]
args += ["--proxy-server=" + proxy, "--proxy-bypass-list=<-loopback>"] if proxy else ["--no-proxy-server"]
browser = subprocess.Popen(args + ["about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
ids = itertools.count(1)

async def call(ws, method, session=None, **params):
    n = next(ids)
    message = {"id": n, "method": method, "params": params}
    if session:
        message["sessionId"] = session
    await ws.send(json.dumps(message))
    while True:
        reply = json.loads(await ws.recv())
        if reply.get("id") == n:
            if "error" in reply:
                raise RuntimeError(f"{method}: {reply['error']}")
            return reply["result"]

async def main():
    active = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    while not (os.path.exists(active) and len(open(active).read().split()) == 2):
        if time.monotonic() > deadline or browser.poll() is not None:
            raise RuntimeError("Chromium did not start")
        await asyncio.sleep(0.05)
    port, path = open(active).read().split()
    async with websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None) as ws:
        target = (await call(ws, "Target.createTarget", url="about:blank"))["targetId"]
        session = (await call(ws, "Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
        await call(ws, "Page.navigate", session, url=url)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            title = (await call(ws, "Runtime.evaluate", session, expression="document.title"))["result"].get("value", "")
            if title.startswith("loaded "):
                print(title.split()[1])
                return
            if title not in ("", "loading"):
                raise RuntimeError(title)
            await asyncio.sleep(0.02)
        raise RuntimeError("the page did not finish in 60 s")

try:
    asyncio.run(main())
except Exception as e:
    print(f"page_time: {url}: {e}", file=sys.stderr)
    sys.exit(1)
finally:
    browser.terminate()
    try:
        browser.wait(10)
    except subprocess.TimeoutExpired:
        browser.kill()
        browser.wait()
    shutil.rmtree(profile, ignore_errors=True)
