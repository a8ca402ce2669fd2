#!/usr/bin/env python3
"""Crash reports through the real trel: a game (games/crash) crashes one way per scenario, and
the report that `trelctl backend crash` reads names the game's file and line (the script's
traceback) and the native function (the frames named from the build's debug information).

    exception    qofb_a_log_and_crash: ends with SIGABRT; the report read from the folder with
                 no trel running, then again from the next trel (which sent it)
    ffi_string   a null pointer passed on to ffi.string: SIGSEGV in the C library
    bad_pointer  a bad buffer given to trel_get_device_model: SIGSEGV in trel's own code
    no_backend   ffi_string with the backend never set up: the line says there is no report

Each crash says one line on standard error: the signal or exception, and the report's path.

    run_crash.py --trel T --trelctl C --games DIR SCENARIO
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIMEOUT = 120  # seconds; a sanitizer build is slow
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TOP = os.path.dirname(os.path.dirname(HERE))

SCENARIOS = {
    "exception": dict(crash="exception", signal=signal.SIGABRT),
    "ffi_string": dict(crash="ffi_string", signal=signal.SIGSEGV),
    "bad_pointer": dict(crash="bad_pointer", signal=signal.SIGSEGV),
    "no_backend": dict(crash="ffi_string", signal=signal.SIGSEGV, backend=False),
}


def crash_line(game, kind):
    """The line of main.lua that makes the crash of this kind."""
    with open(os.path.join(game, "main.lua")) as f:
        for number, line in enumerate(f, 1):
            if line.rstrip().endswith("CRASH LINE " + kind):
                return number
    raise SystemExit("main.lua has no line for " + kind)


def named(frame, function, file_suffix):
    """Whether the frame, or a function inlined there, is `function` with a line of a file
    ending in `file_suffix`."""
    places = [frame] + frame.get("inlined_into", [])
    for p in places:
        if (p.get("function") or "").startswith(function) and p.get("line") and \
                (p.get("file") or "").endswith(file_suffix):
            return True
    return False


def check_report(report, sc, game, problems, where):
    kind = sc["crash"]
    if sc["signal"] == signal.SIGABRT:
        if report["exception"] != {"name": "QoFBALogAndCrash",
                                   "reason": "the castle gate is stuck"}:
            problems.append("%s: the exception: %r" % (where, report["exception"]))
    else:
        if report["exception"]["name"] != "SIGSEGV" or (report.get("signal") or {}).get(
                "address") is None:
            problems.append("%s: not a SIGSEGV at an address: %r %r"
                            % (where, report["exception"], report.get("signal")))
    # The script: the game's file and line, in its own function.
    trace = report.get("script_traceback") or {}
    lua = [f for f in trace.get("frames", []) if f["line"] > 0]
    want = {"source": "main.lua", "line": crash_line(game, kind), "function": "crash_now",
            "what": "Lua"}
    if not lua or lua[0] != want:
        problems.append("%s: the script's first frame is %r, not %r (traceback %r)"
                        % (where, lua[:1], want, trace))
    # The native function.
    frames = report.get("frames", [])
    if not frames:
        problems.append("%s: no native frame" % where)
        return
    if kind == "exception":
        if not any(named(f, "qofb_a_log_and_crash", "qofirebase_requests.cpp") for f in frames):
            problems.append("%s: no frame names qofb_a_log_and_crash with its line: %s"
                            % (where, json.dumps(frames)[:3000]))
    elif kind == "bad_pointer":
        if not frames[0].get("exact"):
            problems.append("%s: the first frame is not where the signal came" % where)
        if not any(named(f, "trel_get_device_model", "device_queries.cpp") for f in frames[:4]):
            problems.append("%s: no frame names trel_get_device_model with its line: %s"
                            % (where, json.dumps(frames)[:3000]))
    else:
        first = frames[0]
        if not first.get("exact") or not os.path.basename(first.get("module") or "").startswith(
                "libc.so"):
            problems.append("%s: the signal did not come in the C library: %r" % (where, first))
        # The C library names its function where its symbols are installed (libc6-dbg); either
        # way the frame says what it knows.
        if first.get("function") is None and not first.get("why"):
            problems.append("%s: an unnamed frame without why: %r" % (where, first))
        elif first.get("function") is not None and "strlen" not in first["function"]:
            problems.append("%s: the C library's function is %r" % (where, first["function"]))
    # trel's own frames are named whatever the crash: the boot that runs the scripts.
    if not any(named(f, "trel::host::", "boot.cpp") or named(f, "boot_once", "boot.cpp")
               for f in frames):
        problems.append("%s: no frame names trel's boot with its line" % where)


def run(args, name):
    sc = SCENARIOS[name]
    problems = []
    game = os.path.join(args.games, "crash")
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        device, bundle = os.path.join(tmp, "device"), os.path.join(tmp, "bundle")
        os.makedirs(device)
        os.makedirs(bundle)
        if sc.get("backend", True):
            shutil.copy(os.path.join(SOURCE_TOP, "games", "bundle", "GoogleService-Info.plist"),
                        bundle)
        with open(os.path.join(device, "device.json"), "w") as f:
            json.dump({"display": {"refresh_hz": 0}}, f)
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=bundle,
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_CRASH=sc["crash"],
                   E2E_BACKEND="1" if sc.get("backend", True) else "0")
        env.pop("TREL_FRAMEWORK", None)
        run = subprocess.run([args.trel, game], env=env, cwd=tmp, capture_output=True,
                             text=True, timeout=TIMEOUT)
        if run.returncode != -sc["signal"]:
            problems.append("trel ended with %d, not by %s: %s"
                            % (run.returncode, signal.Signals(sc["signal"]).name, run.stderr))
        lines = [l for l in run.stderr.splitlines() if l.startswith("trel: ")]
        if sc["signal"] == signal.SIGABRT:
            said = r"trel: ended by an uncaught exception, QoFBALogAndCrash: the castle gate is stuck"
        else:
            said = (r"trel: crashed by SIGSEGV \(segmentation fault at address 0x[0-9a-f]+, in "
                    r"native code\)")
        unsent = os.path.join(device, "backend", "crash", "unsent")
        if not sc.get("backend", True):
            said += (r"; no crash report: the app-services backend was not set up "
                     r"\(qofb_initialize\)$")
        else:
            said += r"; crash report: (%s/crash-\d+-%s\.json)$" % (re.escape(unsent), r"\d+")
        match = re.match(said, lines[0]) if len(lines) == 1 else None
        if not match:
            problems.append("standard error's trel line is not %r: %r" % (said, lines))
        if not sc.get("backend", True):
            if os.path.exists(unsent) and os.listdir(unsent):
                problems.append("a report without the backend: %r" % os.listdir(unsent))
            return problems
        if match and not os.path.isfile(match.group(1)):
            problems.append("the line names %s, which is not there" % match.group(1))

        # No trel runs now: trelctl reads the device folder.
        read = subprocess.run([args.trelctl, "--device", device, "backend", "crash"],
                              capture_output=True, text=True, timeout=TIMEOUT)
        if read.returncode != 0:
            problems.append("trelctl backend crash with no trel: %s" % read.stderr)
            return problems
        state = json.loads(read.stdout)
        if state["unsent_count"] != 1 or state["configured"] is not None:
            problems.append("from the folder: %r" % state)
            return problems
        check_report(state["unsent"][0], sc, game, problems, "from the folder")
        if name != "exception":
            return problems

        # The next launch sends it; the running trel names it the same.
        quit_file = os.path.join(tmp, "quit")
        env.update(E2E_CRASH="none", E2E_QUIT_FILE=quit_file)
        proc = subprocess.Popen([args.trel, game], env=env, cwd=tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            ready = proc.stdout.readline()
            if "crash game: running" not in ready:
                problems.append("the next launch did not run: %r" % ready)
                return problems
            read = subprocess.run([args.trelctl, "--device", device, "backend", "crash"],
                                  capture_output=True, text=True, timeout=TIMEOUT)
            state = json.loads(read.stdout) if read.returncode == 0 else {}
            if state.get("sent_count") != 1 or state.get("configured") is not True:
                problems.append("from the running trel: %r %s" % (state, read.stderr))
            else:
                check_report(state["sent"][0], sc, game, problems, "from the running trel")
            open(quit_file, "w").close()
            if proc.wait(timeout=TIMEOUT) != 0:
                problems.append("the next launch ended with %d: %s"
                                % (proc.returncode, proc.stderr.read()))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trel", required=True)
    parser.add_argument("--trelctl", required=True)
    parser.add_argument("--games", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    started = time.monotonic()
    problems = run(args, args.scenario)
    for p in problems:
        print("FAIL: " + p)
    print("%d passed, %d failed" % (0 if problems else 1, len(problems)))
    print("(%.1f s)" % (time.monotonic() - started))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
