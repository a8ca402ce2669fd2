#!/usr/bin/env python3
"""Runs one end-to-end scenario: lays out a bundle's resource folder and a fresh device folder
in a temporary directory, runs an executable that boots games on them, and checks its exit
status, its standard output (the game's "N passed, N failed") and its log on standard error.

usage: run_e2e.py --trel T --trel-argc0 T --trelctl T --games DIR --framework LIB
                  --framework-mismatch LIB --framework-without-opener LIB
                  --framework-own-engine LIB [--builtin] NAME
Every trel of a scenario boots the framework library LIB through TREL_FRAMEWORK (the
stand-in built as a library of its own), or with --builtin the framework built into it.
Exit status: 0 pass, 1 fail, 77 skipped (the game says what it lacks).
"""
import argparse
import http.server
import json
import os
import plistlib
import shutil
import signal
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

EMBEDDED = "embedded boot.lua"
TIMEOUT = 120  # seconds; a sanitizer build is slow, a hung game is a failure

# Reals and integers at the edges of what a property list holds.
NUMBERS = {"half": 1.5, "tenth": 0.1, "avogadro": 6.02214076e23, "largest": 2**64 - 1,
           "above_signed": 2**63, "minus": -3}

# name: what to lay out and run, and what to expect.
#   game     staged test game (tests/e2e/games/<game>) to put in the bundle
#   layout   "archive" (bundle/<archive>), "loose" (bundle/lovegame/), "none" (empty bundle)
#   archive  the archive's name; others: more archives {name: game}
#   exe      "trel" (default), "argc0" (main passes argc 0)
#   framework  what TREL_FRAMEWORK names in place of the stand-in library: "mismatch" (a
#            library of version 0.10.2-mismatch), "without_opener" (one with love_version
#            only), "own_engine" (one with a luaL_newstate of its own), "not_a_library" (a
#            text file), "missing" (no file), "empty" (the empty text)
#   builtin  also run with the framework built into trel (a test of its own, NAME.builtin)
#   stderr_line  standard error must be this one line ("{framework}": the path given)
#   argv     arguments after argv[0]; "{game}" is the staged game's folder
#   outside  "folder" or "archive": the game copied, or packed, to a folder of its own
#            outside the bundle and given as the first argument
#   defaults with profile: the saved-defaults dictionary in place of the usual one
#   seed     {key: value}: typed cloud entries written into the device's account first
#   device_json  the device profile to write (without profile)
#   log_times   every log line's time must be written with a point
#   status   expected exit status (0: the game's summary must report no failure)
#   passes   how many times the game lookup must run (once per boot)
#   runs     one process after another on the same device folder, each with these variables
#            added to its environment; each must report no failure
#   bundle_files  files of the source tree (paths from its top) copied into the bundle
#   http     a plain-HTTP server on 127.0.0.1 for the run (E2E_HTTP_URL)
#   api_rows the game must report a row for every function of the API list but those that
#            end the process (E2E_API_NAMES names them; its "bad-input rows:" line answers)
SCENARIOS = {
    "arg_archive_argc1": dict(game="args", layout="archive", builtin=True),
    "arg_archive_argc3": dict(game="args", layout="archive", argv=["two words", "--flag"]),
    "arg_archive_argc0": dict(game="args", layout="archive", exe="argc0"),
    "arg_loose_argc1": dict(game="args", layout="loose"),
    "arg_nothing_argc2": dict(game="args", layout="none", argv=["{game}"]),
    "arg_two_archives": dict(game="args", layout="archive", archive="a.love",
                             others={"b.love": "other"}),
    "no_game_argc1": dict(layout="none", status=1, stderr=["no game to run"]),
    # Framework libraries that the host must refuse: before the version check, one line and
    # status 2; a library of another version, the version check's own message and status 1.
    # No game lookup, no device control.
    "version_mismatch": dict(game="args", layout="archive", framework="mismatch", status=1,
                             passes=0, stderr_line="",
                             stdout_exact="Version mismatch detected!\n"
                             "LOVE binary is version 0.10.2\n"
                             "LOVE library is version 0.10.2-mismatch\n"),
    "framework_missing_file": dict(game="args", layout="archive", framework="missing", status=2,
                                   passes=0, stdout_exact="",
                                   stderr_line="trel: the framework library {framework}: "
                                   "no such file"),
    "framework_not_a_library": dict(game="args", layout="archive", framework="not_a_library",
                                    status=2, passes=0, stdout_exact="",
                                    stderr_line="trel: the framework library {framework}: "
                                    "not a shared library that loads ("),
    "framework_without_opener": dict(game="args", layout="archive", framework="without_opener",
                                     status=2, passes=0, stdout_exact="",
                                     stderr_line="trel: the framework library {framework}: "
                                     "it exports no luaopen_love"),
    "framework_own_engine": dict(game="args", layout="archive", framework="own_engine",
                                 status=2, passes=0, stdout_exact="",
                                 stderr_line="trel: the framework library {framework}: "
                                 "it has a script engine of its own (luaL_newstate)"),
    "framework_empty": dict(game="args", layout="archive", framework="empty", status=2,
                            passes=0, stdout_exact="",
                            stderr_line="trel: TREL_FRAMEWORK is empty: name the framework's "
                            "shared library, or unset it for the built-in framework"),
    "restart_values": dict(game="restart", layout="archive", passes=5, builtin=True),
    "restart_state": dict(game="restart_state", layout="archive", passes=2),
    "ffi_queries": dict(game="ffi_queries", layout="archive", profile=True),
    "ffi_outside_folder": dict(game="outside", layout="none", outside="folder", profile=True),
    "ffi_outside_archive": dict(game="outside", layout="none", outside="archive", profile=True),
    "requests_unregistered": dict(game="requests", layout="archive"),
    "requests_created": dict(game="requests", layout="archive", env={"E2E_CREATED": "1"}),
    "framework": dict(game="framework", layout="loose", builtin=True),
    "script_error": dict(game="script_error", layout="archive", status=1,
                         stderr=["Error: main.lua:6: boom in frame 2", "stack traceback:",
                                 "in function 'update'"]),
    "demo": dict(demo=True, passes=2, builtin=True,
                 stdout=["trel demo: finished after the restart; state kept"]),
    "locale_numbers": dict(game="locale_numbers", layout="archive", profile=True,
                           defaults={"slot_0": NUMBERS}, seed={"legacy_0": NUMBERS},
                           log_times=True),
    # trel driven by trelctl: links, screens, taps and bad requests on its socket.
    "device_control": dict(game="device_control", control="links", builtin=True),
    # trelctl watch: the events of a game driven by trelctl, in order; a second watcher of
    # one kind, interrupted; the stream ends when trel does.
    "watch": dict(game="watch", watch=True),
    # A profile that does not parse stops trel at once with the line that says where; keys no
    # piece knows are one warning each, and trelctl profile shows where each value came from.
    "profile_broken": dict(game="args", layout="archive", status=2, passes=0, stdout_exact="",
                           device_text='{\n  "locale": "en_US",\n  "model" "iPad8,1"\n}\n',
                           stderr_line="trel: {device}/device.json: line 3, column 19: syntax "
                           "error while parsing object separator"),
    "profile_unknown_keys": dict(
        game="args", layout="archive",
        device_json={"screen": {"purchase-sheet": {"button": "cancel"}},
                     "consent": {"geograpy": "eea", "simulator": False}},
        stderr=['unknown key "geograpy" in "consent" (nearest known key: "consent.geography")',
                'unknown key "screen" at the top level (nearest known key: "screens")'],
        profile_keys={"consent.simulator": [False, "device.json"],
                      "consent.geography": [None, "default"],
                      "consent.geograpy": ["eea", "device.json (no piece reads this key)"],
                      "ads.fill": ["fill", "default"], "screens": [{}, "default"]}),
    # trelctl run: a game outside the tree with its own bundle/ beside its main.lua, its
    # arguments passed through untouched; the same game without one gets no catalogue at all.
    "trelctl_run_own_bundle": dict(game="own_bundle", trelctl_run="bundle"),
    "trelctl_run_no_bundle": dict(game="own_bundle", trelctl_run="none"),
    # SIGTERM and SIGINT end a running game as a quit does: status 128 + the signal, the
    # control socket removed.
    "signal_term": dict(game="device_control", signal="SIGTERM"),
    "signal_int": dict(game="device_control", signal="SIGINT", builtin=True),
    # Push notifications delivered by trelctl to a running game, in the foreground and tapped.
    "push": dict(game="push", control="push"),
    "consent": dict(game="consent", layout="archive", profile=True,
                    stderr=["GUMP: failed to show consent options : Privacy options form is "
                            "not required.", "screen answered: consent-form: consent"]),
    # Video ads: the rewarded-ad screen answered by the profile.
    "ads_watched": dict(game="ads", layout="archive", env={"E2E_ADS_STATUS": "0"},
                        device_json={"ads": {"start_after_ms": 50, "load_after_ms": 10}}),
    "ads_closed_early": dict(game="ads", layout="archive", env={"E2E_ADS_STATUS": "9702"},
                             device_json={"ads": {"start_after_ms": 50, "load_after_ms": 10},
                                          "screens": {"rewarded-ad": {"button": "close"}}}),
    # Two trel processes, each with a device folder of its own, signed in to one account.
    "cloud_two_devices": dict(game="cloud_devices", two_devices=True),
    # The game centre: the sign-in screen, bad identifiers, the screens; then a new process
    # that finds the player's progress kept.
    "gamecenter_two_runs": dict(
        game="gamecenter", layout="archive", passes=2,
        device_json={"gamecenter": {"signed_in": False,
                                    "achievements": ["first_win", "ten_wins"],
                                    "leaderboards": ["high"]}},
        runs=[{"E2E_GC_RUN": "1"}, {"E2E_GC_RUN": "2"}],
        stderr=["@gkw_initialize\n",
                "screen answered: game-center-sign-in: sign in",
                "completionBanner:] - invalid achievement id (null)\n",
                "completionBanner:] - invalid achievement id \n",
                "completionBanner:]_block_invoke - Error submitting achievements: "
                "Error Domain=GKErrorDomain Code=17",
                "forLeaderboard:]_block_invoke - Error submitting score of 3 to unknown_board",
                "forLeaderboard:]_block_invoke - Error submitting score of 4 to (null)",
                "screen answered: game-center-achievements: done",
                'screen shown: game-center-leaderboard: "Game Center"',
                "screen answered: game-center-leaderboard: done"]),
    # Every operation fails as a network failure would.
    "gamecenter_failures": dict(
        game="gamecenter", layout="archive", env={"E2E_GC_RUN": "fail"},
        device_json={"gamecenter": {"fail": {"load": True, "report": True, "reset": True,
                                             "score": True}}},
        stderr=["Error submitting achievements: Error Domain=GKErrorDomain Code=3",
                "Error resetting achievements: Error Domain=GKErrorDomain Code=3",
                "asyncLoadAchievements]_block_invoke - Error loading achievements: "
                "Error Domain=GKErrorDomain Code=3",
                "Error submitting score of -7 to b"]),
    # Every exported function with the bad inputs of its family, then one good call per
    # family: the store's catalogue, the backend's configuration and its remote values in
    # the bundle; a cloud account of the device's own; a player who signs in when the game
    # centre asks; ads that start and load at once.
    "bad_input": dict(
        game="bad_input", layout="archive", profile=True, http=True, api_rows=True,
        bundle_files=["games/Products.storekit", "games/bundle/GoogleService-Info.plist",
                      "games/bundle/remote_config_template.json"],
        device_json={"locale": "en_US_POSIX", "model": "iPad8,1",
                     "cloud": {"account": "e2e", "accounts_folder": "accounts"},
                     "gamecenter": {"signed_in": False},
                     "ads": {"start_after_ms": 0, "load_after_ms": 0}},
        stderr=["invalid achievement id (null)", "screen answered: game-center-sign-in",
                "screen answered: game-center-leaderboard",
                "screen answered: game-center-achievements", "screen answered: review-prompt"]),
}

