#!/usr/bin/env python3
"""Time and the network on the sandbox device, through the real trel and trelctl: a game
(games/device_time) runs one command at a time from a command file and prints what it pops
from the store; the scenarios move the device clock, renew, cancel and expire subscriptions,
cut and restore the device's network, and read the store's state with and without a trel.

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support  # noqa: E402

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

    def __init__(self, args, tmp, device, bundle, problems, env=None):
        self.args, self.device, self.problems = args, device, problems
        self.commands = os.path.join(tmp, "commands")
        self.lines = queue.Queue()
        self.pops = []
        self.popped = []  # "sku list" of each pop
        self.err = ""
        env = dict(os.environ, TREL_DEVICE=device, TREL_BUNDLE=bundle,
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), E2E_COMMANDS=self.commands,
                   **(env or {}))
        self.proc = subprocess.Popen([args.trel, os.path.join(args.games, "device_time")],
                                     env=env, cwd=tmp, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.err_reader = threading.Thread(target=self._read_err, daemon=True)
        self.err_reader.start()
        self.wait_for("READY")

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            sys.stdout.write(line + "\n")
            if line.startswith("POP "):
                self.pops.append(line.split()[1])
                self.popped.append(" ".join(line.split()[1:3]))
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

    def send(self, command):
        with open(self.commands + ".tmp", "w") as f:
            f.write(command + "\n")
        os.rename(self.commands + ".tmp", self.commands)

    def do(self, command):
        self.send(command)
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
        self.err_reader.join(TIMEOUT)  # the log read to its end


def make_device(tmp, profile, name="device", storekit=None):
    """A device folder `name` in tmp with its profile, and a bundle beside it (bundle-NAME for
    another name) with the .storekit file (STOREKIT unless given)."""
    device = os.path.join(tmp, name)
    bundle = os.path.join(tmp, "bundle" if name == "device" else "bundle-" + name)
    os.makedirs(device)
    os.makedirs(bundle)
    with open(os.path.join(bundle, "Products.storekit"), "w") as f:
        json.dump(storekit or STOREKIT, f)
    shutil.copy(os.path.join(SOURCE_TOP, "games", "bundle", "GoogleService-Info.plist"), bundle)
    # Frames unpaced: the game reads its command file once a frame, and the scenarios send
    # hundreds of commands.
    with open(os.path.join(device, "device.json"), "w") as f:
        json.dump(dict(profile, display={"refresh_hz": 0}), f)
    return device, bundle


def ctl_for(args, device, problems):
    return e2e_support.ctl_for(args, device, problems, timeout=TIMEOUT)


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


def store_state(args, problems):
    """`trelctl store state` answers the same for one device folder while its trel runs and
    after it has ended: purchases, a subscription and a review prompt, read both ways."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, {"store": {"can_make_payments": True}})
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products monthly;noads;season"), "0")
        for product in ("noads", "season", "monthly"):
            expect(problems, "buy " + product, game.do("buy " + product), "0")
        game.do("review")
        game.settle()
        live = json.loads(ctl("store", "state").stdout or "{}")
        game.quit()
        ctl("screens", status=3, err="no trel is running for the device folder")
        # TREL_BUNDLE as the game had it: the no-trel reader takes the catalogue from there.
        done = subprocess.run([args.trelctl, "--device", device, "store", "state"],
                              env=dict(os.environ, TREL_BUNDLE=bundle), capture_output=True,
                              text=True, timeout=TIMEOUT)
        expect(problems, "store state with no trel: exit", done.returncode, 0)
        folder = json.loads(done.stdout or "{}")
        expect(problems, "transactions kept", [(t.get("product"), t.get("state"))
                                               for t in live.get("transactions", [])],
               [("monthly", "purchased"), ("season", "purchased"), ("noads", "purchased")])
        expect(problems, "subscriptions kept",
               [s.get("state") for s in live.get("subscriptions", [])], ["renews"])
        expect(problems, "review prompts kept", live.get("reviews_in_last_year"), 1)
        expect(problems, "formatted price", [p.get("formatted_price")
                                             for p in live.get("products", [])],
               ["$2.99", "$4.99", "$0.99"])
        if live != folder:
            problems.append("store state differs without trel:\n  live:   %s\n  folder: %s"
                            % (json.dumps(live, sort_keys=True), json.dumps(folder,
                                                                            sort_keys=True)))


