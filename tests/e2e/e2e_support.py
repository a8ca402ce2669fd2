"""What the end-to-end scenarios share (run_e2e.py): the framework a scenario boots, bundles
and device folders laid out, the bad-input game's rows held to the API list, a local HTTP
server, and the checks of a game's output."""
import http.server
import json
import os
import plistlib
import re
import socket
import subprocess
import sys
import threading
import time
import zipfile

EMBEDDED = "embedded boot.lua"
TIMEOUT = 120  # seconds; a sanitizer build is slow, a hung game is a failure

SOURCE_TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE_TOP, "api"))
import api_list  # noqa: E402  (the API list's reader)

# Long log lines (the texts of bad-input rows) are cut when the output is echoed.
ECHO_LINE_LIMIT = 4096

LOCALE, MODEL, SLOT_VALUE = "en_US_POSIX", "iPad8,1", "e2e-slot-value"


def framework_env(args, tmp, sc):
    """TREL_FRAMEWORK for a scenario: the stand-in library, or what the scenario names in its
    place; nothing with --builtin."""
    env = dict(os.environ)
    env.pop("TREL_FRAMEWORK", None)
    kind = sc.get("framework")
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


def ctl_for(args, device, problems, timeout=TIMEOUT, one_line_errors=True):
    """A function that runs `trelctl --device DEVICE WORDS...` and appends to PROBLEMS what
    differs from what the call expects: its exit status, a text its standard output must hold,
    a text its standard error must hold (and, unless one_line_errors is false, be one line)."""
    def ctl(*words, status=0, out=None, err=None):
        done = subprocess.run([args.trelctl, "--device", device] + list(words),
                              capture_output=True, text=True, timeout=timeout)
        said = " ".join(words)
        if done.returncode != status:
            problems.append("trelctl %s: exit %d, expected %d (%s)"
                            % (said, done.returncode, status, done.stderr.strip()))
        if out is not None and out not in done.stdout:
            problems.append("trelctl %s: output lacks %r: %r" % (said, out, done.stdout))
        if err is not None:
            if err not in done.stderr:
                problems.append("trelctl %s: error lacks %r: %r" % (said, err, done.stderr))
            if one_line_errors and done.stderr.count("\n") != 1:
                problems.append("trelctl %s: not one line: %r" % (said, done.stderr))
        return done
    return ctl


def ended(proc, problems, late, prefix=""):
    """Waits for PROC (started with its output and log piped as bytes) to end; after TIMEOUT it
    is killed and LATE appended to PROBLEMS. Echoes what it printed (after PREFIX) and logged,
    and returns both as text."""
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        problems.append(late)
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    sys.stdout.write(prefix + out)
    sys.stderr.write(err)
    return out, err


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
    return [e.name for e in api_list.entries() if e.outcome == "returns"]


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
