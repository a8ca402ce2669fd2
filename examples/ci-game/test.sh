#!/bin/sh
# ci-game's tests: each flow on a fresh device of its own (trelctl exec), driven with trelctl
# alone, the device clock stopped; no sleep and no polling. Needs trelctl on the PATH; prints
# one line a flow and exits non-zero when one fails, naming its log (trel's log and the kept
# device folder with the run's journal). Run as: examples/ci-game/test.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# ---- the steps a flow is made of --------------------------------------------------------
# The game's orders are its own universal links.
order() { trelctl openurl "https://ci-game.example/$1" > /dev/null; }
# Waits until the game has said it (the whole run counts: also what it said before).
says() { trelctl wait print "text=$1" > /dev/null; }
# The transaction id of the store event `trelctl wait` printed.
id_of() { sed -n 's/.*"id":"\([^"]*\)".*/\1/p'; }
# Fails when the event has happened so far: `wait --timeout 0` looks at the journal only.
not_yet() {
    if trelctl wait --timeout 0 "$@" > /dev/null 2>&1; then
        echo "it happened: $*" >&2
        return 1
    fi
}
# The purchase sheet comes up and the player taps BUTTON.
sheet() {
    trelctl wait screen.shown screen=purchase-sheet > /dev/null
    trelctl tap purchase-sheet "$1" > /dev/null
}

# ---- the flows: each runs inside trelctl exec, TREL_DEVICE naming its device --------------
purchase() {
    says "store ready"
    order buy/com.example.gems
    sheet buy
    trelctl wait store.transaction product=com.example.gems state=purchased > /dev/null
    says "granted 100 gems, 100 in all"
}

deferred_purchase_approved() {
    says "store ready"
    trelctl store set askToBuyEnabled true > /dev/null
    trelctl screens answer ask-to-buy manual > /dev/null # the parent answers below
    order buy/com.example.gems
    sheet buy
    deferred=$(trelctl wait store.transaction product=com.example.gems state=deferred)
    id=$(echo "$deferred" | id_of)
    trelctl store approve "$id" > /dev/null
    trelctl wait store.transaction "id=$id" state=purchased > /dev/null
    says "granted 100 gems, 100 in all"
}

renewal() {
    says "store ready"
    order buy/com.example.club.monthly
    sheet buy
    says "club membership active"
    mark=$(trelctl seq)
    trelctl clock advance 32d > /dev/null # past the end of the month, whichever it is
    trelctl wait --since "$mark" store.transaction product=com.example.club.monthly \
        state=purchased > /dev/null
    says "club membership renewed, 2 periods"
}

nothing_after_a_cancel() {
    says "store ready"
    mark=$(trelctl seq)
    order buy/com.example.gems
    sheet cancel
    says "purchase of com.example.gems failed: 9602"
    trelctl settle > /dev/null # nothing left that the device would do of itself
    not_yet --since "$mark" print "text=granted 100 gems, 100 in all"
    not_yet --since "$mark" store.transaction state=purchased
}

buy_no_ads() {
    says "store ready"
    order buy/com.example.noads
    sheet buy
    says "ads removed"
    # The device as it is now, the purchase in it, taken by the running trel.
    trelctl device snapshot "$snapshot" > /dev/null
}

restore_on_another_device() {
    says "store ready"
    order restore
    trelctl wait store.transaction product=com.example.noads state=restored > /dev/null
    says "ads removed (restored)"
}

kept_in_the_snapshot() {
    says "store ready"
    order buy/com.example.noads
    trelctl wait screen.shown screen=purchase-sheet "detail=You've already purchased No ads. \
Would you like to get it again for free? [Environment: Sandbox]" > /dev/null
}

# ---- inside trelctl exec: one flow ----------------------------------------------------------
if [ $# -gt 0 ]; then
    "$@"
    exit
fi

# ---- the run: each flow on its own device ---------------------------------------------------
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
logs=${CI_GAME_LOGS:-$work/logs}
mkdir -p "$logs"
export snapshot="$work/after-buying-no-ads"
# Two devices of one store account: their profile names the account's folder (made here, so
# that every run starts with an account that has bought nothing).
mkdir -p "$work/account" "$work/of-the-account"
sed "s|\"store\": {}|\"store\": {\"account_folder\": \"$work/account\"}|" \
    "$here/devices/player/device.json" > "$work/of-the-account/device.json"
failed=0
# run FLOW [exec options...]
run() {
    flow=$1
    shift
    if trelctl exec "$@" "$here" -- "$here/test.sh" "$flow" > "$logs/$flow.log" 2>&1; then
        echo "passed: $flow"
    else
        echo "FAILED: $flow (its log: $logs/$flow.log)"
        failed=1
    fi
}
run purchase --from "$here/devices/player"
run deferred_purchase_approved --from "$here/devices/player"
run renewal --from "$here/devices/player"
run nothing_after_a_cancel --from "$here/devices/player"
# A restore on a second device of the account: the first buys, the second restores.
run buy_no_ads --from "$work/of-the-account"
run restore_on_another_device --from "$work/of-the-account"
# The first device again, from the snapshot it took: the purchase is still its own.
run kept_in_the_snapshot --from "$snapshot"
exit $failed
