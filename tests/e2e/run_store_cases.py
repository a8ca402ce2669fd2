#!/usr/bin/env python3
"""The store's hard cases and its switches while the game runs, through the real trel and
trelctl: the device_time game buys, restores and pops on command; device control changes the
store's settings, simulates errors, refunds, deletes and resolves; two devices share a store
account. Renewals are brought by moving the device clock, never by waiting.

    run_store_cases.py --trel T --trelctl C --games DIR SCENARIO
"""
import json
import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_device_time import TIMEOUT, Game, ctl_for, expect, make_device, scenario_main  # noqa: E402

STOREKIT = {
    "products": [
        {"productID": "gems", "type": "Consumable", "displayPrice": "4.99",
         "localizations": [{"locale": "en_US", "displayName": "Gems", "description": "g"},
                           {"locale": "de_DE", "displayName": "Edelsteine", "description": "e"}]},
        {"productID": "noads", "type": "NonConsumable", "displayPrice": "2.99",
         "localizations": [{"locale": "en_US", "displayName": "No Ads", "description": "n"}]}],
    "subscriptionGroups": [{"id": "1", "subscriptions": [
        {"productID": "monthly", "displayPrice": "0.99", "recurringSubscriptionPeriod": "P1M",
         "localizations": [{"locale": "en_US", "displayName": "Monthly", "description": "m"}]}]}],
    "settings": {"_locale": "en_US", "_storefront": "USA"},
}
PRODUCTS = "gems;noads;monthly"


def stopped(profile):
    """The profile with the device clock standing still: device time moves only by the test's
    `clock advance`, so nothing falls due while the test looks."""
    return dict(profile, clock={"stopped": True})


def wait_pops(game, entry, count, problems):
    """Until the game has popped `entry` ("sku list") `count` times in all."""
    deadline = time.monotonic() + TIMEOUT
    while game.popped.count(entry) < count and time.monotonic() < deadline:
        try:
            game.lines.get(timeout=0.2)
        except Exception:
            pass
    if game.popped.count(entry) < count:
        problems.append("the game popped %r %d times, expected %d"
                        % (entry, game.popped.count(entry), count))


def state(ctl):
    return json.loads(ctl("store", "state").stdout or "{}")


def transactions(ctl, product=None, state_=None):
    """Oldest first, from store state: with a trel running or not."""
    listed = list(reversed(state(ctl).get("transactions", [])))
    return [t for t in listed if (product is None or t["product"] == product) and
            (state_ is None or t["state"] == state_)]


def in_log(game, line, problems):
    deadline = time.monotonic() + TIMEOUT
    while line not in game.err and time.monotonic() < deadline:
        try:
            game.lines.get(timeout=0.2)
        except Exception:
            pass
    if line not in game.err:
        problems.append("the log lacks %r" % line)


def refused(ctl, words, err, problems):
    """A request refused with one line that says `err`, the store's state unchanged."""
    before = state(ctl)
    ctl(*words, status=1, err=err)
    after = state(ctl)
    if before != after:
        problems.append("trelctl %s changed the store:\n  %s\n  %s"
                        % (" ".join(words), json.dumps(before), json.dumps(after)))


