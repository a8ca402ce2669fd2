#!/usr/bin/env python3
"""From `trelctl openurl` starting to the link being readable by the game, with the game's loop
held at 60 frames a second.

usage: run_bench.py --trel build/trel --trelctl build/trelctl --game DIR [--links N]

Each sample: CLOCK_MONOTONIC read here just before trelctl is spawned, against the same clock
read by the game in the first frame that reads the new link. The command's own start-up is
measured apart: trelctl asked for its help on a folder where no trel runs (spawn, start,
exit), so that the part that is trel's own shows as the difference.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trel", required=True)
    ap.add_argument("--trelctl", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--links", type=int, default=60)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="trel-bench-") as tmp:
        device = os.path.join(tmp, "device")
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=os.path.join(tmp, "none"),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"))
        game = subprocess.Popen([args.trel, args.game], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        if game.stdout.readline().strip() != "ready":
            sys.exit("the game did not start")
        time.sleep(0.2)
        latencies, startups = [], []
        for i in range(args.links):
            url = "https://bench.example/%d" % i
            t0 = time.monotonic()
            subprocess.run([args.trelctl, "--device", device, "openurl", url], check=True,
                           stdout=subprocess.DEVNULL)
            line = game.stdout.readline()
            m = re.match(r"link (\S+) at ([0-9.]+)", line)
            if not m or m.group(1) != url:
                sys.exit("unexpected line from the game: %r" % line)
            latencies.append(float(m.group(2)) - t0)
            t1 = time.monotonic()
            subprocess.run([args.trelctl, "--device", os.path.join(tmp, "nobody"), "--help"],
                           stdout=subprocess.DEVNULL)
            startups.append(time.monotonic() - t1)
            time.sleep(0.05)
        subprocess.run([args.trelctl, "--device", device, "openurl",
                        "https://bench.example/quit"], stdout=subprocess.DEVNULL)
        game.wait(timeout=30)

    def ms(v):
        return "%.2f ms" % (v * 1e3)

    lat, start = statistics.median(latencies), statistics.median(startups)
    p90 = sorted(latencies)[int(len(latencies) * 0.9) - 1]
    print("trelctl openurl to the link readable by a 60 fps game, %d links: median %s, "
          "90th percentile %s, min %s, max %s" % (len(latencies), ms(lat), ms(p90),
                                                 ms(min(latencies)), ms(max(latencies))))
    print("trelctl start-up alone (help, no trel): median %s" % ms(start))
    print("median latency less the start-up: %s (one frame: %s); goal %s" %
          (ms(lat - start), ms(1 / 60), "met" if lat <= start + 1 / 60 else "NOT met"))


if __name__ == "__main__":
    main()