SOURCE_TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# Long log lines (the texts of bad-input rows) are cut when the output is echoed.
ECHO_LINE_LIMIT = 4096

LOCALE, MODEL, SLOT_VALUE = "en_US_POSIX", "iPad8,1", "e2e-slot-value"


def framework_env(args, tmp, name):
    """TREL_FRAMEWORK for a scenario: the stand-in library, or what the scenario names in its
    place; nothing with --builtin."""
    env = dict(os.environ)
    env.pop("TREL_FRAMEWORK", None)
    kind = SCENARIOS[name].get("framework")
    if args.builtin and not kind:
        return env
    if kind == "not_a_library":
        path = os.path.join(tmp, "libnotalibrary.so")
        with open(path, "w") as f:
            f.write("a text file, not a shared library\n")
    else:
        path = {None: args.framework, "mismatch": args.framework_mismatch,
                "without_opener": args.framework_without_opener,
                "own_engine": args.framework_own_engine,
                "missing": os.path.join(tmp, "no-such-folder", "liblove.so"),
                "empty": ""}[kind]
    env["TREL_FRAMEWORK"] = path
    return env


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def zip_game(folder, archive):
    with zipfile.ZipFile(archive, "w") as z:
        for root, _, files in os.walk(folder):
            for f in sorted(files):
                path = os.path.join(root, f)
                z.write(path, os.path.relpath(path, folder))