def settings(args, problems):
    """Each setting switched while the game runs acts on its next payment or request; bad
    names and values are refused with one line and change nothing."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, stopped({"screens": {
            "ask-to-buy": {"button": "manual"}, "purchase-sheet": {"button": "buy"}}}),
            storekit=STOREKIT)
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products " + PRODUCTS), "0")
        # Ask to buy: the purchase waits; approved by its product, it ends done.
        ctl("store", "set", "askToBuyEnabled", "true", out='"ask_to_buy": true')
        game.send("buy gems")
        in_log(game, "deferred: ", problems)
        ctl("store", "approve", "gems", out='"state": "purchased"')
        expect(problems, "buy approved by product", game.wait_for("DONE buy gems"), "0")
        ctl("store", "set", "askToBuyEnabled", "false")
        ctl("store", "set", "failTransactionsEnabled", "true")
        expect(problems, "buy with failing transactions", game.do("buy gems"), "9602")
        in_log(game, 'purchase failed for:gems - Error Domain=SKErrorDomain Code=0 '
               '"Transaction failed (configured)"', problems)
        ctl("store", "set", "failTransactionsEnabled", "false")
        expect(problems, "buy again", game.do("buy gems"), "0")
        # The storefront and locale of the next products request.
        ctl("store", "set", "storefront", "DEU")
        ctl("store", "set", "locale", "de_DE")
        expect(problems, "catalogue before the sync", "@currency=USD" in game.do("catalogue"),
               True)
        expect(problems, "products in the new storefront", game.do("products gems"), "0")
        catalogue = game.do("catalogue") or ""
        expect(problems, "repriced catalogue", catalogue,
               "gems;Edelsteine;e;4,99\u00a0€;4990000;de_DE@currency=EUR|")
        shown = state(ctl)
        expect(problems, "set at run time", shown.get("settings", {}).get("set_at_run_time"),
               ["askToBuyEnabled", "failTransactionsEnabled", "storefront", "locale"])
        refused(ctl, ["store", "set", "askToBuy", "true"], 'unknown setting "askToBuy"',
                problems)
        refused(ctl, ["store", "set", "disableDialogs", "maybe"],
                'disableDialogs takes true or false, not "maybe"', problems)
        refused(ctl, ["store", "set", "storefront", "XYZ"], "storefront takes", problems)
        refused(ctl, ["store", "set", "locale", "qq_QQ"], "locale takes", problems)
        refused(ctl, ["store", "set", "locale"], "usage: store", problems)
        game.quit()


def errors(args, problems):
    """A simulated error ends the operation's next request with it, for the game as on a
    device: products 9601, a purchase 9602, a restore 9608; off, each goes through again."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, stopped({}), storekit=STOREKIT)
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products " + PRODUCTS), "0")
        ctl("store", "error", "loadProducts", "networkError")
        ctl("store", "error", "purchase", "paymentNotAllowed")
        ctl("store", "error", "appStoreSync", "unknown")
        expect(problems, "buy", game.do("buy noads"), "9602")
        in_log(game, "purchase failed for:noads - Error Domain=SKErrorDomain Code=4 "
               '"This device is not allowed to make the payment"', problems)
        expect(problems, "restore", game.do("restore"), "9608")
        expect(problems, "products", game.do("products " + PRODUCTS), "9601")
        in_log(game, 'didFailWithError:Error Domain=NSURLErrorDomain Code=-1009 '
               '"The Internet connection appears to be offline."', problems)
        refused(ctl, ["store", "error", "restore", "unknown"], 'unknown API "restore"', problems)
        refused(ctl, ["store", "error", "purchase", "sometimes"], 'unknown error "sometimes"',
                problems)
        for api in ("loadProducts", "purchase", "appStoreSync"):
            ctl("store", "error", api, "off")
        expect(problems, "products after off", game.do("products " + PRODUCTS), "0")
        expect(problems, "buy after off", game.do("buy noads"), "0")
        expect(problems, "restore after off", game.do("restore"), "0")
        wait_pops(game, "noads restored", 1, problems)
        game.quit()