class Server(http.server.BaseHTTPRequestHandler):
    """"/" answers at once; "/slow" sends its header and a first part of the body, then
    nothing more until the test ends (`release`), so only a cut can end it early."""
    hits = 0
    slow_started = threading.Event()
    release = threading.Event()

    def do_GET(self):
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            Server.slow_started.set()
            Server.release.wait(TIMEOUT)
            return
        Server.hits += 1
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


SHORT_LINK = "https://game.page.link/abc"
LONG_LINK = "https://game.page.link/?link=https://example.com/level/9"


def network_cases(url, device):
    """Each piece that would use the network, offline and then back online: the command the
    game runs, what it answers offline and online, and checks of what the device shows
    (check(ctl, game, online) returns a problem or None). A case's `setup` runs online first;
    `online_command` replaces the command once the network is back (None: no command, only
    the check)."""
    def hits(wanted_offline, wanted_online):
        def check(ctl, game, online):
            wanted = wanted_online if online else wanted_offline
            if Server.hits != wanted:
                return "the server had %d requests, expected %d" % (Server.hits, wanted)
        return check

    def in_log(line):
        """Offline, the line reaches the log (read on a thread of its own: it may come after
        the game's answer)."""
        def check(ctl, game, online):
            if not online:
                return eventually(lambda: game.err, line)(ctl, game, online)
        return check

    def in_gamecenter(what):
        """`what` is in the game centre's state when `wanted` is true, else not."""
        def check(ctl, game, wanted):
            shown = ctl("gamecenter", "state").stdout
            if (what in shown) != wanted:
                return "gamecenter state %s %r: %s" % ("lacks" if wanted else "has", what, shown)
        return check

    def eventually(read, what):
        def check(ctl, game, online):
            deadline = time.monotonic() + 10
            while what not in read():
                if time.monotonic() > deadline:
                    return "%r never showed" % what
                time.sleep(0.2)
        return check

    def account_has(slot):
        def check(ctl, game, online):
            listed = ctl("cloud", "list").stdout
            if not online:
                time.sleep(2)  # twice the device's exchange interval
                if slot in ctl("cloud", "list").stdout:
                    return "an offline write reached the account"
                return None
            return eventually(lambda: ctl("cloud", "list").stdout, slot)(ctl, game, online)
        return check

    def analytics_kept(ctl, game, online):
        path = os.path.join(device, "backend", "analytics.jsonl")

        def read():
            return open(path).read() if os.path.exists(path) else ""
        name = "online_event" if online else "offline_event"
        return eventually(read, '"%s"' % name)(ctl, game, online)

    return [
        {"piece": "https", "command": "https " + url, "offline": "9201 -1", "online": "0 200",
         "check": hits(0, 1)},
        {"piece": "consent update", "command": "consent", "offline": "9801", "online": "0"},
        {"piece": "remote configuration", "command": "fetch greeting", "offline": "9401",
         "online": "0 hi"},
        {"piece": "products request", "command": "products monthly;noads", "offline": "9601",
         "online": "0"},
        # The catalogue of the set-up is there offline; the store is not.
        {"piece": "payment", "setup": "products noads", "command": "buy noads",
         "offline": "9602", "online": "0",
         "check": in_log('purchase failed for:noads - Error Domain=SKErrorDomain Code=0 '
                         '"Cannot connect to iTunes Store"')},
        {"piece": "restore", "command": "restore", "offline": "9608", "online": "0"},
        {"piece": "ad load", "command": "ad 60", "online_command": "ad 300",
         "offline": "none", "online": "cached", "check": in_log("Network error")},
        # Signed out at launch: offline the sign-in gets no screen; online it shows and is
        # answered, so the next cases have a player.
        {"piece": "game centre sign-in", "command": "gc_init", "offline": "0", "online": "1"},
        {"piece": "achievement report", "command": "gc_unlock net.first", "offline": "true",
         "online": "true", "check": lambda ctl, game, online: (
             in_log("Error submitting achievements: Error Domain=GKErrorDomain Code=3")(
                 ctl, game, online) or in_gamecenter("net.first")(ctl, game, online))},
        {"piece": "score report", "command": "gc_score net.board 42", "offline": "0",
         "online": "0", "check": lambda ctl, game, online: (
             in_log("Error submitting score of 42 to net.board")(ctl, game, online) or
             in_gamecenter('"net.board"')(ctl, game, online))},
        {"piece": "achievements load", "command": "gc_sync", "offline": "9101",
         "online": "0 net.first,",
         "check": in_log("Error loading achievements: Error Domain=GKErrorDomain Code=3")},
        # Offline the reset fails and the achievement stays; online it goes.
        {"piece": "achievements reset", "command": "gc_reset", "offline": "true",
         "online": "true", "check": lambda ctl, game, online: (
             in_log("Error resetting achievements: Error Domain=GKErrorDomain Code=3")(
                 ctl, game, online) or in_gamecenter("net.first")(ctl, game, not online))},
        # The token is fetched once the network is back, without another set-up.
        {"piece": "push token", "command": "push_init", "online_command": "token 5",
         "offline": "empty", "online": "set",
         "check": in_log("Messaging: the registration token cannot be fetched")},
        {"piece": "short dynamic link", "command": "dl " + SHORT_LINK,
         "offline": "false", "online": "true https://example.com/level/3",
         "check": in_log("Dynamic links: cannot resolve the short link " + SHORT_LINK)},
        {"piece": "long dynamic link", "command": "dl " + LONG_LINK,
         "offline": "true https://example.com/level/9",
         "online": "true https://example.com/level/9"},
        # Kept on the device offline; it reaches the account once the network is back.
        {"piece": "cloud write", "command": "cloud offline_slot kept", "offline": "0",
         "online_command": None, "check": account_has("offline_slot")},
        {"piece": "analytics", "command": "event offline_event", "offline": "0",
         "online_command": "event online_event", "online": "0", "check": analytics_kept},
    ]