def write_profile(device, defaults=None, accounts=None):
    profile = {"locale": LOCALE, "model": MODEL}
    if accounts:
        profile["cloud"] = {"account": "e2e", "accounts_folder": accounts}
    with open(os.path.join(device, "device.json"), "w") as f:
        json.dump(profile, f)
    prefs = os.path.join(device, "Library", "Preferences")
    os.makedirs(prefs)
    if defaults is None:
        defaults = {"slot_0": {"level": SLOT_VALUE}, "not_read": {"x": "y"}}
    with open(os.path.join(prefs, "trel.plist"), "wb") as f:
        plistlib.dump(defaults, f)


def seed_cloud(args, tmp, device, env, entries):
    """Writes typed entries into the device's cloud account, as an earlier release did."""
    for key, value in entries.items():
        path = os.path.join(tmp, "seed-%s.plist" % key)
        with open(path, "wb") as f:
            plistlib.dump(value, f)
        subprocess.run([args.trelctl, "--device", device, "cloud", "set", key, path], env=env,
                       check=True, timeout=TIMEOUT)


def returning_api_names():
    """The functions of the API list that return, in its order: those whose outcome (the last
    column) is "returns". A function that ends the process has no bad-input row, since no row
    could show that the game goes on after it."""
    with open(os.path.join(SOURCE_TOP, "api", "trel_api.def")) as f:
        rows = re.findall(r"^TREL_API\([^,]+,\s*(\w+)\s*,.*,\s*(\w+)\s*\)$", f.read(), re.M)
    return [name for name, outcome in rows if outcome == "returns"]