def refunds(args, problems):
    """A refund: the game is not told (no function says so) and a later restore no longer
    gives it; a second refund, of a restore or of nothing, is refused. A delete forgets the
    transaction with those it is the original of."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, stopped({}), storekit=STOREKIT)
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products " + PRODUCTS), "0")
        for product in ("noads", "monthly", "gems"):
            expect(problems, "buy " + product, game.do("buy " + product), "0")
        expect(problems, "restore", game.do("restore"), "0")
        wait_pops(game, "noads restored", 1, problems)
        wait_pops(game, "monthly restored", 1, problems)
        noads = transactions(ctl, "noads", "purchased")[0]["id"]
        restored = transactions(ctl, "noads", "restored")[0]["id"]
        ctl("store", "refund", noads, out='"refunded"')
        refused(ctl, ["store", "refund", noads], "is refunded already", problems)
        refused(ctl, ["store", "refund", restored], "refund that purchase", problems)
        refused(ctl, ["store", "refund", "nothing"], "no transaction nothing", problems)
        shown = [t for t in state(ctl)["transactions"] if t["id"] == noads]
        expect(problems, "refund shown in store state", "refunded" in shown[0], True)
        expect(problems, "restore after the refund", game.do("restore"), "0")
        expect(problems, "noads restored again", len(transactions(ctl, "noads", "restored")), 1)
        wait_pops(game, "monthly restored", 2, problems)
        expect(problems, "noads pops", game.popped.count("noads restored"), 1)
        # Deleted: the subscription's purchase takes its restores and the subscription along.
        monthly = transactions(ctl, "monthly", "purchased")[0]["id"]
        done = ctl("store", "delete", monthly)
        expect(problems, "deleted", len(json.loads(done.stdout or "{}").get("deleted", [])), 3)
        expect(problems, "monthly after delete", transactions(ctl, "monthly"), [])
        expect(problems, "subscriptions after delete", state(ctl)["subscriptions"], [])
        refused(ctl, ["store", "delete", monthly], "no transaction " + monthly, problems)
        game.quit()


def interrupted(args, problems):
    """An interrupted purchase: the game's request fails as StoreKit fails it; resolved, the
    purchase arrives through the queue as a new transaction and is popped once."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, stopped({}), storekit=STOREKIT)
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products " + PRODUCTS), "0")
        ctl("store", "set", "interruptedPurchasesEnabled", "true")
        expect(problems, "interrupted buy", game.do("buy noads"), "9602")
        in_log(game, 'purchase failed for:noads - Error Domain=SKErrorDomain Code=0 '
               '"Purchase interrupted', problems)
        failed = transactions(ctl, "noads", "failed")
        expect(problems, "interrupted in store state", [t.get("issue") for t in failed],
               ["interrupted"])
        refused(ctl, ["store", "resolve", "gems"], "gems has no interrupted purchase", problems)
        done = ctl("store", "resolve", failed[0]["id"], out='"resolves"')
        resolved = json.loads(done.stdout or "{}")
        wait_pops(game, "noads purchased", 1, problems)
        expect(problems, "the new transaction", resolved.get("state"), "purchased")
        expect(problems, "issue resolved",
               [t.get("issue") for t in transactions(ctl, "noads", "failed")], ["resolved"])
        refused(ctl, ["store", "resolve", failed[0]["id"]], "has no issue to resolve", problems)
        game.quit()
        expect(problems, "pops", game.popped.count("noads purchased"), 1)


