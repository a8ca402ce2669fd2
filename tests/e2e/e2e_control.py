"""The end-to-end scenarios that drive a running trel from outside (run_e2e.py): two devices on
one cloud account, device control and push, trelctl watch, signals, and trelctl run."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (EMBEDDED, SOURCE_TOP, TIMEOUT, closed_port, ctl_for, ended,
                         framework_env, summary_ok, zip_game)



def run_two_devices(args, name, sc):
    """A device that watches, started first, and a device that pushes: each must see the
    other's write arrive in its slot cache through the store's change notification."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        bundle = os.path.join(tmp, "bundle")
        os.makedirs(bundle)
        zip_game(os.path.join(args.games, sc["game"]), os.path.join(bundle, "game.love"))
        ready = os.path.join(tmp, "watcher-ready")
        procs = {}
        for role in ("watch", "push"):
            device = os.path.join(tmp, "device-" + role)
            os.makedirs(device)
            with open(os.path.join(device, "device.json"), "w") as f:
                f.write('{"cloud": {"account": "e2e", "accounts_folder": "%s"}}\n'
                        % os.path.join(tmp, "accounts"))
            env = dict(framework_env(args, tmp, sc), TREL_BUNDLE=bundle, TREL_DEVICE=device,
                       E2E_ROLE=role,
                       E2E_VALUE="written by the other device %d" % os.getpid(),
                       E2E_READY_FILE=ready, XDG_DATA_HOME=os.path.join(tmp, "xdg"))
            procs[role] = subprocess.Popen([args.trel], env=env, cwd=tmp,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if role == "watch":
                deadline = time.monotonic() + TIMEOUT
                while not os.path.exists(ready) and procs[role].poll() is None \
                        and time.monotonic() < deadline:
                    time.sleep(0.02)
        problems = []
        for role, proc in procs.items():
            late = "the %s device did not end within %d s" % (role, TIMEOUT)
            out, _ = ended(proc, problems, late, prefix="[%s] " % role)
            if proc.returncode != 0 or not summary_ok(out):
                problems.append("the %s device ended with %d" % (role, proc.returncode))
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


def run_device_control(args, name, sc):
    """Runs a game that keeps universal links and drives its trel with trelctl: links that the
    filter takes and refuses, screens and taps, and bad requests on the socket, after which
    trel must still answer."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        device = os.path.join(tmp, "device")
        os.makedirs(device)
        with open(os.path.join(device, "device.json"), "w") as f:
            json.dump({"screens": {"test-screen": {"button": "manual"}}}, f)
        if sc["control"] == "push":
            bundle = os.path.join(tmp, "bundle")
            os.makedirs(bundle)
            # The backend's configuration, as the demo's bundle has it.
            shutil.copy(os.path.join(SOURCE_TOP, "games", "bundle", "GoogleService-Info.plist"), bundle)
        ready = os.path.join(tmp, "ready")
        kept = ["https://trel-e2e.example/level/1", "/tmp/trel-e2e save.txt"]
        env = dict(framework_env(args, tmp, sc), TREL_DEVICE=device,
                   TREL_BUNDLE=os.path.join(tmp, "bundle"),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_READY_FILE=ready,
                   E2E_EXPECT_LINKS="\n".join(kept))
        proc = subprocess.Popen([args.trel, os.path.join(args.games, sc["game"])], env=env,
                                cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        ctl = ctl_for(args, device, problems)

        def raw(data, close=True):
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(20)
            s.connect(os.path.join(device, "control.sock"))
            try:
                if data:
                    s.sendall(data)
            except OSError:
                pass  # trel may answer a request that is too large before it is all sent
            if close:
                s.shutdown(socket.SHUT_WR)
            reply = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                reply += part
            s.close()
            return reply.decode(errors="replace")

        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        proc_lines = ["(trel ended before it was driven)"]
        if proc.poll() is None and sc["control"] == "push":
            def payload(name, text):
                path = os.path.join(tmp, name)
                with open(path, "w") as f:
                    f.write(text)
                return path
            good = payload("good.json", json.dumps({
                "aps": {"alert": {"title": "Hello", "body": "from trelctl"}, "sound": "default"},
                "gcm.message_id": "e2e-0001"}))
            ctl("push", good, out='"delivered": "foreground"')
            ctl("push", "--tap", good, out='"delivered": "tap"')
            ctl("push", payload("text.json", "not json"), status=1, err="not JSON")
            ctl("push", payload("list.json", "[1, 2]"), status=1, err="not a JSON object")
            ctl("push", payload("noaps.json", '{"x": 1}'), status=1, err='no "aps"')
            ctl("push", payload("big.json", json.dumps({"aps": {}, "pad": "x" * 5000})), status=1,
                err="at most 4096")
            ctl("push", os.path.join(tmp, "missing.json"), status=1, err="cannot read")
            ctl("push", "--later", good, status=1, err="usage: push")
            ctl("openurl", "https://trel-e2e.example/quit", out='"handled": true')
            proc_lines = ["Notification presented with options", "Message ID: e2e-0001",
                          "Notification response handled"]
        elif proc.poll() is None:
            proc_lines = ["screen shown: test-screen", "screen answered: test-screen: no",
                          "did not match filter trel-e2e"]
            ctl("openurl", kept[0], out='"handled": true')
            ctl("openurl", "https://elsewhere.example/", out='"handled": false')
            # The filter is matched case for case: the same link in capitals is not kept (the
            # game's list of links kept says so too).
            ctl("openurl", "https://TREL-E2E.example/level/2", out='"handled": false')
            ctl("openurl", "file:///tmp/trel-e2e%20save.txt", out='"handled": true')
            ctl("openurl", "no url at all", status=1, err="not a URL")
            ctl("openurl", status=1, err="usage: openurl URL")
            ctl("nonsense", status=1, err="unknown verb")
            ctl("screens", out="[]")
            ctl("tap", "test-screen", "ok", status=1, err="no test-screen screen is shown")
            ctl("test-screen", "yes", "no", out='"kind": "test-screen"')
            ctl("screens", out='"yes"')
            ctl("tap", "test-screen", "maybe", status=1, err="has no button")
            ctl("tap", "test-screen", "no", out='"tapped": "no"')
            ctl("screens", out="[]")
            for data, want in ((b"{broken\n", "not JSON"),
                               (b"x" * 70000, "too large"),
                               (b'{"verb": "tap", "args": [1]}\n', "list of texts")):
                reply = raw(data)
                if want not in reply:
                    problems.append("a bad request got %r, expected %r" % (reply, want))
            silent = socket.socket(socket.AF_UNIX)
            silent.connect(os.path.join(device, "control.sock"))  # says nothing, stays
            many = [threading.Thread(target=ctl, args=("screens",)) for _ in range(40)]
            for t in many:
                t.start()
            for t in many:
                t.join()
            silent.close()
            ctl("--help", out="openurl URL")
            ctl("tap", "--help", out="tap KIND BUTTON")
            ctl("openurl", "https://trel-e2e.example/quit", out='"handled": true')
        out, err = ended(proc, problems, "trel did not end")
        if proc.returncode != 0 or not summary_ok(out):
            problems.append("the game ended with %d" % proc.returncode)
        for line in proc_lines:
            if line not in err:
                problems.append("the log lacks %r" % line)
        if os.path.exists(os.path.join(device, "control.sock")):
            problems.append("the socket is still there after trel ended")
        ctl("screens", status=3, err="no trel is running for the device folder")
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


def run_watch(args, name, sc):
    """Runs a game watched by two `trelctl watch`: one of every kind until trel exits, one of
    screens only, interrupted. Links, a request and a screen answered by trelctl must show in
    the first one's stream in the order they happened."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        device = os.path.join(tmp, "device")
        os.makedirs(device)
        with open(os.path.join(device, "device.json"), "w") as f:
            json.dump({"screens": {"test-screen": {"button": "manual"}}}, f)
        ready = os.path.join(tmp, "ready")
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=os.path.join(tmp, "bundle"),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_READY_FILE=ready,
                   E2E_CLOSED_PORT=str(closed_port()))
        nobody = subprocess.run([args.trelctl, "--device", os.path.join(tmp, "nobody"), "watch"],
                                capture_output=True, text=True, timeout=TIMEOUT)
        if nobody.returncode != 3 or nobody.stdout or len(nobody.stderr.splitlines()) != 1:
            problems.append("watch with no trel: exit %d, %r %r, expected 3 and one line"
                            % (nobody.returncode, nobody.stdout, nobody.stderr))
        proc = subprocess.Popen([args.trel, os.path.join(args.games, sc["game"])], env=env,
                                cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)

        def watcher(*kinds):
            words = [args.trelctl, "--device", device, "watch"]
            for k in kinds:
                words += ["--kind", k]
            w = subprocess.Popen(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
            # The first line on standard error says the stream is open.
            w.started = w.stderr.readline()
            w.events = []
            w.reader = threading.Thread(target=lambda: w.events.extend(
                json.loads(line) for line in w.stdout), daemon=True)
            w.reader.start()
            return w

        def ctl(*words):
            done = subprocess.run([args.trelctl, "--device", device] + list(words),
                                  capture_output=True, text=True, timeout=TIMEOUT)
            if done.returncode != 0:
                problems.append("trelctl %s: exit %d (%s)" % (" ".join(words), done.returncode,
                                                            done.stderr.strip()))

        def wait_for(w, what, match):
            end = time.monotonic() + TIMEOUT
            while time.monotonic() < end:
                if any(match(e) for e in list(w.events)):
                    return
                time.sleep(0.02)
            problems.append("the watcher never saw " + what)

        everything = watcher()
        screens = watcher("screen")
        if "watching" not in everything.started or "watching" not in screens.started:
            problems.append("trelctl watch did not say it watches: %r" % everything.started)
        ctl("openurl", "https://trel-e2e.example/request")
        wait_for(everything, "the request deleted",
                 lambda e: e["kind"] == "request" and e["event"] == "deleted")
        ctl("test-screen", "yes", "no")
        ctl("tap", "test-screen", "no")
        ctl("openurl", "https://elsewhere.example/")
        wait_for(screens, "the screen answered",
                 lambda e: e["kind"] == "screen" and e["event"] == "answered")
        screens.send_signal(signal.SIGINT)
        try:
            if screens.wait(timeout=TIMEOUT) != 0:
                problems.append("watch --kind screen ended with %d on SIGINT" % screens.returncode)
        except subprocess.TimeoutExpired:
            screens.kill()
            problems.append("watch --kind screen did not end on SIGINT")
        ctl("openurl", "https://trel-e2e.example/quit")
        out, err = ended(proc, problems, "trel did not end")
        if proc.returncode != 0 or not summary_ok(out):
            problems.append("the game ended with %d" % proc.returncode)
        try:
            if everything.wait(timeout=TIMEOUT) != 0:
                problems.append("watch ended with %d when trel exited" % everything.returncode)
        except subprocess.TimeoutExpired:
            everything.kill()
            problems.append("watch did not end when trel exited")
        everything.reader.join(timeout=TIMEOUT)
        screens.reader.join(timeout=TIMEOUT)

        # The first watcher's stream: numbered in order, and what happened, in order.
        got = everything.events
        seqs = [e["seq"] for e in got]
        if seqs != sorted(set(seqs)):
            problems.append("seq not increasing: %r" % seqs)
        for e in got:
            if not isinstance(e.get("time"), (int, float)) or not e.get("piece"):
                problems.append("an event without time or piece: %r" % e)
        def brief(e):
            if e["kind"] == "link":
                return "link %s %s" % (e["event"], e["url"])
            if e["kind"] == "request":
                return "request %s %s %s %s" % (e["event"], e["type"], e["family"],
                                               e.get("status", ""))
            if e["kind"] == "screen":
                return "screen %s %s %s %s" % (e["event"], e["screen"], e.get("button", ""),
                                               e.get("by", ""))
            return None
        want = ["link delivered https://trel-e2e.example/request",
                "link taken https://trel-e2e.example/request",
                "request created 201 https ",
                "request ended 201 https 9201",
                "request deleted 201 https 9201",
                "screen shown test-screen  ",
                "screen answered test-screen no control",
                "link delivered https://elsewhere.example/",
                "link filtered https://elsewhere.example/",
                "link delivered https://trel-e2e.example/quit",
                "link taken https://trel-e2e.example/quit"]
        seen = [b for b in (brief(e) for e in got) if b]
        if seen != want:
            problems.append("events seen:\n  %s\nexpected:\n  %s"
                            % ("\n  ".join(seen), "\n  ".join(want)))
        logs = [e["line"] for e in got if e["kind"] == "log"]
        for line in ("screen shown: test-screen", "screen answered: test-screen: no",
                     "did not match filter trel-e2e"):
            if not any(line in text for text in logs):
                problems.append("no log event with %r" % line)
        if not all(line in err for line in logs):
            problems.append("a log event that is not a line of trel's log")
        kinds = {e["kind"] for e in screens.events}
        if kinds != {"screen"} or len(screens.events) != 2:
            problems.append("watch --kind screen saw %r" % screens.events)
        # Each event's fields are those its kind registered (trelctl wait --help lists them).
        helped = subprocess.run([args.trelctl, "wait", "--help"], capture_output=True,
                                text=True, timeout=TIMEOUT)
        registered = {}
        listed = helped.stdout.split("Kinds and their fields:\n", 1)[-1]
        for line in listed.splitlines():
            words = line.split()
            if words:
                registered[words[0]] = set(words[1:]) | {"seq", "time", "kind", "piece"}
        if "log" not in registered or "screen" not in registered:
            problems.append("trelctl wait --help lists no kinds: %r" % helped.stdout)
        for e in got:
            unknown = set(e) - registered.get(e["kind"], set())
            if unknown:
                problems.append("a %s event with fields no piece registered: %r"
                                % (e["kind"], sorted(unknown)))
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


def run_signal(args, name, sc):
    """Runs a game that waits for trelctl, sends trel the scenario's signal once device
    control answers, and checks how it ended."""
    sig = getattr(signal, sc["signal"])
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        device = os.path.join(tmp, "device")
        os.makedirs(device)
        ready = os.path.join(tmp, "ready")
        env = dict(framework_env(args, tmp, sc), TREL_DEVICE=device,
                   TREL_BUNDLE=os.path.join(tmp, "bundle"),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_READY_FILE=ready)

        def default_signals():
            # A test runner may have started us with SIGINT ignored, which trel keeps.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)

        proc = subprocess.Popen([args.trel, os.path.join(args.games, sc["game"])], env=env,
                                cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=default_signals)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        sock = os.path.join(device, "control.sock")
        answered = subprocess.run([args.trelctl, "--device", device, "screens"],
                                  capture_output=True, text=True, timeout=TIMEOUT)
        if answered.returncode != 0 or not os.path.exists(sock):
            problems.append("device control did not answer before the signal: %d %r"
                            % (answered.returncode, answered.stderr))
        proc.send_signal(sig)
        out, err = ended(proc, problems, "trel did not end on %s" % sc["signal"])
        if proc.returncode != 128 + sig:
            problems.append("exit status %d, expected %d" % (proc.returncode, 128 + sig))
        line = "trel: %s received: ending as a quit does" % sc["signal"]
        if line not in err:
            problems.append("the log lacks %r" % line)
        if "ending now" in err:
            problems.append("trel did not end at its next frame")
        if os.path.exists(sock):
            problems.append("the socket is still there after trel ended")
        after = subprocess.run([args.trelctl, "--device", device, "screens"],
                               capture_output=True, text=True, timeout=TIMEOUT)
        if after.returncode != 3:
            problems.append("trelctl after the end: exit %d, expected 3" % after.returncode)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


def run_trelctl_run(args, name, sc):
    """Lays out a game folder as a developer does (main.lua, and bundle/ with a .storekit
    catalogue when the scenario says) and starts it with trelctl run, options and arguments
    that look like trel's own included; the game checks its arg table and its catalogue."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        game = os.path.join(tmp, "mygame")
        shutil.copytree(os.path.join(args.games, sc["game"]), game)
        product = ""
        if sc["trelctl_run"] == "bundle":
            os.makedirs(os.path.join(game, "bundle"))
            product = "mine.coins"
            with open(os.path.join(game, "bundle", "Products.storekit"), "w") as f:
                # 2.01 times a million is 2009999.9999999998 as a double: the millionths field
                # must round it, not cut it.
                json.dump({"products": [{"productID": product, "type": "Consumable",
                                         "displayPrice": "2.01"}]}, f)
        device = os.path.join(tmp, "device")
        trel = os.path.join(os.path.dirname(os.path.realpath(args.trelctl)), "trel")
        game_args = ["--help", "--bundle", "x y", "--"]
        expect = {-2: trel, -1: EMBEDDED, 1: "mygame"}
        expect.update({i + 2: a for i, a in enumerate(game_args)})
        env = dict(framework_env(args, tmp, sc), XDG_DATA_HOME=os.path.join(tmp, "xdg"),
                   E2E_EXPECT_ARG="".join("%d\t%s\n" % kv for kv in sorted(expect.items())),
                   E2E_EXPECT_PRODUCT=product, E2E_EXPECT_MILLIONTHS="2010000")
        env.pop("TREL_BUNDLE", None)
        env.pop("TREL_DEVICE", None)
        done = subprocess.run([args.trelctl, "--device", device, "run", "mygame"] + game_args,
                              cwd=tmp, env=env, capture_output=True, text=True, timeout=TIMEOUT)
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        if done.returncode != 0 or not summary_ok(done.stdout):
            problems.append("trelctl run ended with %d" % done.returncode)
        if not os.path.exists(os.path.join(device, "device.json")):
            problems.append("the device folder given to trelctl run was not used")
        helped = subprocess.run([args.trelctl, "run", "--help"], capture_output=True, text=True,
                                timeout=TIMEOUT)
        if helped.returncode != 0 or "usage: trelctl" not in helped.stdout:
            problems.append("trelctl run --help: %d %r" % (helped.returncode, helped.stdout))
        version = subprocess.run([args.trelctl, "--version"], capture_output=True, text=True,
                                 timeout=TIMEOUT)
        if version.returncode != 0 or "0.10.2" not in version.stdout:
            problems.append("trelctl --version: %d %r" % (version.returncode, version.stdout))
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0
