"""The end-to-end scenario of one game run (run_e2e.py): a bundle and device folder laid out
as the scenario says, trel run once or more, and its status, output and log checked."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from e2e_support import (EMBEDDED, LOCALE, MODEL, SLOT_VALUE, SOURCE_TOP, TIMEOUT,
                         check_api_rows, closed_port, echo, framework_env, returning_api_names,
                         seed_cloud, summary_ok, write_profile, zip_game)


def run_game(args, name, sc, http_url):
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        bundle, device = os.path.join(tmp, "bundle"), os.path.join(tmp, "device")
        os.makedirs(bundle)
        os.makedirs(device)
        exe = {"trel": args.trel, "argc0": args.trel_argc0}[sc.get("exe", "trel")]
        # XDG_DATA_HOME too: nothing of a run goes to the user's own data folder.
        env = dict(framework_env(args, tmp, sc), TREL_DEVICE=device,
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
        for file, text in sc.get("cwd_files", {}).items():
            with open(os.path.join(tmp, file), "w") as f:
                f.write(text + "\n")
        if sc.get("engine_files"):
            engine = os.path.join(tmp, "engine")
            os.makedirs(engine)
            for file, text in sc["engine_files"].items():
                with open(os.path.join(engine, file), "w") as f:
                    f.write(text + "\n")
            env["LUA_PATH"] = os.path.join(engine, "?.lua") + ";;"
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
            # The same checks in the same words: trel's lines about the profile at start, and
            # trelctl profile's (on standard error and as its "warnings").
            said = lambda text, who: sorted(
                l[len(who) + 2:] for l in text.splitlines()
                if l.startswith("%s: %s" % (who, os.path.join(device, "device.json"))))
            trel_lines, ctl_lines = said("".join(errs), "trel"), said(shown.stderr, "trelctl")
            if not trel_lines or trel_lines != ctl_lines:
                problems.append("trel said %r about the profile, trelctl profile %r"
                                % (trel_lines, ctl_lines))
            warnings = json.loads(shown.stdout).get("warnings") if shown.stdout else None
            if sorted(warnings or []) != ctl_lines:
                problems.append("trelctl profile's warnings %r, its lines %r" % (warnings, ctl_lines))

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
    for start in sc.get("stderr_no_line_starting", []):
        for line in err.splitlines():
            if line.startswith(start):
                problems.append("a line of standard error starts with %r: %r" % (start, line))
    for text in sc.get("stderr_once", []):
        if err.count(text) != 1:
            problems.append("standard error holds %r %d times, expected once" % (text, err.count(text)))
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
