"""The end-to-end scenario of `trelctl exec` (run_e2e.py): a test command run against a device of
its own, the game's prints as events, wait and watch over the run's journal, and what exec does
when the command fails, when trel ends first, and with bad input.

The test command is this file again (`e2e_exec.py --command`), run by exec with TREL_DEVICE set:
it drives the game with trelctl alone, as a CI test would."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from e2e_support import TIMEOUT, framework_env

GAME_LINES = ["ready to be tested", "a\t1\tnil\ttrue\t2.5", "two", "lines", "a table", "",
              "x" * 70000, "not utf-8: \udcff",
              "print refused: true 'tostring' must return a string to 'print'"]
LINK = "https://trel-e2e.example/"


def trelctl(*words, timeout=TIMEOUT):
    return subprocess.run(["trelctl"] + list(words), capture_output=True, text=True,
                          errors="surrogateescape", timeout=timeout)


def one_line(done, status, text, problems, what):
    """The command ended with `status` and said one line holding `text` on standard error."""
    lines = done.stderr.splitlines()
    if done.returncode != status or len(lines) != 1 or text not in done.stderr:
        problems.append("%s: exit %d, %r; expected %d and one line with %r"
                        % (what, done.returncode, done.stderr, status, text))


def command():
    """The test command: checks against the device TREL_DEVICE names. Exit 0 when all held."""
    problems = []
    device = os.environ.get("TREL_DEVICE", "")
    if not os.path.exists(os.path.join(device, "control.sock")):
        problems.append("TREL_DEVICE %r is not the running trel's folder" % device)

    # Whatever the game printed before the command started counts: the whole run is waited on.
    ready = trelctl("wait", "print", "text=ready to be tested")
    event = json.loads(ready.stdout or "{}")
    if ready.returncode != 0 or event.get("piece") != "game" or event.get("kind") != "print":
        problems.append("wait for the first print: %d %r %r" % (ready.returncode, ready.stdout,
                                                                ready.stderr))
    # Every printed line is an event, from the start of the run.
    watch = subprocess.Popen(["trelctl", "watch", "--from-start", "--kind", "print"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    events = []
    for line in watch.stdout:
        events.append(json.loads(line))
        if len(events) == len(GAME_LINES):
            break
    watch.terminate()
    watch.wait(timeout=TIMEOUT)
    texts = [e.get("text") for e in events]
    want = GAME_LINES[:6] + ["x" * 65536, "not utf-8: \ufffd"] + GAME_LINES[8:]
    if texts != want:
        problems.append("the print events: %r" % [t[:80] for t in texts if t is not None])
    elif events[6].get("cut") != 70000 - 65536 or "cut" in events[5]:
        problems.append("the long line's event: cut %r" % events[6].get("cut"))

    # trelctl opens the libraries it seldom needs when first used, not at start: this command's
    # parent is the exec, and a seq is a command's usual start.
    opened_on_first_use = ("libcurl.", "libdw.", "libdw-", "libelf", "libicu")
    with open("/proc/%d/maps" % os.getppid()) as f:
        mapped = {os.path.basename(line.split()[-1]) for line in f if ".so" in line}
    if not any(name.startswith("libstdc++") for name in mapped):
        problems.append("the exec's maps name no libstdc++: %r" % sorted(mapped))
    early = sorted(n for n in mapped if n.startswith(opened_on_first_use))
    if early:
        problems.append("trelctl exec has %s mapped while its command runs" % early)
    traced = subprocess.run(["trelctl", "seq"], capture_output=True, text=True, timeout=TIMEOUT,
                            env=dict(os.environ, LD_DEBUG="files"))
    loaded = [os.path.basename(n) for n in
              re.findall(r"file=(\S+) \[\d+\];\s+generating link map", traced.stderr)]
    if traced.returncode != 0 or not any(n.startswith("libstdc++") for n in loaded):
        problems.append("trelctl seq under LD_DEBUG=files: %d, loaded %r"
                        % (traced.returncode, loaded))
    early = sorted(n for n in loaded if n.startswith(opened_on_first_use))
    if early:
        problems.append("trelctl seq loads %s" % early)

    # A mark, an order, and the game's answer after the mark; what came before it does not count.
    mark = trelctl("seq").stdout.strip()
    if not mark.isdigit() or int(mark) < len(GAME_LINES):
        problems.append("seq: %r" % mark)
    mark = mark if mark.isdigit() else "0"
    ordered = trelctl("openurl", LINK + "say/hello%20world")
    said = trelctl("wait", "--since", mark, "print", "text=hello world")
    if ordered.returncode != 0 or said.returncode != 0 or '"hello world"' not in said.stdout:
        problems.append("wait --since for the answer: %d %r" % (said.returncode, said.stderr))
    link = trelctl("wait", "--since", mark, "link.delivered", "url=" + LINK + "say/hello%20world")
    if link.returncode != 0 or '"delivered"' not in link.stdout:
        problems.append("wait link.delivered: %d %r" % (link.returncode, link.stderr))
    before = trelctl("wait", "--since", mark, "--timeout", "0.2", "print",
                     "text=ready to be tested")
    one_line(before, 1, "the last 1 print events:", problems, "wait for a print before the mark")
    if "hello world" not in before.stderr or "within 0.2 s" not in before.stderr:
        problems.append("the time-out does not name what it waited for: %r" % before.stderr)

    # A time-out of 0 looks at what happened so far, and only that.
    now = trelctl("wait", "--timeout", "0", "print", "text=a table")
    never = trelctl("wait", "--timeout", "0", "print", "text=never printed")
    if now.returncode != 0 or '"a table"' not in now.stdout:
        problems.append("wait --timeout 0 for an event of the journal: %d %r"
                        % (now.returncode, now.stderr))
    one_line(never, 1, "within 0 s", problems, "wait --timeout 0 for an event never published")

    # Bad input: one line, and an exit status by the README's rules.
    last = int(trelctl("seq").stdout.strip() or 0)
    for words, status, text in (
            (["wait", "nosuch"], 1, 'unknown kind "nosuch"'),
            (["wait", "print", "txt=1"], 1, 'no field "txt"'),
            (["wait", "print.said"], 1, "no event field"),
            (["wait", "print", "text"], 2, '"text" is not FIELD=VALUE'),
            (["wait", "--timeout", "soon", "print"], 2, "--timeout takes seconds"),
            (["wait", "--since", str(last + 1000), "print"], 1, "there is no event"),
            (["wait"], 2, "needs the KIND"),
            (["watch", "--kind", "nosuch"], 1, 'unknown kind "nosuch"'),
            (["watch", "--since", "x"], 2, "--since takes an event number"),
            (["watch", "--since", str(last + 1000)], 1, "there is no event"),
            (["seq", "1"], 1, "usage: seq")):
        one_line(trelctl(*words), status, text, problems, "trelctl " + " ".join(words))
    for p in problems:
        print("FAIL: " + p, file=sys.stderr)
    return 1 if problems else 0


def run_exec(args, name, sc):
    problems = []
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        tmp = os.path.realpath(tmp)
        temp = os.path.join(tmp, "tmp")
        os.makedirs(temp)
        env = dict(framework_env(args, tmp, sc), XDG_DATA_HOME=os.path.join(tmp, "xdg"),
                   TMPDIR=temp,
                   PATH=os.path.dirname(os.path.realpath(args.trelctl)) + ":" +
                   os.environ.get("PATH", ""))
        env.pop("TREL_DEVICE", None)
        env.pop("TREL_BUNDLE", None)
        game = os.path.join(args.games, sc["game"])
        me = os.path.abspath(__file__)

        def exec_(*words, cwd=tmp):
            return subprocess.run([args.trelctl, "exec"] + list(words), env=env, cwd=cwd,
                                  capture_output=True, timeout=TIMEOUT)

        def kept(done):
            """The folder exec says it kept, or None."""
            for line in done.stderr.decode(errors="replace").splitlines():
                if line.startswith("trelctl exec: kept the device folder "):
                    return line.split("kept the device folder ", 1)[1].split(" (", 1)[0]
            return None

        def journal_texts(folder):
            try:
                with open(os.path.join(folder, "journal.jsonl")) as f:
                    return [e.get("text") for e in map(json.loads, f) if e["kind"] == "print"]
            except OSError:
                return []

        # The test passes: its status, the game's standard output untouched, nothing left.
        done = exec_(game, "--", sys.executable, me, "--command")
        sys.stdout.write(done.stdout.decode(errors="replace")[:2000])
        sys.stderr.write(done.stderr.decode(errors="replace"))
        out = done.stdout.decode(errors="surrogateescape")
        if done.returncode != 0:
            problems.append("exec of the passing test ended with %d" % done.returncode)
        if out != "\n".join(GAME_LINES) + "\nhello world\n":
            problems.append("the game's standard output changed: %r" % out[:300])
        if os.listdir(temp) or kept(done):
            problems.append("a passing run left its folder: %r" % os.listdir(temp))

        # Side by side, each on a device of its own: every one passes, nothing is left.
        side = [subprocess.Popen(
            [args.trelctl, "exec", game, "--", "sh", "-c",
             'trelctl openurl "%ssay/run-$1" > /dev/null && trelctl wait print "text=run-$1" '
             '> /dev/null && test "$(trelctl seq)" -gt 0' % LINK, "sh", str(k)],
            env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for k in range(8)]
        for p in side:
            _, err = p.communicate(timeout=TIMEOUT)
            if p.returncode != 0:
                problems.append("an exec of eight side by side: exit %d, %r"
                                % (p.returncode, err.decode(errors="replace")[-300:]))
        if os.listdir(temp):
            problems.append("the execs side by side left folders: %r" % os.listdir(temp))

        # The command fails: its status, the folder kept and named, the run's journal in it.
        # (exec starts the command once device control answers, which may be before the game's
        # first line: the command waits for it.)
        done = exec_(game, "--", "sh", "-c",
                     "trelctl wait print 'text=ready to be tested' > /dev/null; exit 3")
        folder = kept(done)
        if done.returncode != 3 or not folder or not os.path.isdir(folder):
            problems.append("a failing command: exit %d, kept %r" % (done.returncode, folder))
        elif "ready to be tested" not in journal_texts(folder):
            problems.append("the kept folder's journal lacks the game's prints")

        # trel ends first (a crash, a script error): the command's whole group stops, exit 125.
        for order, how in (("crash", "killed by signal 11"), ("error", "exit status 1")):
            pidfile = os.path.join(tmp, "sleeper-" + order)
            done = exec_(game, "--", "sh", "-c",
                         "sleep 60 & echo $! > %s; trelctl openurl %s%s; wait"
                         % (pidfile, LINK, order))
            err = done.stderr.decode(errors="replace")
            line = "trelctl exec: trel ended before the command did: " + how
            if done.returncode != 125 or not any(l.startswith(line) for l in err.splitlines()):
                problems.append("trel's %s: exit %d, %r" % (order, done.returncode, err[-500:]))
            with open(pidfile) as f:
                sleeper = f.read().strip()
            if os.path.exists("/proc/" + sleeper):
                problems.append("the command's group outlived trel's %s" % order)
            folder = kept(done)
            if not folder or "ready to be tested" not in journal_texts(folder):
                problems.append("trel's %s: no journal kept with the prints" % order)

        # Seeded from a snapshot (a plain folder with a device.json), on a folder named, kept.
        snapshot = os.path.join(tmp, "snapshot")
        os.makedirs(os.path.join(snapshot, "store"), mode=0o700)
        with open(os.path.join(snapshot, "device.json"), "w") as f:
            json.dump({"screens": {"test-screen": {"button": "manual"}}}, f)
        with open(os.path.join(snapshot, "store", "marker.txt"), "w") as f:
            f.write("from the snapshot\n")
        with open(os.path.join(snapshot, "journal.jsonl"), "w") as f:
            f.write("not to be kept\n")
        # A copy of a folder in use is no snapshot: it holds a lock.
        in_use = os.path.join(tmp, "in-use")
        shutil.copytree(snapshot, in_use)
        with open(os.path.join(in_use, "control.lock"), "w") as f:
            f.write("1\n")
        named = os.path.join(tmp, "named-device")
        done = exec_("--device", named, "--from", snapshot, "--keep", game, "--", "sh", "-c",
                     'test "$TREL_DEVICE" = "%s" && grep -q "from the snapshot" '
                     '"$TREL_DEVICE/store/marker.txt" && grep -q test-screen '
                     '"$TREL_DEVICE/device.json" && trelctl screens > /dev/null' % named)
        if done.returncode != 0 or kept(done) != named:
            problems.append("exec --from: exit %d, kept %r, %r" % (
                done.returncode, kept(done), done.stderr.decode(errors="replace")[-300:]))
        elif "not to be kept" in open(os.path.join(named, "journal.jsonl")).read():
            problems.append("exec --from kept the snapshot's journal over the run's")

        # Bad input: one line, nothing run, nothing made or changed.
        with open(os.path.join(tmp, "full.txt"), "w") as f:
            f.write("x")
        for words, status, text in (
                (["--device", named, game, "--", "true"], 2, "is not empty"),
                (["--from", tmp + "/nowhere", game, "--", "true"], 2, "no such snapshot folder"),
                (["--from", temp, game, "--", "true"], 2, "it has no device.json"),
                (["--from", in_use, game, "--", "true"], 2, "control.lock is"),
                ([tmp + "/nogame", "--", "true"], 2, "no game at"),
                ([game, "true"], 2, "GAME is followed by --"),
                ([game, "--"], 2, "no COMMAND"),
                (["--fast", game, "--", "true"], 2, "unknown option --fast")):
            before = sorted(os.listdir(temp)), sorted(os.listdir(named))
            done = exec_(*words)
            err = done.stderr.decode(errors="replace")
            if done.returncode != status or len(err.splitlines()) != 1 or text not in err:
                problems.append("exec %s: exit %d, %r" % (" ".join(words), done.returncode, err))
            if (sorted(os.listdir(temp)), sorted(os.listdir(named))) != before:
                problems.append("exec %s changed a folder" % " ".join(words))
        done = exec_(game, "--", "no-such-command-here")
        err = done.stderr.decode(errors="replace")
        if done.returncode != 127 or "cannot run no-such-command-here" not in err:
            problems.append("a command not there: exit %d, %r" % (done.returncode, err))
        shutil.rmtree(temp, ignore_errors=True)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__" and sys.argv[1:] == ["--command"]:
    sys.exit(command())
