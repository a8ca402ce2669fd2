#!/usr/bin/env python3
"""The validation layer through the real trel, one scenario per mode: a game (games/validation)
misuses the C interface, each misuse twice, and checks that every function still does what it
did. The profile's `validation` is the mode:

    off     no validation line; the game's own status (0)
    warn    each check's line once, nothing else; status 0
    error   the same lines, and the process ends with status 3 instead of 0, saying so
    error_signal   error, ended by SIGTERM once the game is ready: status 3 instead of 143; a
            `trelctl watch validation` started then sees the event of one more misuse

    run_validation.py --trel T --trelctl C --games DIR SCENARIO
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 120  # seconds; a sanitizer build is slow

# Each check the game makes, as its line shows it: the function's signature, then the message.
LINES = [
    "int qohttps_create_request_https(const char *, const char *, const char *) - validation: "
    "called before qohttps_init_service: no response is kept, so the request ends done with "
    "code -1 and an empty body; call qohttps_init_service first",
    "int qofb_rc_create_request_sync_remote_config(void) - validation: called before "
    "qofb_rc_init_service: nothing is fetched, and the request stays pending for good; call "
    "qofb_rc_init_service first",
    "void qoadmob_set_service_param(const char *, const char *) - validation: \"admob_unit_id\" "
    "is not a parameter of this service: nothing reads it; the parameters are \"admob_unitid\" "
    "and \"underage\"",
    "int qoadmob_create_request_show_video_ad(const char *) - validation: called before "
    "qoadmob_init_service: nothing is shown, and the answer is -1; call qoadmob_init_service "
    "first, then cache an ad",
    "void qogump_add_consent_test_geography(const char *) - validation: called before "
    "qogump_init_service: the test geography is dropped; call qogump_init_service first",
    "void qogump_add_consent_test_geography(const char *) - validation: \"EEA\" is not a test "
    "geography: the updates go without one; pass \"eea\", \"not_eea\" or \"disabled\"",
    "const char *qodeeplink_get_deep_link(void) - validation: called before "
    "qodeeplink_initialize: no universal link reaches the game until the service is the "
    "application's delegate; call qodeeplink_initialize first",
    "void qoadmob_cache_video_ad(const char *) - validation: the ad type \"interstital\" is "
    "neither \"interstitial\" nor \"rewarded\": a rewarded ad is loaded; pass \"interstitial\" "
    "or \"rewarded\"",
    "_Bool qoadmob_has_video_ad(const char *) - validation: the ad type \"interstital\" is "
    "neither \"interstitial\" nor \"rewarded\": the answer is the rewarded ad's; pass "
    "\"interstitial\" or \"rewarded\"",
    "void qogump_delete_request(int) - validation: request {consent} ended 3600 frames ago and "
    "has not been deleted: the registry keeps it for the rest of the run; call "
    "qogump_delete_request once its status is no longer 1",
]
# The one more misuse of error_signal, made while a watcher listens.
WATCHED = ("void skw_set_service_param(const char *, const char *) - validation: \"sandbox\" is "
           "stored, but no store function reads a service parameter; leave it out")

SCENARIOS = {"off": "off", "warn": "warn", "error": "error", "error_signal": "error"}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def summary_ok(out):
    summary = re.findall(r"^(\d+) passed, (\d+) failed$", out, re.M)
    return bool(summary) and summary[-1][1] == "0" and summary[-1][0] != "0"


def validation_lines(err):
    return [l.split(") ", 1)[1] for l in err.splitlines() if " - validation: " in l]


def run(args, name):
    mode = SCENARIOS[name]
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        device, bundle = os.path.join(tmp, "device"), os.path.join(tmp, "bundle")
        os.makedirs(device)
        os.makedirs(bundle)
        with open(os.path.join(device, "device.json"), "w") as f:
            json.dump({"validation": mode, "display": {"refresh_hz": 0},
                       "ads": {"start_after_ms": 0, "load_after_ms": 0}}, f)
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=bundle,
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_CLOSED_PORT=str(closed_port()))
        env.pop("TREL_FRAMEWORK", None)
        signalled = name == "error_signal"
        if signalled:
            env["E2E_READY_FILE"] = os.path.join(tmp, "ready")
            env["E2E_GO_FILE"] = os.path.join(tmp, "go")

        def default_signals():
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)

        proc = subprocess.Popen([args.trel, os.path.join(args.games, "validation")], env=env,
                                cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=default_signals)
        watched = []
        if signalled:
            deadline = time.monotonic() + TIMEOUT
            while (not os.path.exists(env["E2E_READY_FILE"]) and proc.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            watcher = subprocess.Popen([args.trelctl, "--device", device, "watch", "--kind",
                                        "validation"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            started = watcher.stderr.readline()  # the stream is open
            if "watching" not in started:
                problems.append("trelctl watch did not start: %r" % started)

            def read_events():
                for line in watcher.stdout:
                    watched.append(line)
            reader = threading.Thread(target=read_events, daemon=True)
            reader.start()
            with open(env["E2E_GO_FILE"], "w") as f:
                f.write("go\n")
            deadline = time.monotonic() + TIMEOUT
            while not watched and time.monotonic() < deadline:
                time.sleep(0.02)
            proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            problems.append("trel did not end within %d s" % TIMEOUT)
        if signalled:
            watcher.wait(timeout=TIMEOUT)
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        sys.stdout.write(out)
        sys.stderr.write(err)

    if not summary_ok(out):
        problems.append("no summary with passes and no failures on standard output")
    consent = None
    got = validation_lines(err)
    if mode == "off":
        if got:
            problems.append("validation lines with validation off: %r" % got)
        if proc.returncode != 0:
            problems.append("exit status %d, expected 0" % proc.returncode)
    else:
        wanted = list(LINES) + ([WATCHED] if signalled else [])
        leak = [l for l in got if l.startswith("void qogump_delete_request(int)")]
        if len(leak) == 1:
            # The request's id is the game's: take it from the line, then match it whole.
            consent = leak[0].split("request ", 1)[1].split(" ", 1)[0]
        wanted = [w.replace("{consent}", consent or "?") for w in wanted]
        for line in wanted:
            if got.count(line) != 1:
                problems.append("the line %r is there %d times, expected once"
                                % (line, got.count(line)))
        for line in got:
            if line not in wanted:
                problems.append("a line no misuse of the game makes: %r" % line)
        status = {"warn": 0, "error": 3}[mode]
        if proc.returncode != status:
            problems.append("exit status %d, expected %d" % (proc.returncode, status))
        if mode == "error":
            instead = 128 + signal.SIGTERM if signalled else 0
            summary = (r"^trel: validation: \d+ misuses of the C interface seen \(%d checks\): "
                       r"the process ends with status 3 instead of %d$" % (len(wanted), instead))
            if not re.search(summary, err, re.M):
                problems.append("standard error lacks a line matching %r" % summary)
    if signalled:
        events = [json.loads(l) for l in watched if l.strip()]
        misuses = [e for e in events if e.get("event") == "misuse"]
        if len(misuses) != 1 or misuses[0].get("check") != "skw_param_unread" or \
                misuses[0].get("function") != "skw_set_service_param" or \
                misuses[0].get("mode") != "error" or \
                misuses[0].get("kind") != "validation":
            problems.append("the watcher saw %r, expected the one misuse event" % events)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--trel", "--trelctl", "--games"):
        ap.add_argument(opt, required=True)
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    sys.exit(run(args, args.scenario))


if __name__ == "__main__":
    main()
