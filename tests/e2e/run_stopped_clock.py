#!/usr/bin/env python3
"""The device clock through the real trel and trelctl, with the clock stopped so that nothing
waits in real time: the game's os.time() and os.date() on the device clock (on the built-in
stand-in and on the stand-in loaded with TREL_FRAMEWORK); what falls due during
`clock advance` running in order of due time, each step to completion (an ad's start and load,
a screen's answer, consent's form, renewals); `trelctl settle`; `trelctl screens answer`.
The game is games/device_time, driven one command at a time; each wait is for a line the game
or trelctl prints, never a sleep.

    run_stopped_clock.py --trel T --trelctl C --framework LIB --games DIR SCENARIO
"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_device_time import Game, Server, ctl_for, expect, make_device, scenario_main  # noqa: E402

START = "2030-01-01T00:00:00Z"
START_S = 1893456000


def game_time(args, problems):
    """After `clock set`, a running game's os.time() is that time and os.date("!%Y") its year;
    `clock advance` moves them; os.time{...} and os.date(fmt, t) are the engine's. On both
    frameworks."""
    for framework in (None, args.framework):
        with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
            device, bundle = make_device(tmp, {})
            ctl = ctl_for(args, device, problems)
            env = {"TZ": "UTC"}
            if framework:
                env["TREL_FRAMEWORK"] = framework
            game = Game(args, tmp, device, bundle, problems, env)
            where = "on %s: " % ("TREL_FRAMEWORK" if framework else "the built-in stand-in")
            ctl("clock", "stop", out='"stopped": true')
            ctl("clock", "set", START, out='"now": "2030-01-01T00:00:00.000Z"')
            expect(problems, where + "os.time and os.date", game.do("time"),
                   "%d 2030-01-01 00:00:00 2030 946728000 1970-01-02 string" % START_S)
            ctl("clock", "advance", "1d12h")
            expect(problems, where + "after an advance", game.do("time"),
                   "%d 2030-01-02 12:00:00 2030 946728000 1970-01-02 string"
                   % (START_S + 129600))
            # Running again, it goes on from there.
            ctl("clock", "run", out='"stopped": false')
            got = (game.do("time") or "0").split()[0]
            if not START_S + 129600 <= int(got) < START_S + 129600 + 60:
                problems.append(where + "os.time() after clock run: %s" % got)
            game.quit()


def start(game, command):
    """Sends a command that waits for something, and returns once the game has made its first
    calls (its "START" line); the problem is noted when it ends at once instead."""
    game.send(command)
    while True:
        line = game.lines.get(timeout=30)
        if line is None or line.startswith("DONE " + command):
            game.problems.append("%s ended at once: %r" % (command, line))
            return
        if line.startswith("START " + command):
            return


def fired(done):
    """The timers a clock verb ran: (owner, what, seconds after START)."""
    reply = json.loads(done.stdout or "{}")
    out = []
    for t in reply.get("fired", []):
        at = t["at"]  # 2030-01-01T00:00:02.500Z
        seconds = (int(at[8:10]) - 1) * 86400 + int(at[11:13]) * 3600 + int(at[14:16]) * 60 \
            + float(at[17:-1])
        out.append((t["owner"], t["what"], round(seconds, 3)))
    return out


def settle_lines(done):
    return done.stdout.splitlines()


def stopped_flows(args, problems):
    """With the clock stopped from the profile, the sandbox's delays wait for `clock advance`,
    which runs them in order of due time; `settle` returns at once when only future timers
    remain and names them."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, {
            "clock": {"stopped": True},
            "ads": {"start_after_ms": 300, "load_after_ms": 200},
            "consent": {"geography": "eea"},
            "screens": {"consent-form": {"button": "consent", "after_ms": 250}},
            "store": {"renewal_every_s": 2},
        })
        ctl = ctl_for(args, device, problems)
        # Set on the folder's clock before trel starts, stopped so that it stands there.
        ctl("clock", "stop")
        ctl("clock", "set", START)
        game = Game(args, tmp, device, bundle, problems)
        ctl("clock", out='"stopped": true')

        # The ad SDK's start (300 ms of device time after init) waits for the clock.
        done = ctl("settle", out="settled in")
        if "next timer: ads: the SDK's start at 2030-01-01T00:00:00.300Z" not in done.stdout:
            problems.append("settle names the SDK's start as the next timer: %r" % done.stdout)
        expect(problems, "the start, the load and the answer", fired(ctl("clock", "advance",
                                                                         "300ms")),
               [("ads", "the SDK's start", 0.3)])
        expect(problems, "asked for an ad", game.do("ad_cache"), "0")
        expect(problems, "no ad before its load time", game.do("ad_has"), "false")
        expect(problems, "199 ms on", fired(ctl("clock", "advance", "199ms")), [])
        expect(problems, "still none", game.do("ad_has"), "false")
        expect(problems, "the load at its time",
               [f[0] for f in fired(ctl("clock", "advance", "1ms"))], ["ads"])
        ctl("settle", out="settled in")
        expect(problems, "the ad once loaded", game.do("ad_has"), "true")

        # Consent in the EEA: the form is answered 250 ms after it is shown.
        expect(problems, "consent update", game.do("consent"), "0")
        start(game, "consent_form")
        done = ctl("settle")
        if "application: the consent answer of the consent-form screen" not in done.stdout:
            problems.append("settle names the form's answer: %r" % done.stdout)
        ctl("screens", out='"kind": "consent-form"')
        ctl("clock", "advance", "250ms")
        expect(problems, "the form answered at its time", game.wait_for("DONE consent_form"),
               "0 3")

        # A renewal every 2 s of device time: each one at its own time, in order.
        expect(problems, "products", game.do("products monthly;noads;season"), "0")
        expect(problems, "buy monthly", game.do("buy monthly"), "0")
        renewals = fired(ctl("clock", "advance", "21s"))
        times = [r[2] for r in renewals if r[0] == "store"]
        if len(times) != 10 or any(abs((b - a) - 2) > 0.001 for a, b in zip(times, times[1:])):
            problems.append("ten renewals 2 s apart: %r" % renewals)
        ctl("settle", out="settled in")
        game.do("ad_has")  # a frame for the pops
        transactions = json.loads(ctl("store", "transactions").stdout or "[]")
        dates = sorted(t["date"] for t in transactions if t["product"] == "monthly")
        expect(problems, "monthly transactions", len(dates), 11)
        expect(problems, "pops of monthly", game.pops.count("monthly"), 11)

        # A screen's answer changed while the game runs: the next sheet is cancelled 500 ms
        # after it shows; then one waits for a tap, and settle names it without waiting.
        ctl("screens", "answer", "purchase-sheet", "cancel", "--after", "500",
            out='"after_ms": 500')
        start(game, "buy noads")
        done = ctl("settle", out="next timer: application: the cancel answer of the "
                                 "purchase-sheet screen")
        ctl("clock", "advance", "500ms")
        bought = game.wait_for("DONE buy noads")
        if bought == "0":
            problems.append("the sheet answered cancel bought it")
        ctl("screens", "answer", "purchase-sheet", "manual")
        start(game, "buy noads")
        done = ctl("settle")
        if "waiting for a person: application: the purchase-sheet screen, answered by hand" \
                not in done.stdout:
            problems.append("settle names the screen waiting for a person: %r" % done.stdout)
        ctl("tap", "purchase-sheet", "buy")
        expect(problems, "bought by a tap", game.wait_for("DONE buy noads"), "0")

        # Bad input: one line, nothing changed.
        before = json.loads(ctl("clock").stdout or "{}").get("now")
        ctl("settle", "--timeout", "soon", status=2, err="not a time-out")
        ctl("settle", "now", status=2, err="unexpected")
        ctl("screens", "answer", "nosuch", "ok", status=1, err="unknown screen kind")
        ctl("screens", "answer", "purchase-sheet", "approve", status=1,
            err="purchase-sheet has no button")
        ctl("screens", "answer", "purchase-sheet", "buy", "--after", "soon", status=1,
            err="not a time")
        ctl("clock", "advance", "5mss", status=1, err="not a duration")
        expect(problems, "the clock after bad input", json.loads(ctl("clock").stdout or "{}")
               .get("now"), before)
        game.quit()


