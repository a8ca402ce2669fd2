#!/usr/bin/env python3
"""trelctl exec and wait, timed from outside.

usage: run_bench.py --trelctl build/trelctl --stamp build/bench/exec/exec_stamp --game DIR
                    [--starts 50] [--marks 50] [--batch 100]

1. From exec starting to its command starting: `trelctl exec GAME -- exec_stamp`, one after the
   other; the time is exec_stamp's CLOCK_MONOTONIC at its start minus the bench's just before it
   spawned trelctl (so Python's spawn of trelctl counts too).
2. wait's answer after the event's publication: one exec whose command runs `trelctl wait print
   text="mark K"` for each mark the game prints, 200 ms apart, the next wait started as soon as
   the last one answered; the time is when the waiting process read wait's line minus the game's
   CLOCK_MONOTONIC just before its print.
3. A batch of execs side by side, each a short test (a universal link opened, then a wait for the
   game's answer): each must exit 0; the figure is the whole batch's wall time and each exec's.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(p / 100 * len(values))) - 1))]


def summary(values):
    return "median %.1f ms, 95th percentile %.1f ms, min %.1f ms, max %.1f ms (%d)" % (
        statistics.median(values), pct(values, 95), min(values), max(values), len(values))


def waiter(marks, results):
    """The command of part 2, run by exec: waits for each mark, writes when each answer came."""
    with open(results, "w") as out:
        for k in range(1, marks + 1):
            p = subprocess.Popen(["trelctl", "wait", "--timeout", "10", "print", "text=mark %d" % k],
                                 stdout=subprocess.PIPE)
            line = p.stdout.readline()
            t = time.monotonic()
            if p.wait() != 0 or b'"mark %d"' % k not in line:
                return 1
            out.write("%d %.6f\n" % (k, t))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trelctl", required=True)
    ap.add_argument("--stamp", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--starts", type=int, default=50)
    ap.add_argument("--marks", type=int, default=50)
    ap.add_argument("--batch", type=int, default=100)
    args = ap.parse_args()
    trelctl = os.path.abspath(args.trelctl)
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="trel-bench-exec-") as tmp:
        env = dict(os.environ, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, "xdg"),
                   PATH=os.path.dirname(trelctl) + ":" + os.environ.get("PATH", ""))
        env.pop("TREL_DEVICE", None)
        env.pop("TREL_BUNDLE", None)

        # 1. exec to the command's start.
        starts, whole = [], []
        for i in range(args.starts + 3):
            t0 = time.monotonic_ns()
            done = subprocess.run([trelctl, "exec", args.game, "--", args.stamp], env=env,
                                  capture_output=True, text=True)
            t1 = time.monotonic_ns()
            if done.returncode != 0:
                sys.exit("exec failed: %d %s" % (done.returncode, done.stderr))
            if i >= 3:  # the first runs warm the caches
                starts.append((int(done.stdout.split()[-1]) - t0) / 1e6)
                whole.append((t1 - t0) / 1e6)

        # 2. wait after the event.
        marks_file = os.path.join(tmp, "marks.txt")
        results = os.path.join(tmp, "answers.txt")
        done = subprocess.run(
            [trelctl, "exec", args.game, "--", sys.executable, os.path.abspath(__file__),
             "--waiter", str(args.marks), results],
            env=dict(env, BENCH_MARKS_FILE=marks_file, BENCH_MARKS=str(args.marks)),
            capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("the waits failed: %d %s" % (done.returncode, done.stderr))
        published = dict(line.split() for line in open(marks_file))
        answered = dict(line.split() for line in open(results))
        waits = [(float(answered[k]) - float(published[k])) * 1e3 for k in answered][2:]

        # 3. side by side.
        test = ('trelctl openurl "https://trel-bench.example/say/$1" > /dev/null && '
                'trelctl wait print "text=said $1" > /dev/null')
        t0 = time.monotonic()
        batch = [(time.monotonic(), subprocess.Popen(
            [trelctl, "exec", args.game, "--", "sh", "-c", test, "sh", str(k)], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)) for k in range(args.batch)]
        ends, failed = [], []
        for started, p in batch:
            _, err = p.communicate()
            ends.append((time.monotonic() - started) * 1e3)
            if p.returncode != 0:
                failed.append((p.returncode, err.decode(errors="replace")[-300:]))
        batch_time = time.monotonic() - t0
    load_after = os.getloadavg()

    print("machine: %d cores; load average %.1f before, %.1f after" % (
        os.cpu_count(), load_before[0], load_after[0]))
    print("| what | figure |")
    print("|---|---|")
    print("| exec to its command's start | %s |" % summary(starts))
    print("| a whole exec of a command that does nothing | %s |" % summary(whole))
    print("| wait's answer after the event's publication | %s |" % summary(waits))
    print("| %d execs of a short test side by side | %d passed, %d failed; the batch %.2f s; "
          "each %s |" % (args.batch, args.batch - len(failed), len(failed), batch_time,
                         summary(ends)))
    for status, err in failed[:5]:
        print("failed with %d: %s" % (status, err))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--waiter":
        sys.exit(waiter(int(sys.argv[2]), sys.argv[3]))
    sys.exit(main())
