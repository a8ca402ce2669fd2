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
import json
import os
import sys

# The scenarios' code lives beside this file (e2e_*.py); nothing is written into the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_control  # noqa: E402
import e2e_exec  # noqa: E402
import e2e_game  # noqa: E402
from e2e_support import HttpServer  # noqa: E402

# The scenarios: each game folder's scenarios.json (tests/e2e/games/<game>/scenarios.json), an
# object of {name: scenario} that run that game (its "game" is the folder unless it says
# otherwise), and the few below that run no test game. A new e2e game brings its own file; no
# list here names it. A scenario is what to lay out and run, and what to expect:
#   about    what it shows, for the reader (not read)
#   game     staged test game (tests/e2e/games/<game>) to put in the bundle
#   layout   "archive" (bundle/<archive>), "loose" (bundle/lovegame/), "none" (empty bundle)
#   archive  the archive's name; others: more archives {name: game}
#   exe      "trel" (default), "argc0" (main passes argc 0)
#   framework  what TREL_FRAMEWORK names in place of the stand-in library: "mismatch" (a
#            library of version 0.10.2-mismatch), "without_opener" (one with love_version
#            only), "own_engine" (one with a luaL_newstate of its own), "not_a_library" (a
#            text file), "missing" (no file), "empty" (the empty text)
#   builtin  also run with the framework built into trel (a test of its own, NAME.builtin)
#   stderr_no_line_starting  no line of standard error may start with one of these texts
#   stderr_line  standard error must be this one line ("{framework}": the path given)
#   stderr_once  texts standard error must hold exactly once each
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
#   cwd_files  {name: text}: files in the folder trel is started in
#   engine_files  {name: text}: files in a folder of their own, named on LUA_PATH
#   api_rows the game must report a row for every function of the API list but those that
#            end the process (E2E_API_NAMES names them; its "bad-input rows:" line answers)
SCENARIOS = {
    "no_game_argc1": dict(layout="none", status=1, stderr=["no game to run"]),
    "demo": dict(demo=True, passes=2, builtin=True,
                 stdout=["trel demo: finished after the restart; state kept"]),
}

GAMES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "games")


def game_scenarios(games):
    """The scenarios of each game folder's scenarios.json, by name; a name twice is an error."""
    found = {}
    for game in sorted(os.listdir(games)):
        path = os.path.join(games, game, "scenarios.json")
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            for name, sc in json.load(f).items():
                if name in found or name in SCENARIOS:
                    raise SystemExit("%s: the scenario %s is defined twice" % (path, name))
                found[name] = dict(sc, game=sc.get("game", game))
    return found


SCENARIOS.update(game_scenarios(GAMES))


def run(args, name):
    sc = SCENARIOS[name]
    if sc.get("trelctl_run"):
        return e2e_control.run_trelctl_run(args, name, sc)
    if sc.get("signal"):
        return e2e_control.run_signal(args, name, sc)
    if sc.get("watch"):
        return e2e_control.run_watch(args, name, sc)
    if sc.get("exec"):
        return e2e_exec.run_exec(args, name, sc)
    if sc.get("two_devices"):
        return e2e_control.run_two_devices(args, name, sc)
    if sc.get("control"):
        return e2e_control.run_device_control(args, name, sc)
    if sc.get("http"):
        with HttpServer() as url:
            return e2e_game.run_game(args, name, sc, url)
    return e2e_game.run_game(args, name, sc, None)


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
