#!/usr/bin/env python3
"""Device folders through the real trel and trelctl. Snapshots: taken while the game
(games/snapshot) buys and syncs, each restored to a device of its own that reads back every
purchase and slot reported done before the snapshot was asked for; and the bad input of
`device snapshot`, `restore` and `reset`, each one line with nothing changed. A device folder
from before the stores carried a schema version, read back whole by the game.

    run_snapshot.py --trel T --trelctl C --games DIR SCENARIO
"""
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_device_time import scenario_main  # noqa: E402

TIMEOUT = 60
SOURCE_TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
COINS = "com.trel.demo.coins100"
NOADS = "com.trel.demo.noads"


class Game:
    """A running trel with the snapshot game, its lines gathered on a thread."""

    def __init__(self, args, tmp, device, bundle, run):
        self.lines, self.err = [], ""
        self.lock = threading.Condition()
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=bundle,
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_SNAPSHOT_RUN=run)
        self.proc = subprocess.Popen([args.trel, os.path.join(args.games, "snapshot")],
                                     env=env, cwd=tmp, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.lock.notify_all()
        with self.lock:
            self.lines.append(None)
            self.lock.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            self.err += line

    def seen(self):
        with self.lock:
            return [line for line in self.lines if line is not None]

    def wait_until(self, done):
        """Waits until done(lines) holds; False when the game ended or the time ran out."""
        deadline = time.monotonic() + TIMEOUT
        with self.lock:
            while not done(self.lines):
                if None in self.lines or not self.lock.wait(deadline - time.monotonic()):
                    return done(self.lines)
            return True

    def end(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def make_device(tmp, name):
    device = os.path.join(tmp, name)
    os.makedirs(device, mode=0o700)
    # Frames unpaced: the game buys and writes as fast as the sandbox answers.
    with open(os.path.join(device, "device.json"), "w") as f:
        json.dump({"display": {"refresh_hz": 0}}, f)
    return device


def make_bundle(tmp):
    bundle = os.path.join(tmp, "bundle")
    os.makedirs(bundle)
    shutil.copy(os.path.join(SOURCE_TOP, "games", "Products.storekit"), bundle)
    return bundle


def ctl_for(args, problems):
    def ctl(device, *words, status=0, err=None):
        done = subprocess.run([args.trelctl, "--device", device] + list(words),
                              capture_output=True, text=True, timeout=TIMEOUT)
        what = "trelctl %s" % " ".join(words)
        if done.returncode != status:
            problems.append("%s: exit %d, expected %d (%s)"
                            % (what, done.returncode, status, done.stderr.strip()))
        if err is not None:
            if done.stderr != "trelctl: " + err + "\n":
                problems.append("%s: expected the one line %r, got %r" % (what, err, done.stderr))
        return done
    return ctl


def reported(lines):
    """What the game reported done: {product: count}, {slot: highest write number}."""
    bought, slots = {}, {}
    for line in lines:
        m = re.match(r"DONE purchase (\S+) (\d+)$", line)
        if m:
            bought[m.group(1)] = max(bought.get(m.group(1), 0), int(m.group(2)))
        m = re.match(r"DONE slot (\S+) (\d+)$", line)
        if m:
            slots[m.group(1)] = max(slots.get(m.group(1), 0), int(m.group(2)))
    return bought, slots


def listing(folder):
    """Every entry under `folder`, with its kind, mode and (for a file) its bytes."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, folder)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
            else:
                out[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), None)
    return out


def check_snapshot_folder(snapshot, problems):
    """A plain folder: no socket, lock or log; folders 0700, files 0600; stores whole."""
    for rel, (kind, mode, data) in listing(snapshot).items():
        name = os.path.basename(rel)
        if name.endswith(("-wal", "-shm", "-journal")) or name == "lock" or name.endswith(".lock"):
            problems.append("%s: the snapshot holds %s" % (snapshot, rel))
        if kind == "file" and mode != 0o600:
            problems.append("%s: %s has mode %o" % (snapshot, rel, mode))
        if kind == stat.S_IFDIR and mode != 0o700:
            problems.append("%s: the folder %s has mode %o" % (snapshot, rel, mode))
        if kind not in ("file", stat.S_IFDIR):
            problems.append("%s: %s is neither a file nor a folder" % (snapshot, rel))


def taken_while_buying(args, problems):
    """Snapshots taken while the game buys and syncs restore to devices that read back every
    purchase and slot the game reported done before each snapshot was asked for."""
    ctl = ctl_for(args, problems)
    with tempfile.TemporaryDirectory() as tmp:
        bundle = make_bundle(tmp)
        device = make_device(tmp, "device")
        game = Game(args, tmp, device, bundle, "work")
        cutoffs = []
        for k in range(3):
            # Some more done since the last snapshot, then the snapshot asked for.
            mark = len(game.seen())
            if not game.wait_until(lambda lines: sum(
                    1 for l in lines[mark:] if l and l.startswith("DONE slot")) >= 4):
                problems.append("the game did not go on buying and writing: %s" % game.err[-2000:])
                game.end()
                return
            done_before = reported(game.seen())
            snapshot = os.path.join(tmp, "snapshots", "s%d" % k)
            out = ctl(device, "device", "snapshot", snapshot)
            cutoffs.append((snapshot, done_before, out.stdout))
        status = game.end()
        if status is None:
            problems.append("trel did not end on SIGTERM")
        bought_total, _ = reported(game.seen())
        if bought_total.get(COINS, 0) < 8:
            problems.append("too few purchases to say much: %s" % bought_total)

        for k, (snapshot, (bought, slots), out) in enumerate(cutoffs):
            check_snapshot_folder(snapshot, problems)
            try:
                summary = json.loads(out)
            except ValueError:
                problems.append("snapshot %d: not JSON: %r" % (k, out))
                continue
            for store in ("store/transactions.sqlite", "store/purchases.sqlite"):
                if store not in summary.get("stores", []):
                    problems.append("snapshot %d lacks %s: %s" % (k, store, summary))
            restored = os.path.join(tmp, "restored%d" % k)
            ctl(restored, "device", "restore", snapshot)

            # Read from the folder with no trel: the store's transactions, the device's slots.
            state = ctl(restored, "store", "state")
            try:
                transactions = json.loads(state.stdout)["transactions"]
            except (ValueError, KeyError):
                problems.append("restored %d: store state: %r" % (k, state.stdout))
                continue
            have = sum(1 for t in transactions
                       if t.get("product") == COINS and t.get("state") == "purchased")
            print("snapshot %d: reported done before it: %d coin purchases, slots %s; "
                  "restored: %d coin purchases" % (k, bought.get(COINS, 0), slots, have))
            if have < bought.get(COINS, 0):
                problems.append("restored %d: %d coin purchases, %d reported done before"
                                % (k, have, bought[COINS]))
            for slot, n in slots.items():
                shown = ctl(restored, "cloudstore", "show", slot)
                m = re.search(r"#(\d+)", shown.stdout)
                if not m or int(m.group(1)) < n:
                    problems.append("restored %d: %s reads %r, write %d was reported done"
                                    % (k, slot, shown.stdout.strip(), n))

            # And the game on the restored device: its slots, the non-consumable restored.
            check = Game(args, tmp, restored, bundle, "check")
            ok = check.wait_until(lambda lines: "CHECKED" in lines or None in lines)
            if not ok or "CHECKED" not in check.seen() or check.proc.wait(timeout=TIMEOUT) != 0:
                problems.append("restored %d: the check run failed: %s" % (k, check.err[-2000:]))
                continue
            lines = check.seen()
            for slot, n in slots.items():
                got = [l for l in lines if l.startswith("HAS slot %s " % slot)]
                m = re.search(r"#(\d+)$", got[0]) if got else None
                if not m or int(m.group(1)) < n:
                    problems.append("restored %d: the game reads %r for %s, write %d was done"
                                    % (k, got, slot, n))
            if bought.get(NOADS) and "HAS purchase %s restored" % NOADS not in lines:
                problems.append("restored %d: the non-consumable was not restored: %s"
                                % (k, lines))


def bad_input(args, problems):
    """Each refusal is one line, exit 1, and changes nothing: a snapshot into a folder that is
    not empty, a restore or a reset while trel runs, a restore of what is no snapshot."""
    ctl = ctl_for(args, problems)
    with tempfile.TemporaryDirectory() as tmp:
        bundle = make_bundle(tmp)
        device = make_device(tmp, "device")
        snapshot = os.path.join(tmp, "snap")
        game = Game(args, tmp, device, bundle, "work")
        if not game.wait_until(lambda lines: "READY" in lines):
            problems.append("the game did not start: %s" % game.err[-2000:])
            game.end()
            return
        pid = game.proc.pid
        ctl(device, "device", "snapshot", snapshot)
        before = listing(snapshot)
        ctl(device, "device", "snapshot", snapshot, status=1,
            err="%s exists and is not empty: a snapshot goes into a new or empty folder"
            % snapshot)
        ctl(device, "device", "snapshot", os.path.join(device, "inside"), status=1,
            err="%s is inside the device folder %s: a snapshot goes outside it"
            % (os.path.join(device, "inside"), device))
        running = "a trel runs for the device folder %s (process %d): end it first" % (device, pid)
        ctl(device, "device", "restore", snapshot, status=1, err=running)
        ctl(device, "device", "reset", status=1, err=running)
        if listing(snapshot) != before:
            problems.append("a refused request changed the snapshot")
        # A relative folder is taken from trelctl's working folder, not trel's.
        subprocess.run([args.trelctl, "--device", device, "device", "snapshot", "relative"],
                       cwd=os.path.join(tmp, "bundle"), check=False, timeout=TIMEOUT)
        if not os.path.isfile(os.path.join(tmp, "bundle", "relative", "device.json")):
            problems.append("a relative snapshot folder did not land beside trelctl")
        # Killed: its socket stays, and no lock is held; the folder is the folder's again.
        game.end(signal.SIGKILL)
        if not os.path.exists(os.path.join(device, "control.sock")):
            problems.append("a killed trel left no socket (the case is not tried)")

        plain = os.path.join(tmp, "plain")
        os.makedirs(os.path.join(plain, "store"))
        ctl(device, "device", "restore", plain, status=1,
            err="%s is not a snapshot: it has no device.json" % plain)
        # The killed trel's folder copied by hand, its socket and locks aside: its logs remain.
        live = os.path.join(tmp, "live")
        shutil.copytree(device, live, symlinks=True,
                        ignore=shutil.ignore_patterns("control.sock", "*lock"))
        logs = sorted((rel for rel in listing(live) if rel.endswith(("-wal", "-shm"))),
                      key=lambda rel: rel.split(os.sep))
        if logs:
            ctl(device, "device", "restore", live, status=1,
                err="%s is not a snapshot: %s is a store's write-ahead log or journal, which a "
                "snapshot never holds" % (live, logs[0]))
        else:
            problems.append("the killed trel left no -wal file to try")
        ctl(device, "device", "restore", os.path.join(tmp, "missing"), status=1,
            err="%s: no such snapshot folder" % os.path.join(tmp, "missing"))

        # With no trel: a reset keeps the profile alone; the restore brings the snapshot back.
        ctl(device, "device", "reset")
        left = sorted(rel for rel in listing(device) if rel != "control.lock")
        if left != ["device.json"]:
            problems.append("after the reset the folder holds %s" % left)
        ctl(device, "device", "restore", snapshot)
        restored = {rel: v for rel, v in listing(device).items() if rel != "control.lock"}
        if restored != listing(snapshot):
            problems.append("the restored folder differs from the snapshot: %s"
                            % sorted(set(restored) ^ set(listing(snapshot))))


def old_device(args, problems):
    """A device folder made before the stores carried a schema version (the fixture): the real
    trel opens every store in it, the game reads back what each held, and each store ends at a
    version of its schema."""
    with tempfile.TemporaryDirectory() as tmp:
        bundle = make_bundle(tmp)
        device = os.path.join(tmp, "device")
        shutil.copytree(os.path.join(SOURCE_TOP, "tests", "fixtures", "device_v0", "device"),
                        device)
        os.chmod(device, 0o700)
        stores = sorted(rel for rel, (kind, _, data) in listing(device).items()
                        if kind == "file" and data.startswith(b"SQLite format 3\0"))
        game = Game(args, tmp, device, bundle, "check")
        game.wait_until(lambda lines: "CHECKED" in lines or None in lines)
        status = game.proc.wait(timeout=TIMEOUT)
        lines = game.seen()
        print("\n".join(lines))
        if status != 0 or "CHECKED" not in lines:
            problems.append("the check run failed (%s): %s" % (status, game.err[-2000:]))
            return
        for wanted in ("HAS slot slot_0 level 7, 120 gems", "HAS slot slot_1 level 2, 5 gems",
                       "HAS purchase com.trel.demo.club.monthly purchased",
                       "HAS purchase %s restored" % NOADS,
                       "HAS purchase com.trel.demo.club.monthly restored",
                       "HAS achievements first_win,", "HAS consent 3"):
            if wanted not in lines:
                problems.append("the old device's game does not read %r" % wanted)
        if "HAS purchase %s restored" % COINS in lines:
            problems.append("a consumable was restored")
        for rel in stores:
            # This test's copy, read with the -wal file the game left (it ends with os.exit).
            db = sqlite3.connect(os.path.join(device, rel))
            version = db.execute("PRAGMA user_version").fetchone()[0]
            db.close()
            if version < 1:
                problems.append("%s is still at version %d after trel opened it" % (rel, version))
        if len(stores) != 6:
            problems.append("the fixture holds %d stores, not 6: %s" % (len(stores), stores))


SCENARIOS = {"taken_while_buying": taken_while_buying, "bad_input": bad_input,
             "old_device": old_device}


def main():
    return scenario_main(SCENARIOS)



if __name__ == "__main__":
    sys.exit(main())
