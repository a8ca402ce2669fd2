#!/usr/bin/env python3
"""What trel and trelctl map at start, and how long their starts take, timed from outside.

usage: start_libraries.py --bin build [--runs 30]

--bin is a folder holding trel and trelctl (a build, or copies of another build's two). Prints:
- trel: the shared libraries mapped when the game's love.load runs (the game reads
  /proc/self/maps), the dynamic loader's relocations (LD_DEBUG=statistics), and the time from
  the spawn to trel's ready line (the descriptor trelctl exec hands it, written once device
  control answers), median of RUNS starts on one device folder;
- trelctl --version: the libraries it loads (LD_DEBUG=files, every object loaded in its life)
  and its whole run, median of RUNS;
- trelctl seq, against the trel of a trelctl exec: the same two;
- trelctl exec: the libraries mapped in trelctl while its command runs (the command reads its
  parent's /proc/PID/maps).
Each run's device folder and data home are temporary.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

MAPS_GAME = """
function love.load()
    local names = {}
    for line in io.lines("/proc/self/maps") do
        local name = line:match("(/[^%s]*%.so[%.%d]*)$")
        if name then names[name] = true end
    end
    local n = 0
    for name in pairs(names) do n = n + 1; print("mapped " .. name) end
    print("count " .. n)
    os.exit(0)
end
"""

IDLE_GAME = "function love.load() end\n"


def bundle_with(folder, script):
    os.makedirs(folder)
    with zipfile.ZipFile(os.path.join(folder, "game.love"), "w") as love:
        love.writestr("main.lua", script)
    return folder


def loaded_objects(cmd, env):
    """The shared objects the dynamic loader loads in the whole run (LD_DEBUG=files)."""
    run = subprocess.run(cmd, env=dict(env, LD_DEBUG="files"), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return sorted(set(re.findall(r"file=(\S+) \[\d+\];\s+generating link map", run.stderr)))


def median_ms(times):
    return "median %.1f ms (min %.1f, max %.1f, %d runs)" % (
        statistics.median(times) * 1e3, min(times) * 1e3, max(times) * 1e3, len(times))


def timed(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def trel_to_ready(trel, env):
    """Spawn to the ready line, then the process is ended."""
    r, w = os.pipe()
    start = time.perf_counter()
    p = subprocess.Popen([trel], env=dict(env, TREL_READY_FD=str(w)), pass_fds=(w,),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    got = os.read(r, 1)
    took = time.perf_counter() - start
    os.close(r)
    p.terminate()
    p.wait()
    if not got:
        sys.exit("trel ended before its ready line")
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()
    trel = os.path.abspath(os.path.join(args.bin, "trel"))
    trelctl = os.path.abspath(os.path.join(args.bin, "trelctl"))
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"),
                   TREL_DEVICE=os.path.join(tmp, "device"),
                   TREL_BUNDLE=bundle_with(os.path.join(tmp, "maps"), MAPS_GAME))
        out = subprocess.run([trel], env=env, capture_output=True, text=True, check=True).stdout
        mapped = sorted(re.findall(r"^mapped (\S+)", out, re.M))
        print("trel at love.load: %d libraries mapped: %s"
              % (len(mapped), " ".join(os.path.basename(m) for m in mapped)))
        stats = subprocess.run([trel], env=dict(env, LD_DEBUG="statistics"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
        relocations = re.search(r"final number of relocations: (\d+)", stats)
        relative = re.search(r"number of relative relocations: (\d+)", stats)
        print("trel: %s relocations, %s relative" % (relocations and relocations.group(1),
                                                      relative and relative.group(1)))
        idle = dict(env, TREL_BUNDLE=bundle_with(os.path.join(tmp, "idle"), IDLE_GAME))
        for _ in range(3):
            trel_to_ready(trel, idle)
        print("trel, spawn to ready line: %s"
              % median_ms([trel_to_ready(trel, idle) for _ in range(args.runs)]))

        version = [trelctl, "--version"]
        objects = loaded_objects(version, env)
        print("trelctl --version: %d libraries loaded: %s" % (len(objects), " ".join(objects)))
        for _ in range(3):
            timed(version, env)
        print("trelctl --version: %s" % median_ms([timed(version, env) for _ in range(args.runs)]))

        # The command of an exec: seq's libraries and times, and the maps of the exec itself.
        command = r"""
import os, re, subprocess, sys, time, statistics
trelctl, runs = sys.argv[1], int(sys.argv[2])
maps = open("/proc/%d/maps" % os.getppid()).read()
names = sorted(set(re.findall(r"(/\S*\.so[.\d]*)$", maps, re.M)))
print("trelctl exec, while its command runs: %d libraries mapped: %s"
      % (len(names), " ".join(os.path.basename(n) for n in names)))
seq = [trelctl, "seq"]
run = subprocess.run(seq, env=dict(os.environ, LD_DEBUG="files"), stdout=subprocess.DEVNULL,
                     stderr=subprocess.PIPE, text=True)
objects = sorted(set(re.findall(r"file=(\S+) \[\d+\];\s+generating link map", run.stderr)))
print("trelctl seq: %d libraries loaded: %s" % (len(objects), " ".join(objects)))
times = []
for i in range(runs + 3):
    start = time.perf_counter()
    subprocess.run(seq, stdout=subprocess.DEVNULL, check=True)
    if i >= 3:
        times.append(time.perf_counter() - start)
print("trelctl seq: median %.1f ms (min %.1f, max %.1f, %d runs)"
      % (statistics.median(times) * 1e3, min(times) * 1e3, max(times) * 1e3, len(times)))
"""
        game = os.path.join(tmp, "idle_game")
        os.makedirs(game)
        with open(os.path.join(game, "main.lua"), "w") as f:
            f.write(IDLE_GAME)
        subprocess.run([trelctl, "exec", game, "--", sys.executable, "-c", command, trelctl,
                        str(args.runs)], env=env, check=True)


if __name__ == "__main__":
    main()