def network(args, problems):
    """The network switch: the profile's `network` sets it at start; then each piece that
    would use the network, offline and back online (network_cases); an HTTPS transfer under
    way is cut when the network goes, as a lost connection cuts it."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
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
                "cloud": {"account": "e2e", "accounts_folder": "accounts"},
                "gamecenter": {"signed_in": False},
                "dynamic_links": {"short_links": {SHORT_LINK: "https://example.com/level/3"}}})
            ctl = ctl_for(args, device, problems)
            game = Game(args, tmp, device, bundle, problems)
            ctl("network", out="offline")
            ctl("network", "sideways", status=1, err="usage: network")

            for case in network_cases(url, device):
                piece = case["piece"]
                if "setup" in case:
                    ctl("network", "online", out="online")
                    game.do(case["setup"])
                ctl("network", "offline", out="offline")
                for online in (False, True):
                    state = "online" if online else "offline"
                    if online:
                        ctl("network", "online", out="online")
                    command = case.get("online_command", case["command"]) if online \
                        else case["command"]
                    if command is not None:
                        expect(problems, "%s %s" % (piece, state), game.do(command),
                               case[state])
                    check = case.get("check")
                    problem = check and check(ctl, game, online)
                    if problem:
                        problems.append("%s %s: %s" % (piece, state, problem))

            # A transfer under way when the network goes fails as a lost connection fails it.
            slow = url + "slow"
            game.send("https " + slow)
            if not Server.slow_started.wait(TIMEOUT):
                problems.append("the slow transfer never started")
            ctl("network", "offline", out="offline")
            expect(problems, "a transfer cut by the switch", game.wait_for("DONE https " + slow),
                   "9201 -1")
            Server.release.set()
            ctl("network", "online", out="online")
            expect(problems, "https after the cut", game.do("https " + url), "0 200")
            game.quit()
            for line in ("network: the device is online", "network: the device is offline",
                         "HTTPS error: code:56 url:" + slow,
                         "HTTPS error: code:7 url:" + url):
                if line not in game.err:
                    problems.append("the log lacks %r" % line)
    finally:
        Server.release.set()
        server.shutdown()


SCENARIOS = {"subscription": subscription, "clock_moves": clock_moves, "network": network,
             "store_state": store_state}


def scenario_main(scenarios, options=("--trel", "--trelctl", "--games")):
    """A runner's main: the OPTIONS, all required, and one scenario by name. A scenario is a
    function (args, problems) that appends what it found wrong; the status is 1 when it found
    anything."""
    ap = argparse.ArgumentParser()
    for option in options:
        ap.add_argument(option, required=True)
    ap.add_argument("scenario", choices=sorted(scenarios))
    args = ap.parse_args()
    problems = []
    scenarios[args.scenario](args, problems)
    for p in problems:
        print("FAIL: " + p)
    print("%s: %s" % (args.scenario, "failed" if problems else "passed"))
    return 1 if problems else 0


def main():
    return scenario_main(SCENARIOS)



if __name__ == "__main__":
    sys.exit(main())
