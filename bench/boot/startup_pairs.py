#!/usr/bin/env python3
"""Start-up of trel beside luajit, timed from outside, pair by pair.

usage: startup_pairs.py --trel build/trel [--pairs 40] [--warmup 3] [--device DIR]

Makes a game whose love.load exits at once (its archive in a temporary bundle) and a Lua script
that exits at once, then runs trel and luajit in turn, A B A B ..., each process timed whole
(start to exit) with a monotonic clock around the spawn. Prints each side's median and the
median of the pair-by-pair ratios: alternating keeps the ratio meaningful when the machine's
speed drifts. The device folder is a new one unless --device names one (a device whose game used
consent, say).
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time
import zipfile


def timed(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trel", required=True)
    ap.add_argument("--luajit", default="luajit")
    ap.add_argument("--pairs", type=int, default=40)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--device")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bundle = os.path.join(tmp, "bundle")
        os.mkdir(bundle)
        with zipfile.ZipFile(os.path.join(bundle, "game.love"), "w") as love:
            love.writestr("main.lua", "function love.load() os.exit(0) end\n")
        script = os.path.join(tmp, "exit.lua")
        with open(script, "w") as f:
            f.write("os.exit(0)\n")
        device = args.device or os.path.join(tmp, "device")
        env = dict(os.environ, TREL_BUNDLE=bundle, TREL_DEVICE=device)
        a_cmd, b_cmd = [os.path.abspath(args.trel)], [args.luajit, script]
        for _ in range(args.warmup):
            timed(a_cmd, env)
            timed(b_cmd, env)
        a, b = [], []
        for _ in range(args.pairs):
            a.append(timed(a_cmd, env))
            b.append(timed(b_cmd, env))
        ratios = [x / y for x, y in zip(a, b)]
        print("trel:   median %.1f ms (min %.1f, max %.1f)"
              % (statistics.median(a) * 1e3, min(a) * 1e3, max(a) * 1e3))
        print("luajit: median %.1f ms (min %.1f, max %.1f)"
              % (statistics.median(b) * 1e3, min(b) * 1e3, max(b) * 1e3))
        print("trel / luajit, pair by pair: median %.2fx (%.2f to %.2f), %d pairs"
              % (statistics.median(ratios), min(ratios), max(ratios), len(ratios)))


if __name__ == "__main__":
    main()
