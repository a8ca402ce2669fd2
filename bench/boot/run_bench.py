#!/usr/bin/env python3
"""Runs the boot benchmarks inside trel on a fresh device folder.

usage: run_bench.py --trel build/trel --bundle build/bench/boot/bundle [--starts N] [--restarts N]

Process start to love.load: the clock (CLOCK_MONOTONIC) read here just before the spawn,
against the same clock read by the game in love.load; the spawn itself is included.
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trel", required=True)
    ap.add_argument("--bundle", required=True)
    ap.add_argument("--starts", type=int, default=10)
    ap.add_argument("--restarts", type=int, default=20)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="trel-bench-") as device:
        # Frames unpaced: a restart is measured from the quit, which the loop takes in at its
        # next frame, not at the display's next refresh.
        with open(os.path.join(device, "device.json"), "w") as f:
            f.write('{"display": {"refresh_hz": 0}}\n')
        env = dict(os.environ, TREL_BUNDLE=args.bundle, TREL_DEVICE=device,
                   BENCH_CLOSED_PORT=str(closed_port()), BENCH_RESTARTS=str(args.restarts))
        starts = []
        for _ in range(args.starts):
            t0 = time.monotonic()
            out = subprocess.run([args.trel], env=dict(env, BENCH_MODE="startup"),
                                 capture_output=True, text=True, timeout=60).stdout
            m = re.search(r"love\.load at ([0-9.]+)", out)
            if not m:
                sys.exit("no love.load time in: " + out)
            starts.append(float(m.group(1)) - t0)
        print("process start to love.load, %d runs: median %.2f ms, min %.2f ms, max %.2f ms"
              % (len(starts), statistics.median(starts) * 1e3, min(starts) * 1e3,
                 max(starts) * 1e3))
        sys.stdout.flush()
        done = subprocess.run([args.trel], env=env, timeout=600)
        sys.exit(done.returncode)


if __name__ == "__main__":
    main()