def settle_waits(args, problems):
    """settle waits for work in flight (a transfer to a server that answers late) and names it;
    at its time-out it exits 1 with one line naming what is still busy."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
            device, bundle = make_device(tmp, {"clock": {"stopped": True}})
            ctl = ctl_for(args, device, problems)
            game = Game(args, tmp, device, bundle, problems)
            ctl("settle", out="waited for: nothing")
            start(game, "https " + url + "/slow")
            Server.slow_started.wait(30)
            ctl("settle", "--timeout", "0.2", status=1,
                err="not settled within 0.2 s; still busy: urlloading: 1 transfer")
            # Released while a settle waits (it may first look before or after): it ends 0
            # once the transfer has.
            waiting = subprocess.Popen([args.trelctl, "--device", device, "settle"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            Server.release.set()
            out, err = waiting.communicate(timeout=30)
            expect(problems, "settle's status once the transfer ended", waiting.returncode, 0)
            if "waited for: urlloading: 1 transfer" not in out and "waited for: nothing" \
                    not in out:
                problems.append("settle says what it waited for: %r %r" % (out, err))
            # The slow answer ends short of its length once released: the request ends.
            if not (game.wait_for("DONE https") or "").startswith(url + "/slow 9201"):
                problems.append("the transfer did not end once released")
            game.quit()
    finally:
        Server.release.set()
        server.shutdown()


def advance_order(args, problems):
    """Timers of three pieces, armed in another order, run in order of due time during one
    advance, each with the clock at its own time; the clock ends at the target."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, {
            "clock": {"stopped": True},
            "ads": {"start_after_ms": 0, "load_after_ms": 200},
            "store": {"renewal_every_s": 2},
        })
        ctl = ctl_for(args, device, problems)
        ctl("clock", "stop")
        ctl("clock", "set", START)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products monthly"), "0")
        expect(problems, "buy monthly", game.do("buy monthly"), "0")  # renews at 2 s
        expect(problems, "ad asked", game.do("ad_cache"), "0")        # loads at 0.2 s
        ctl("screens", "answer", "test-screen", "ok", "--after", "100")
        ctl("test-screen")                                           # answered at 0.1 s
        expect(problems, "in order of due time", fired(ctl("clock", "advance", "3s")),
               [("application", "the ok answer of the test-screen screen", 0.1),
                ("ads", "the load of a rewarded ad (ca-app-pub-3940256099942544/1712485313)",
                 0.2),
                ("store", "the renewal of monthly", 2.0)])
        ctl("clock", out='"now": "2030-01-01T00:00:03.000Z"')
        ctl("settle", out="settled in")
        game.quit()


def cloud_exchange(args, problems):
    """Another device's write reaches the game through the cloud's exchange with its account
    and the change handler: settle waits for that, so the game's cache has it right after."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, {"clock": {"stopped": True}})
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "a slot pushed", game.do("cloud slot_1 mine"), "0")
        ctl("settle", out="settled in")
        for text in ("from the tablet", "from the phone", "from the laptop"):
            ctl("cloud", "set-string", "slot_1", text)
            ctl("settle", out="settled in")
            expect(problems, "the cache once settled", game.do("cached slot_1"), "[%s]" % text)
        game.quit()


SCENARIOS = {"game_time": game_time, "cloud_exchange": cloud_exchange, "stopped_flows": stopped_flows,
             "settle_waits": settle_waits, "advance_order": advance_order}


def main():
    return scenario_main(SCENARIOS, ("--trel", "--trelctl", "--framework", "--games"))



if __name__ == "__main__":
    sys.exit(main())