def billing(args, problems):
    """A renewal that fails to bill: no renewal transaction reaches the game; with a grace
    period the subscription is in force until its end; resolved, the renewal arrives. Left
    alone, the retry runs out and the subscription expires."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, stopped({"store": {"renewal_every_s": 600}}),
                                     storekit=STOREKIT)
        ctl = ctl_for(args, device, problems)
        game = Game(args, tmp, device, bundle, problems)
        expect(problems, "products", game.do("products " + PRODUCTS), "0")
        expect(problems, "buy", game.do("buy monthly"), "0")
        wait_pops(game, "monthly purchased", 1, problems)
        refused(ctl, ["store", "resolve", "monthly"], "monthly is not in billing retry",
                problems)
        ctl("store", "set", "shouldEnterBillingRetryOnRenewal", "true")
        ctl("store", "set", "billingGracePeriodIsEnabled", "true")
        ctl("clock", "advance", "601s")
        sub = state(ctl)["subscriptions"][0]
        expect(problems, "in the grace period", sub["state"], "grace-period")
        expect(problems, "no renewal", len(transactions(ctl, "monthly", "purchased")), 1)
        refused(ctl, ["store", "renew", "monthly"], "is in billing retry", problems)
        ctl("store", "resolve", "monthly", out='"state": "renews"')
        wait_pops(game, "monthly purchased", 2, problems)
        # Without a grace period: billing retry, then the retry runs out.
        ctl("store", "set", "billingGracePeriodIsEnabled", "false")
        ctl("clock", "advance", "600s")
        expect(problems, "in billing retry", state(ctl)["subscriptions"][0]["state"],
               "billing-retry")
        ctl("clock", "advance", "1201s")
        expect(problems, "retry ran out", state(ctl)["subscriptions"][0]["state"], "expired")
        refused(ctl, ["store", "resolve", "monthly"], "monthly is not in billing retry",
                problems)
        expect(problems, "purchases", len(transactions(ctl, "monthly", "purchased")), 2)
        game.quit()
        expect(problems, "pops", game.popped.count("monthly purchased"), 2)


def account(args, problems):
    """Two devices of one store account: what the phone bought is restored on the tablet,
    once per non-consumable, each subscription purchase, never a consumable; a device without
    the account restores nothing of theirs."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        shared = os.path.join(tmp, "store-account")
        phone, phone_bundle = make_device(tmp, stopped({"store": {"account_folder": shared}}),
                                          "phone", STOREKIT)
        tablet, tablet_bundle = make_device(
            tmp, stopped({"store": {"account_folder": "../store-account"}}), "tablet", STOREKIT)
        alone, alone_bundle = make_device(tmp, stopped({}), "alone", STOREKIT)
        game = Game(args, tmp, phone, phone_bundle, problems)
        expect(problems, "products", game.do("products " + PRODUCTS), "0")
        for product in ("noads", "noads", "gems", "monthly"):
            expect(problems, "buy " + product, game.do("buy " + product), "0")
        game.quit()
        first = transactions(ctl_for(args, phone, problems), "noads", "purchased")[0]["id"]

        game = Game(args, tmp, tablet, tablet_bundle, problems)
        expect(problems, "tablet restore", game.do("restore"), "0")
        wait_pops(game, "noads restored", 1, problems)
        wait_pops(game, "monthly restored", 1, problems)
        game.quit()
        expect(problems, "tablet pops", sorted(game.popped), ["monthly restored",
                                                              "noads restored"])
        ctl = ctl_for(args, tablet, problems)
        restored = transactions(ctl, "noads", "restored")
        expect(problems, "original of the restore", [t["original"] for t in restored], [first])
        account_state = state(ctl).get("account", {})
        expect(problems, "the account's purchases", sorted(
            t["product"] for t in account_state.get("purchases", [])), ["monthly", "noads",
                                                                        "noads"])

        game = Game(args, tmp, alone, alone_bundle, problems)
        expect(problems, "a device of its own", game.do("restore"), "0")
        game.quit()
        expect(problems, "pops of a device of its own", game.popped, [])


def no_trel(args, problems):
    """With no trel running, store state names the device's own catalogue, from the record of
    its last run, or says it is unknown; never the catalogue of another game's bundle."""
    with tempfile.TemporaryDirectory(prefix="trel-e2e-") as tmp:
        device, bundle = make_device(tmp, stopped({}), storekit=STOREKIT)
        env = {k: v for k, v in os.environ.items() if k != "TREL_BUNDLE"}
        import subprocess

        def folder_state():
            done = subprocess.run([args.trelctl, "--device", device, "store", "state"], env=env,
                                  capture_output=True, text=True, timeout=TIMEOUT)
            expect(problems, "store state exit", done.returncode, 0)
            return json.loads(done.stdout or "{}")
        before = folder_state()
        expect(problems, "catalogue before any run", before.get("products"), [])
        expect(problems, "unknown said", "catalogue_unknown" in before, True)
        game = Game(args, tmp, device, bundle, problems)
        game.do("products " + PRODUCTS)
        game.quit()
        after = folder_state()
        expect(problems, "catalogue after a run", [p["id"] for p in after.get("products", [])],
               ["gems", "noads", "monthly"])
        expect(problems, "configuration", after.get("configuration"),
               os.path.join(bundle, "Products.storekit"))


SCENARIOS = {"settings": settings, "errors": errors, "refunds": refunds,
             "interrupted": interrupted, "billing": billing, "account": account,
             "no_trel": no_trel}


def main():
    return scenario_main(SCENARIOS)



if __name__ == "__main__":
    sys.exit(main())