def check_api_rows(out, wanted):
    """The game's "bad-input rows:" line against the API list: every function that returns
    has a row, and no row names anything else."""
    lines = re.findall(r"^bad-input rows: (.*)$", out, re.M)
    if len(lines) != 1:
        return ["the game reported %d lines of bad-input rows, expected 1" % len(lines)]
    counts = dict(item.split("=", 1) for item in lines[0].split())
    problems = ["no bad-input row for %s" % n for n in wanted if int(counts.get(n, "0")) < 1]
    problems += ["a bad-input row for %s, which is not in the API list" % n
                 for n in counts if n not in wanted]
    return problems


class HttpServer:
    """A plain-HTTP server on 127.0.0.1 on a thread of its own: every GET gets 200 and the
    body "bad-input e2e: X-E2E=<that request header>", half a second late for /slow."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/slow"):
                time.sleep(0.5)
            body = ("bad-input e2e: X-E2E=%s" % self.headers.get("X-E2E", "")).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    def __enter__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return "http://127.0.0.1:%d/" % self.server.server_address[1]

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def echo(text, cut):
    """The text as it is, or with each line longer than ECHO_LINE_LIMIT cut."""
    if not cut:
        return text
    return "".join(line if len(line) <= ECHO_LINE_LIMIT else
                   line[:ECHO_LINE_LIMIT] + "... (%d bytes)\n" % len(line)
                   for line in text.splitlines(True))


def summary_ok(out):
    summary = re.findall(r"^(\d+) passed, (\d+) failed$", out, re.M)
    return bool(summary) and summary[-1][1] == "0" and summary[-1][0] != "0"


def run_two_devices(args, name):
    """A device that watches, started first, and a device that pushes: each must see the
    other's write arrive in its slot cache through the store's change notification."""
    sc = SCENARIOS[name]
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
            env = dict(framework_env(args, tmp, name), TREL_BUNDLE=bundle, TREL_DEVICE=device,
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
        failed = False
        for role, proc in procs.items():
            try:
                out, err = proc.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                print("FAIL: the %s device did not end within %d s" % (role, TIMEOUT))
                failed = True
            out, err = out.decode(errors="replace"), err.decode(errors="replace")
            sys.stdout.write("[%s] %s" % (role, out))
            sys.stderr.write(err)
            if proc.returncode != 0 or not summary_ok(out):
                print("FAIL: the %s device ended with %d" % (role, proc.returncode))
                failed = True
    return 1 if failed else 0


def run_device_control(args, name):
    """Runs a game that keeps universal links and drives its trel with trelctl: links that the
    filter takes and refuses, screens and taps, and bad requests on the socket, after which
    trel must still answer."""
    sc = SCENARIOS[name]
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
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                     "games", "bundle", "GoogleService-Info.plist"), bundle)
        ready = os.path.join(tmp, "ready")
        kept = ["https://trel-e2e.example/level/1", "/tmp/trel-e2e save.txt"]
        env = dict(framework_env(args, tmp, name), TREL_DEVICE=device,
                   TREL_BUNDLE=os.path.join(tmp, "bundle"),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_READY_FILE=ready,
                   E2E_EXPECT_LINKS="\n".join(kept))
        proc = subprocess.Popen([args.trel, os.path.join(args.games, sc["game"])], env=env,
                                cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def ctl(*words, status=0, out=None, err=None):
            done = subprocess.run([args.trelctl, "--device", device] + list(words),
                                  capture_output=True, text=True, timeout=TIMEOUT)
            if done.returncode != status:
                problems.append("trelctl %s: exit %d, expected %d (%s)"
                                % (" ".join(words), done.returncode, status, done.stderr.strip()))
            if out is not None and out not in done.stdout:
                problems.append("trelctl %s: output lacks %r: %r" % (" ".join(words), out,
                                                                     done.stdout))
            if err is not None and err not in done.stderr:
                problems.append("trelctl %s: error lacks %r: %r" % (" ".join(words), err,
                                                                    done.stderr))
            return done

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
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            problems.append("trel did not end")
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        sys.stdout.write(out)
        sys.stderr.write(err)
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


def run_watch(args, name):
    """Runs a game watched by two `trelctl watch`: one of every kind until trel exits, one of
    screens only, interrupted. Links, a request and a screen answered by trelctl must show in
    the first one's stream in the order they happened."""
    sc = SCENARIOS[name]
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
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            problems.append("trel did not end")
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        sys.stdout.write(out)
        sys.stderr.write(err)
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
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


