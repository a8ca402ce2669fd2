#!/usr/bin/env python3
"""A game at 60 frames a second that logs 167 lines a frame (10,000 log events a second), in
phases of equal length: nobody watching; `trelctl watch` reading everything; the inspector
page open in a headless Chromium (`trelctl inspect`, when --chromium names a browser); a
watcher that asked to watch and then never reads (its socket fills, its queue overflows);
nobody watching again.

usage: run_bench.py --trel build/trel --trelctl build/trelctl --game DIR [--seconds S]
                    [--chromium /usr/bin/chromium]

Per phase: the frame's work (the 167 calls, each writing its log line to trel's standard
error, here /dev/null, and publishing its event) as the game measures it, median and 95th
percentile; the frame interval's 95th percentile; trel's resident memory (VmRSS) at the
phase's start and its maximum; what the reading watcher received.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trel", required=True)
    ap.add_argument("--trelctl", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--chromium", help="a browser to open the inspector page in")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="trel-bench-") as tmp:
        device = os.path.join(tmp, "device")
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=os.path.join(tmp, "none"),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"))
        game = subprocess.Popen([args.trel, args.game], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        if game.stdout.readline().strip() != "ready":
            sys.exit("the game did not start")
        frames = []  # (monotonic at frame start, work seconds)

        def read_frames():
            for line in game.stdout:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "frame":
                    frames.append((float(parts[1]), float(parts[2])))
        threading.Thread(target=read_frames, daemon=True).start()
        time.sleep(2)  # warm up: the JIT, the first frames

        phases = []

        def phase(name, start=None, stop=None):
            extra = start() if start else None
            t0 = time.monotonic()
            rss0, rss_max = rss_kb(game.pid), 0
            while time.monotonic() - t0 < args.seconds:
                rss_max = max(rss_max, rss_kb(game.pid))
                time.sleep(0.1)
            t1 = time.monotonic()
            info = stop(extra) if stop else ""
            phases.append((name, t0, t1, rss0, rss_max, info))

        phase("nobody watching")

        received = {"lines": 0, "dropped": 0}

        def start_reader():
            w = subprocess.Popen([args.trelctl, "--device", device, "watch"],
                                 stdout=subprocess.PIPE, text=True)

            def count():
                for line in w.stdout:
                    received["lines"] += 1
                    if '"dropped"' in line:
                        received["dropped"] += json.loads(line)["count"]
            t = threading.Thread(target=count, daemon=True)
            t.start()
            time.sleep(0.3)
            received["lines"] = received["dropped"] = 0
            return w, t

        def stop_reader(wt):
            w, t = wt
            lines, dropped = received["lines"], received["dropped"]
            w.send_signal(signal.SIGINT)
            w.wait(timeout=10)
            return "received %d events (%.0f a second), %d reported dropped" % (
                lines, lines / args.seconds, dropped)
        phase("trelctl watch reading", start_reader, stop_reader)

        def start_page():
            inspect = subprocess.Popen([args.trelctl, "--device", device, "inspect"], env=env,
                                       stdout=subprocess.PIPE, text=True)
            url = inspect.stdout.readline().strip().split(" ", 1)[-1]
            browser = subprocess.Popen(
                [args.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + os.path.join(tmp, "chromium"), "--window-size=1280,800",
                 "--remote-debugging-port=0", url],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3)  # the page loads and goes live
            return inspect, browser

        def stop_page(pair):
            inspect, browser = pair
            alive = browser.poll() is None
            for p in (browser, inspect):
                p.send_signal(signal.SIGINT if p is inspect else signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
            return "page open" + ("" if alive else " (the browser had exited)")
        if args.chromium:
            phase("the inspector page open", start_page, stop_page)

        def start_stalled():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(os.path.join(device, "control.sock"))
            s.sendall(b'{"verb": "watch", "args": []}\n')
            return s

        def stop_stalled(s):
            s.close()
            return "never read"
        phase("a watcher that never reads", start_stalled, stop_stalled)
        time.sleep(0.5)
        phase("nobody watching, after")

        game.send_signal(signal.SIGTERM)
        try:
            game.wait(timeout=10)
        except subprocess.TimeoutExpired:
            game.kill()

    print("%d log events a second (167 a frame at 60 frames a second), %g s a phase"
          % (167 * 60, args.seconds))
    print("| phase | frame work median | frame work p95 | frame interval p95 | trel RSS "
          "at start | trel RSS max | watcher |")
    print("|---|---|---|---|---|---|---|")
    for name, t0, t1, rss0, rss_max, info in phases:
        inside = [f for f in frames if t0 <= f[0] < t1]
        work = sorted(w for _, w in inside)
        starts = [s for s, _ in inside]
        gaps = sorted(b - a for a, b in zip(starts, starts[1:]))

        def p95(v):
            return v[max(0, int(len(v) * 0.95) - 1)] if v else float("nan")
        print("| %s | %.3f ms | %.3f ms | %.2f ms | %.1f MB | %.1f MB | %s |" % (
            name, statistics.median(work) * 1e3 if work else float("nan"), p95(work) * 1e3,
            p95(gaps) * 1e3, rss0 / 1024, rss_max / 1024, info))


if __name__ == "__main__":
    main()
