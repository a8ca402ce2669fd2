#!/usr/bin/env python3
"""Time and the network on the sandbox device, through the real trel and trelctl: a game
(games/device_time) runs one command at a time from a command file and prints what it pops
from the store; the scenarios move the device clock, renew, cancel and expire subscriptions,
and cut and restore the device's network.

    run_device_time.py --trel T --trelctl C --games DIR SCENARIO
"""
import argparse
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 30
SOURCE_TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

STOREKIT = {
    "products": [{"productID": "noads", "type": "NonConsumable", "displayPrice": "2.99",
                  "localizations": [{"locale": "en_US", "displayName": "No Ads",
                                     "description": "no ads"}]}],
    "nonRenewingSubscriptions": [{"productID": "season", "displayPrice": "4.99",
                                  "localizations": []}],
    "subscriptionGroups": [{"id": "1", "subscriptions": [
        {"productID": "monthly", "displayPrice": "0.99", "recurringSubscriptionPeriod": "P1M",
         "localizations": [{"locale": "en_US", "displayName": "Monthly",
                            "description": "a month"}]}]}],
    "settings": {"_locale": "en_US", "_storefront": "USA", "_timeRate": 0},
}


class Game:
    """A running trel with the device_time game, its output read on a thread."""

    def __init__(self, args, tmp, device, bundle, problems):
        self.args, self.device, self.problems = args, device, problems
        self.commands = os.path.join(tmp, "commands")
        self.lines = queue.Queue()
        self.pops = []
        self.err = ""
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=bundle,
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_COMMANDS=self.commands)
        self.proc = subprocess.Popen([args.trel, os.path.join(args.games, "device_time")],
                                     env=env, cwd=tmp, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.wait_for("READY")

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            sys.stdout.write(line + "\n")
            if line.startswith("POP "):
                self.pops.append(line.split()[1])
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err += line
            sys.stderr.write(line)

    def wait_for(self, prefix):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                break
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        self.problems.append("no %r from the game" % prefix)
        return None

    def do(self, command):
        with open(self.commands + ".tmp", "w") as f:
            f.write(command + "\n")
        os.rename(self.commands + ".tmp", self.commands)
        return self.wait_for("DONE " + command)

    def settle(self, seconds=0.5):
        time.sleep(seconds)  # a few frames, for what the main queue delivers

    def quit(self):
        self.do("quit")
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.problems.append("trel did not end")


def make_device(tmp, profile):
    device = os.path.join(tmp, "device")
    bundle = os.path.join(tmp, "bundle")
    os.makedirs(device)
    os.makedirs(bundle)
    with open(os.path.join(bundle, "Products.storekit"), "w") as f:
        json.dump(STOREKIT, f)
    shutil.copy(os.path.join(SOURCE_TOP, "games", "bundle", "GoogleService-Info.plist"), bundle)
    with open(os.path.join(device, "device.json"), "w") as f:
        json.dump(profile, f)
    return device, bundle


def ctl_for(args, device, problems):
    def ctl(*words, status=0, out=None, err=None):
        done = subprocess.run([args.trelctl, "--device", device] + list(words),
                              capture_output=True, text=True, timeout=TIMEOUT)
        if done.returncode != status:
            problems.append("trelctl %s: exit %d, expected %d (%s)"
                            % (" ".join(words), done.returncode, status, done.stderr.strip()))
        if out is not None and out not in done.stdout:
            problems.append("trelctl %s: output lacks %r: %r" % (" ".join(words), out,
                                                                 done.stdout))
        if err is not None:
            if err not in done.stderr:
                problems.append("trelctl %s: error lacks %r: %r" % (" ".join(words), err,
                                                                    done.stderr))
            if done.stderr.count("\n") != 1:
                problems.append("trelctl %s: not one line: %r" % (" ".join(words), done.stderr))
        return done
    return ctl


def purchased(ctl, product):
    done = ctl("store", "transactions")
    listed = json.loads(done.stdout or "[]")
    return [t for t in listed if t["product"] == product and t["state"] == "purchased"]


def pops_and_renewals(game, ctl):
    """The game's pops of `monthly` and the store's purchased transactions of it, read while no
    renewal came in between (periods go on in real time while the test reads)."""
    for _ in range(10):
        before = len(purchased(ctl, "monthly"))
        game.settle(0.4)  # what the main queue delivers reaches a pop within a few frames
        pops = game.pops.count("monthly")
        if len(purchased(ctl, "monthly")) == before:
            return pops, before
    return game.pops.count("monthly"), len(purchased(ctl, "monthly"))


def expect(problems, what, got, wanted):
    if got != wanted:
        problems.append("%s: got %r, expected %r" % (what, got, wanted))


def subscription(args, problems):
    """A monthly subscription whose periods last 2 s: it renews while the game runs, once per
    period and popped once each; the clock's jump renews at once; cancel and expire stop it;
    renewals due while no game ran arrive at the next start; bad input changes nothing."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, {"store": {"renewal_every_s": 2}})
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products monthly;noads;season"), "0")
        expect(problems, "buy", game.do("buy monthly"), "0")
        time.sleep(4.6)  # two periods of real time
        game.settle()
        bought = purchased(ctl, "monthly")
        expect(problems, "renewals in 4.6 s", len(bought), 3)
        expect(problems, "pops per renewal", *pops_and_renewals(game, ctl))
        originals = {t["original"] for t in bought}
        expect(problems, "one original transaction", originals, {bought[0]["id"]})

        # The clock jumps ten periods: ten renewals at once, each popped once.
        before = len(bought)
        ctl("clock", "advance", "20s", out='"offset_s": 20')
        game.settle(1)
        bought = purchased(ctl, "monthly")
        if len(bought) < before + 10:
            problems.append("a 20 s jump renewed %d times" % (len(bought) - before))
        expect(problems, "pops per renewal after the jump", *pops_and_renewals(game, ctl))

        ctl("store", "renew", "monthly", out="true")
        game.settle()
        expect(problems, "pops per renewal after renew", *pops_and_renewals(game, ctl))

        # Bad input: one line, nothing changes.
        shown = json.loads(ctl("clock").stdout)
        count = len(purchased(ctl, "monthly"))
        ctl("cancel", status=1, err="unknown verb")
        ctl("store", "renew", "nothing", status=1, err="no product nothing in the catalogue")
        ctl("store", "renew", "noads", status=1, err="noads is not an auto-renewable")
        ctl("store", "expire", "season", status=1, err="season is not an auto-renewable")
        ctl("clock", "advance", "soon", status=1, err="not a duration")
        ctl("clock", "set", "next tuesday", status=1, err="not an ISO 8601 time")
        ctl("clock", "set", "2001-01-01T00:00:00Z", status=1, err="never runs backwards")
        ctl("clock", "reset", status=1, err="never runs backwards")
        after = json.loads(ctl("clock").stdout)
        if abs(after["offset_s"] - shown["offset_s"]) > 0.01:
            problems.append("bad input moved the clock: %r -> %r" % (shown, after))

        # Cancelled: the running period ends, nothing after it.
        ctl("store", "cancel", "monthly", out="true")
        ctl("store", "cancel", "monthly", status=1, err="renews no more")
        count = len(purchased(ctl, "monthly"))
        time.sleep(4.5)
        expect(problems, "renewals after cancel", len(purchased(ctl, "monthly")), count)
        ctl("store", "renew", "monthly", status=1, err="renews no more")

        # Bought again and expired: no renewals.
        expect(problems, "buy again", game.do("buy monthly"), "0")
        ctl("store", "expire", "monthly", out="true")
        count = len(purchased(ctl, "monthly"))
        ctl("clock", "advance", "1d")
        game.settle(1)
        expect(problems, "renewals after expire", len(purchased(ctl, "monthly")), count)
        expect(problems, "pops after expire", game.pops.count("monthly"), count)

        # Bought again; the game ends; renewals fall due while it does not run.
        expect(problems, "buy a third time", game.do("buy monthly"), "0")
        game.settle()
        game.quit()
        first_pops = game.pops.count("monthly")
        count = len(purchased_offline(args, device))
        time.sleep(4.5)
        game = Game(args, tmp, device, bundle, problems)
        pops, total = pops_and_renewals(game, ctl)
        if total - count < 2:
            problems.append("only %d renewals fell due while the game was not running"
                            % (total - count))
        expect(problems, "pops in the next run", pops, total - count)
        expect(problems, "pops overall", first_pops + pops, total)
        game.quit()
        # With no game running the clock may go back.
        ctl("clock", "reset", out='"offset_s": 0')


def purchased_offline(args, device):
    """The purchased transactions of `monthly` read from the store's file, no trel running."""
    import sqlite3
    db = sqlite3.connect(os.path.join(device, "store", "transactions.sqlite"))
    try:
        return db.execute("SELECT id FROM transactions WHERE product = 'monthly' AND "
                          "state = 1").fetchall()
    finally:
        db.close()


def clock_moves(args, problems):
    """The device clock moves what compares times: a fetch within the twelve-hour interval
    serves the last fetch; after `clock advance 12h` it fetches again. The rating prompt shows
    three times, then again after `clock advance 366d`."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        template = os.path.join(tmp, "template.json")

        def write_template(value):
            with open(template, "w") as f:
                json.dump({"parameters": {"greeting": {"defaultValue": {"value": value}}}}, f)
        write_template("first")
        device, bundle = make_device(tmp, {"remote_config": {"template": template}})
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "the first fetch", game.do("fetch greeting"), "0 first")
        write_template("second")
        expect(problems, "a fetch within the interval", game.do("fetch greeting"), "0 first")
        ctl("clock", "advance", "11h")
        expect(problems, "a fetch 11 h later", game.do("fetch greeting"), "0 first")
        ctl("clock", "advance", "1h")
        expect(problems, "a fetch 12 h later", game.do("fetch greeting"), "0 second")

        for _ in range(4):
            game.do("review")
            game.settle(0.3)
        ctl("clock", "advance", "366d")
        game.do("review")
        game.settle(0.3)
        game.quit()
        # Three in the year, the fourth request shows nothing; a year later one shows again.
        expect(problems, "review prompts", game.err.count("screen shown: review-prompt"), 4)


class Server(http.server.BaseHTTPRequestHandler):
    hits = 0

    def do_GET(self):
        Server.hits += 1
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def network(args, problems):
    """The network switch: offline, HTTPS fails with nothing sent, the consent update, the
    fetch, the products request and the ad load fail; back online, each works. The profile's
    `network` sets it at start."""
    server = http.server.HTTPServer(("127.0.0.1", 0), Server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    try:
        with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
            template = os.path.join(tmp, "template.json")
            with open(template, "w") as f:
                json.dump({"parameters": {"greeting": {"defaultValue": {"value": "hi"}}}}, f)
            device, bundle = make_device(tmp, {
                "network": "offline", "remote_config": {"template": template},
                "ads": {"start_after_ms": 0, "load_after_ms": 0},
                "cloud": {"account": "e2e", "accounts_folder": "accounts"}})
            ctl = ctl_for(args, device, problems)
            game = Game(args, tmp, device, bundle, problems)
            ctl("network", out="offline")
            expect(problems, "https offline", game.do("https " + url), "9201 -1")
            expect(problems, "requests sent offline", Server.hits, 0)
            expect(problems, "consent offline", game.do("consent"), "9801")
            expect(problems, "fetch offline", game.do("fetch greeting"), "9401")
            expect(problems, "products offline", game.do("products monthly"), "9601")
            expect(problems, "ad offline", game.do("ad 60"), "none")
            # The cloud store keeps the write on the device until the network is back.
            expect(problems, "cloud push offline", game.do("cloud offline_slot kept"), "0")
            time.sleep(2)
            ctl("cloud", "list")
            if "offline_slot" in ctl("cloud", "list").stdout:
                problems.append("an offline write reached the account")
            ctl("network", "sideways", status=1, err="usage: network")
            ctl("network", "online", out="online")
            expect(problems, "https online", game.do("https " + url), "0 200")
            expect(problems, "requests sent online", Server.hits, 1)
            expect(problems, "consent online", game.do("consent"), "0")
            expect(problems, "fetch online", game.do("fetch greeting"), "0 hi")
            expect(problems, "products online", game.do("products monthly"), "0")
            expect(problems, "ad online", game.do("ad 300"), "cached")
            deadline = time.monotonic() + 10
            while "offline_slot" not in ctl("cloud", "list").stdout:
                if time.monotonic() > deadline:
                    problems.append("the offline write did not reach the account once online")
                    break
                time.sleep(0.2)
            ctl("network", "offline", out="offline")
            expect(problems, "https offline again", game.do("https " + url), "9201 -1")
            expect(problems, "requests sent offline again", Server.hits, 1)
            game.quit()
            for line in ("network: the device is online", "network: the device is offline",
                         "Network error"):
                if line not in game.err:
                    problems.append("the log lacks %r" % line)
    finally:
        server.shutdown()


SCENARIOS = {"subscription": subscription, "clock_moves": clock_moves, "network": network}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trel", required=True)
    ap.add_argument("--trelctl", required=True)
    ap.add_argument("--games", required=True)
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    problems = []
    SCENARIOS[args.scenario](args, problems)
    for p in problems:
        print("FAIL: " + p)
    print("%s: %s" % (args.scenario, "failed" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