def run_signal(args, name):
    """Runs a game that waits for trelctl, sends trel the scenario's signal once device
    control answers, and checks how it ended."""
    sc = SCENARIOS[name]
    sig = getattr(signal, sc["signal"])
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        device = os.path.join(tmp, "device")
        os.makedirs(device)
        ready = os.path.join(tmp, "ready")
        env = dict(framework_env(args, tmp, name), TREL_DEVICE=device,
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
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            problems.append("trel did not end on %s" % sc["signal"])
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        sys.stdout.write(out)
        sys.stderr.write(err)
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


def run_trelctl_run(args, name):
    """Lays out a game folder as a developer does (main.lua, and bundle/ with a .storekit
    catalogue when the scenario says) and starts it with trelctl run, options and arguments
    that look like trel's own included; the game checks its arg table and its catalogue."""
    sc = SCENARIOS[name]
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
        env = dict(framework_env(args, tmp, name), XDG_DATA_HOME=os.path.join(tmp, "xdg"),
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


def run(args, name):
    sc = SCENARIOS[name]
    if sc.get("trelctl_run"):
        return run_trelctl_run(args, name)
    if sc.get("signal"):
        return run_signal(args, name)
    if sc.get("watch"):
        return run_watch(args, name)
    if sc.get("two_devices"):
        return run_two_devices(args, name)
    if sc.get("control"):
        return run_device_control(args, name)
    if sc.get("http"):
        with HttpServer() as url:
            return run_game(args, name, url)
    return run_game(args, name, None)


def run_game(args, name, http_url):
    sc = SCENARIOS[name]
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        bundle, device = os.path.join(tmp, "bundle"), os.path.join(tmp, "device")
        os.makedirs(bundle)
        os.makedirs(device)
        exe = {"trel": args.trel, "argc0": args.trel_argc0}[sc.get("exe", "trel")]
        # XDG_DATA_HOME too: nothing of a run goes to the user's own data folder.
        env = dict(framework_env(args, tmp, name), TREL_DEVICE=device,
                   E2E_CLOSED_PORT=str(closed_port()),
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"),
                   E2E_LOCALE=LOCALE, E2E_MODEL=MODEL, E2E_SLOT_VALUE=SLOT_VALUE,
                   E2E_TRELCTL=args.trelctl)
        if http_url:
            env["E2E_HTTP_URL"] = http_url
        if sc.get("api_rows"):
            names = returning_api_names()
            if not names:
                problems.append("no function found in the API list")
            env["E2E_API_NAMES"] = " ".join(names)
        for path in sc.get("bundle_files", []):
            shutil.copy(os.path.join(SOURCE_TOP, path), bundle)
        env.update(sc.get("env", {}))
        if sc.get("demo"):
            env.pop("TREL_BUNDLE", None)  # the default: bundle/ beside the executable
        else:
            env["TREL_BUNDLE"] = bundle
        if sc.get("profile"):
            accounts = os.path.join(tmp, "accounts") if sc.get("seed") else None
            write_profile(device, sc.get("defaults"), accounts)
        if sc.get("device_json"):
            with open(os.path.join(device, "device.json"), "w") as f:
                json.dump(sc["device_json"], f)
        if sc.get("device_text"):
            with open(os.path.join(device, "device.json"), "w") as f:
                f.write(sc["device_text"])
        if sc.get("seed"):
            seed_cloud(args, tmp, device, env, sc["seed"])

        game = os.path.join(args.games, sc["game"]) if "game" in sc else None
        argv = sc.get("argv", [])
        if sc.get("outside"):
            # The game as a user writes it: its own files only, nothing the build put beside.
            mine = os.path.join(tmp, "mygame")
            shutil.copytree(game, mine)
            if os.path.exists(os.path.join(mine, "trel_ffi.lua")):
                problems.append("the game folder holds a trel_ffi.lua of its own")
            if sc["outside"] == "archive":
                zip_game(mine, mine + ".love")
                shutil.rmtree(mine)
                mine += ".love"
            game, argv = mine, ["{game}"] + argv
        argv = [a.replace("{game}", game or "") for a in argv]
        layout = sc.get("layout")
        found = []  # the log line the lookup must write on each pass
        if layout == "archive":
            for other, other_game in sc.get("others", {}).items():
                zip_game(os.path.join(args.games, other_game), os.path.join(bundle, other))
            path = os.path.join(bundle, sc.get("archive", "game.love"))
            zip_game(game, path)
            positive, source, fused = [path, "--fused"], path, True
            found = ["found game.love in main bundle " + path]
        elif layout == "loose":
            folder = os.path.join(bundle, "lovegame")
            shutil.copytree(game, folder)
            path = os.path.join(folder, "main.lua")
            positive, source, fused = [path], folder, False
            found = ["found main.lua in Documents/lovegame"]
        else:
            positive, source, fused = [], argv[0] if argv else "", False
        argv0 = exe
        if sc.get("exe") == "argc0":
            expect = {}  # no argv[0], and no arguments after it
        else:
            expect = {-2: argv0}
            positive += argv
        expect[-1] = EMBEDDED
        expect.update({i + 1: v for i, v in enumerate(positive)})
        env["E2E_EXPECT_ARG"] = "".join("%d\t%s\n" % kv for kv in sorted(expect.items()))
        env["E2E_EXPECT_SOURCE"] = source
        env["E2E_EXPECT_FUSED"] = "1" if fused else "0"

        outs, errs = [], []
        for extra in sc.get("runs", [{}]):
            try:
                done = subprocess.run([argv0] + argv, executable=exe, env=dict(env, **extra),
                                      cwd=tmp, capture_output=True, timeout=TIMEOUT)
            except subprocess.TimeoutExpired as e:
                sys.stdout.write((e.stdout or b"").decode(errors="replace"))
                sys.stderr.write((e.stderr or b"").decode(errors="replace"))
                print("FAIL: %s did not end within %d s" % (name, TIMEOUT))
                return 1
            outs.append(done.stdout.decode(errors="replace"))
            errs.append(done.stderr.decode(errors="replace"))
            sys.stdout.write(echo(outs[-1], sc.get("api_rows")))
            sys.stderr.write(echo(errs[-1], sc.get("api_rows")))
            if "runs" in sc and not summary_ok(outs[-1]):
                problems.append("run %s reported failures" % extra)
        out, err = "".join(outs), "".join(errs)
        if sc.get("profile_keys"):
            shown = subprocess.run([args.trelctl, "--device", device, "profile"], env=env,
                                   capture_output=True, text=True, timeout=TIMEOUT)
            keys = json.loads(shown.stdout).get("keys", {}) if shown.returncode == 0 else {}
            if shown.returncode != 0:
                problems.append("trelctl profile: exit %d (%s)" % (shown.returncode, shown.stderr))
            for key, (value, source) in sc["profile_keys"].items():
                got = keys.get(key, {})
                if got.get("value") != value or got.get("from") != source:
                    problems.append("trelctl profile shows %s as %r, expected value %r from %r"
                                    % (key, got, value, source))

    if done.returncode == 77 and "SKIP:" in out:
        return 77
    status = sc.get("status", 0)
    if done.returncode != status:
        problems.append("exit status %d, expected %d" % (done.returncode, status))
    if status == 0 and not sc.get("demo"):
        if not summary_ok(out):
            problems.append("no summary with passes and no failures on standard output")
    if "stdout_exact" in sc and out != sc["stdout_exact"]:
        problems.append("standard output is %r, expected %r" % (out, sc["stdout_exact"]))
    if "stderr_line" in sc:
        want = sc["stderr_line"].replace("{framework}", env.get("TREL_FRAMEWORK", ""))
        want = want.replace("{device}", device)
        lines = err.splitlines()
        if not want and lines:
            problems.append("standard error is %r, expected nothing" % err)
        if want and (len(lines) != 1 or not lines[0].startswith(want)):
            problems.append("standard error is %r, expected one line starting %r" % (err, want))
    if sc.get("api_rows"):
        problems += check_api_rows(out, returning_api_names())
    for text in sc.get("stdout", []):
        if text not in out:
            problems.append("standard output lacks %r" % text)
    for text in sc.get("stderr", []):
        if text not in err:
            problems.append("standard error lacks %r" % text)
    if sc.get("log_times"):
        times = [l for l in err.splitlines() if re.match(r"\(\d", l)]
        if not times:
            problems.append("no log line with a time")
        for line in times:
            if not re.match(r"\(\d+\.\d{6}\) ", line):
                problems.append("log line with a time not written as seconds.micros: %r" % line)
    lookups = [l for l in err.splitlines() if l.startswith("found ")]
    passes = sc.get("passes", 1)
    if not sc.get("demo"):
        want = found * passes if found else []
        if lookups != want:
            problems.append("game lookup logged %r, expected %r" % (lookups, want))
    elif len(lookups) != passes:
        problems.append("game lookup logged %d times, expected %d" % (len(lookups), passes))
    for other in sc.get("others", {}):
        if other in err:
            problems.append("the log names %s" % other)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--trel", "--trel-argc0", "--trelctl", "--games", "--framework",
                "--framework-mismatch", "--framework-without-opener", "--framework-own-engine"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--builtin", action="store_true")
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    sys.exit(run(args, args.scenario))


if __name__ == "__main__":
    main()
