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
import os
import sys

# The scenarios' code lives beside this file (e2e_*.py); nothing is written into the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_control  # noqa: E402
import e2e_game  # noqa: E402
from e2e_support import HttpServer  # noqa: E402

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
#   cwd_files  {name: text}: files in the folder trel is started in
#   engine_files  {name: text}: files in a folder of their own, named on LUA_PATH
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
    "require_order": dict(game="require_order", layout="archive", builtin=True,
                          cwd_files={"cwd_only.lua": 'return "cwd_only from the current folder"',
                                     "shared.lua": 'return "shared from the current folder"'},
                          engine_files={"engine_only.lua": 'return "engine_only from LUA_PATH"',
                                        "shared.lua": 'return "shared from LUA_PATH"'}),
    # Frames come no faster than the display refreshes: 60 a second by default, the profile's
    # display.refresh_hz.
    "frame_pace_default": dict(game="frame_pace", layout="archive", builtin=True,
                               env={"E2E_REFRESH_HZ": "60"}),
    "frame_pace_120": dict(game="frame_pace", layout="archive", env={"E2E_REFRESH_HZ": "120"},
                           device_json={"display": {"refresh_hz": 120}}),
    "conf_windowless": dict(game="conf_windowless", layout="archive",
                            stderr=["love: conf.lua says the game was made for version 11.4; "
                                    "this is 0.10.2, and the game may not run as written"]),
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
                     "display": {"refresh_hz": 0},  # frames unpaced: it waits many frames
                     "cloud": {"account": "e2e", "accounts_folder": "accounts"},
                     "gamecenter": {"signed_in": False},
                     "ads": {"start_after_ms": 0, "load_after_ms": 0}},
        stderr=["invalid achievement id (null)", "screen answered: game-center-sign-in",
                "screen answered: game-center-leaderboard",
                "screen answered: game-center-achievements", "screen answered: review-prompt"]),
}


def run(args, name):
    sc = SCENARIOS[name]
    if sc.get("trelctl_run"):
        return e2e_control.run_trelctl_run(args, name, sc)
    if sc.get("signal"):
        return e2e_control.run_signal(args, name, sc)
    if sc.get("watch"):
        return e2e_control.run_watch(args, name, sc)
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
