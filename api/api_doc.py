#!/usr/bin/env python3
"""Makes docs/api.md, the scripts' reference of the exported functions, from the API list
(api/trel_api.def: names, result and argument types, neutral answers, in its order) and the
prose below, one entry per function, with the validation layer's checks of each function beside
it (from src/platform/validation/checks.def). A function of the list without prose, prose for a
name the list does not have, or a check of a function the list does not have, is an error, so
the reference can never miss a function or a check.

usage: api_doc.py [--check]    (--check: exit 1 when docs/api.md is not what this makes)
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
import api_list

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

STATUS = ("Poll it with any `_get_request_status` function: 1 while it runs, 0 when done, "
          "-1 for an id that is not registered (never made, deleted, or -1 itself)")
POLL = "The status of a request id, whichever service made it: 1 pending, 0 done, -1 not registered, otherwise its error code. Cheap: call it every frame."
DELETE = "Removes the request from the registry; polling it afterwards reads -1. Works on every id, whichever service made it. Returns nothing."
PARAM = ("Stores `value` under `key` in the service's parameters, replacing an earlier value; "
         "a value that is not UTF-8 removes the key. Returns nothing.")

HEAD = """# The scripts' interface: reference

`trel` exports 91 plain C functions, which a game binds with one line
(`local C = require("trel_ffi")`) and calls from its frame loop. This file is made from the API
list `api/trel_api.def` by `api/api_doc.py`, and a test (`ctest -R api_doc`) checks that it
matches the list: every function, in the list's order, with its C signature. Request types and
error codes are listed, with their constants, in the README (`C.skw_kPurchaseRequestType` ...).

## Conventions

- Types: `bool` (0 or 1; in Lua `true`/`false`), `int` (32-bit: request ids, statuses, error
  codes, scores, seconds), `double`, `const char *` texts (NUL-terminated UTF-8), `char *` with
  a `size_t` capacity for the host's out-buffers.
- A text argument is read during the call only. A null or non-UTF-8 text never crashes and
  changes nothing else; each function below says what it does with one.
- A returned `const char *` belongs to the service: copy it (`ffi.string(...)`) before the next
  call into the same service. "Nothing" is the empty text `""`, never null, except where said.
- Slow work is a request: a `_create_request_` function returns its id at once (or -1 when it
  starts nothing); the status reads 1 while it runs, 0 when done, the error code when it failed,
  and -1 for an id that is not registered. Ids are unique across all services.
- Service parameters (`_set_service_param`) may be set before the service is initialised.
- A call that fails inside (a fault of trel's, not of its arguments) logs one line
  "failed: ..." with its signature and returns its neutral answer, shown under each function
  that has a result; the game goes on.
- Misuses that a function passes over in silence (called before its service's init, a kind
  text with a typo, a request never deleted) are told by the validation layer: one line the
  first time each is seen, and in the `error` mode a non-zero status at the end (README: The
  validation layer). Each function lists its checks under "Validation".

## Numbers through the FFI

LuaJIT converts between Lua values and the C types at each call, without a word when a value
does not fit; where it matters, the function below says so under "Through the FFI".

- A Lua number passed as an `int` loses its fraction (toward zero: `12.9` arrives as 12), and
  one outside -2^31 ... 2^31 - 1 (or NaN, or an infinity) is undefined in C: on x86-64 it
  arrives as -2147483648, so a score of 2^31 + 5 is reported as -2147483648. Check the range in
  the script before the call.
- A `bool` result is a Lua boolean: test it as it is (`if C.skw_can_make_payments() then`);
  `== 1` is never true. A `bool` argument takes `true`/`false`, or a number (0 is false, any
  other number true); `nil` raises "cannot convert 'nil' to 'bool'".
- A `size_t` result, or a `size_t` written back, is a 64-bit integer cdata (`5ULL`), not a Lua
  number: comparisons with numbers and `ffi.string(p, n)` work, but a table key or
  `string.rep` needs `tonumber(n)` first.

## The request pattern

Create, poll every frame, read, delete:

```lua
local C = require("trel_ffi")
local ffi = require("ffi")

local id
function love.load()
    C.skw_initialize()
    id = C.skw_create_request_sync_products("com.example.coins;com.example.noads")
end

function love.update(dt)
    if not id then return end
    local status = C.skw_get_request_status(id)
    if status == 1 then return end              -- still running: ask again next frame
    if status == 0 then
        local catalogue = ffi.string(C.skw_get_cached_products())   -- read the result
        print(catalogue)
    else
        print("products failed: " .. status)    -- the error code (9601 here)
    end
    C.skw_delete_request(id)                    -- always delete
    id = nil
end
```
"""

# What each answer of the store ends a game's request with, and the error's text as the log
# line "purchase failed for:SKU - Error Domain=D Code=N \"TEXT\"" (or the sync's and restore's
# "didFailWithError:...") carries it. The scripts cannot read the error itself.
STORE_ANSWERS = """How the store's answers end the game's requests. A failed transaction's error is logged
as `purchase failed for:SKU - Error Domain=DOMAIN Code=N "TEXT"`, a failed sync's as
`request:... didFailWithError:...` and a failed restore's as
`...restoreCompletedTransactionsFailedWithError:...`; the scripts get only the request's status.

| what happens | domain, code, text | the request ends |
|---|---|---|
| the sheet answered `buy` | (none) | purchase 0; the identifier waits in the pop text as `:purchased;` |
| the sheet answered `cancel` | `SKErrorDomain` 2 `cancelled` | purchase 9602 |
| ask to buy: the purchase is deferred | (none) | purchase stays 1 until the approver decides |
| the approver declines (`store decline`, the `ask-to-buy` screen) | `SKErrorDomain` 4 `declined by the approver` | purchase 9602 |
| the approver approves | (none) | purchase 0 |
| `_failTransactionsEnabled` / `store set failTransactionsEnabled true` | `SKErrorDomain` 0 `Transaction failed (configured)` | purchase 9602 |
| `_storeKitErrors` "Purchase" | `SKErrorDomain` 0 `Purchase failed (configured)` | purchase 9602 |
| `_storeKitErrors` "Load Products" | `SKErrorDomain` 0 `Load Products failed (configured)` | sync 9601 |
| `_storeKitErrors` "App Store Sync" | `SKErrorDomain` 0 `App Store Sync failed (configured)` | restore 9608, after the restored identifiers |
| an interrupted purchase (`interruptedPurchasesEnabled`) | `SKErrorDomain` 0 `Purchase interrupted: the Apple Media Services Terms and Conditions have changed` | purchase 9602; once resolved (`store resolve`), a new transaction purchases it: `:purchased;` in the pop text, and a purchase request of the product still registered reads 0 |
| offline: a products request | `NSURLErrorDomain` -1009 `The Internet connection appears to be offline.` | sync 9601 |
| offline: a payment | `SKErrorDomain` 0 `Cannot connect to iTunes Store` | purchase 9602 |
| offline: a restore | `NSURLErrorDomain` -1009 `The Internet connection appears to be offline.` | restore 9608 |
| `store error API CODE` | the code's (below) | the operation's next request: sync 9601, purchase 9602, restore 9608 |
| the device's store folder cannot be used | `SKErrorDomain` 0 `store unavailable` | sync 9601; payments are not allowed: a purchase returns -1 |
| payments not allowed (`store.can_make_payments`) | (none) | `skw_create_request_purchase_product` returns -1 |
| a renewal | (none) | no request: the identifier waits as `:purchased;` |
| a renewal that fails to bill (billing retry) | (none) | nothing reaches the game until `store resolve`: then `:purchased;` |
| a refund (`store refund`) | (none) | nothing reaches the game; the next restore no longer gives it |

The codes of `store error` (StoreKit's `SKErrorDomain` codes, and the network's failure):
`unknown` 0 `An unknown error occurred`; `clientInvalid` 1 `The client is not allowed to issue
the request`; `paymentCancelled` 2 `The payment was cancelled`; `paymentInvalid` 3 `The purchase
identifier was invalid`; `paymentNotAllowed` 4 `This device is not allowed to make the payment`;
`storeProductNotAvailable` 5 `The product is not available in the current storefront`;
`cloudServicePermissionDenied` 6 `Access to cloud service information is not allowed`;
`cloudServiceNetworkConnectionFailed` 7 `The device could not connect to the network`;
`cloudServiceRevoked` 8 `Permission to use this cloud service was revoked`;
`privacyAcknowledgementRequired` 9 `The user has not acknowledged Apple's privacy policy`;
`unauthorizedRequestData` 10 `The request asks for data the app is not entitled to`;
`networkError`: for a products request or a restore `NSURLErrorDomain` -1009 `The Internet
connection appears to be offline.`, for a purchase `SKErrorDomain` 0 `Cannot connect to iTunes
Store`."""

FAMILIES = {
    "trel_": ("Device, locale and saved defaults (`trel_`)",
              "Out-buffer functions build a text and copy it into `buffer` as `strncpy` does: "
              "exactly `capacity` bytes are written, the text and then NUL bytes, with no "
              "terminator when the text is `capacity` bytes or longer; they return "
              "min(text length, `capacity`), so a result equal to `capacity` means the text may "
              "have been cut. Pass one less than the buffer's size to keep a terminator; "
              "capacity 0 writes nothing and returns 0."),
    "gkw_": ("Game centre (`gkw_`)",
             "No service parameters. Completion handlers run on the game centre's own thread; "
             "the results are read through the getters. Profile keys: `gamecenter.*` "
             "(README)."),
    "qofb_": ("App-services backend: analytics, crash log, push, remote configuration, dynamic "
              "links (`qofb_`)",
              "Configured from the bundle's `GoogleService-Info.plist`. Service parameter read: "
              "`firebase_rc_debug_on` (present, whatever its value: remote-configuration "
              "fetches are never throttled; read by `qofb_rc_init_service`)."),
    "qoadmob_": ("Video ads (`qoadmob_`)",
                 "Service parameters read: `admob_unitid` (the ad unit identifier, read by each "
                 "`qoadmob_cache_video_ad`; without it nothing loads) and `underage` (exactly "
                 "`\"true\"`: the under-age start, no tracking prompt and non-personalised ads; "
                 "read once by `qoadmob_init_service`). A kind text is `\"interstitial\"`; any "
                 "other text, null included, means rewarded."),
    "qohttps_": ("HTTPS (`qohttps_`)",
                 "No service parameters. Responses are kept per request id until the request or "
                 "the response is deleted."),
    "qodeeplink_": ("Deep links (`qodeeplink_`)", "No service parameters."),
    "qogump_": ("Privacy consent (`qogump_`)",
                "Parameters are stored and logged, but no consent operation reads them. "
                "Completion handlers run at the next frame."),
    "skw_": ("In-app purchases (`skw_`)",
             "Parameters are stored; no store operation reads them. The catalogue comes from "
             "the `.storekit` file (README: In-app purchases).\n\n" + STORE_ANSWERS),
    "qocloud_": ("Cloud save slots (`qocloud_`)",
                 "No service parameters. Work runs on the background queue; a key list is "
                 "comma-separated (`\"slot_0,slot_1\"`; empty pieces are skipped)."),
}

DOCS = {
    # --- host -----------------------------------------------------------------------------
    "trel_init_ios": "Hides the status bar (nothing to see on this headless host). Returns nothing.",
    "trel_get_current_locale": "`buffer`, `capacity`: the out-buffer. The current locale's identifier (`\"en_US\"`; the profile's `locale` pins it). Returns the identifier's length.",
    "trel_get_device_model": "`buffer`, `capacity`: the out-buffer. The hardware model identifier (`\"iPad8,1\"`; the profile's `model` pins it, else `uname`'s machine field). Returns its length.",
    "trel_get_nsuserdefaults_data": "`buffer`, `capacity`: the out-buffer. An XML property list (a dictionary) of the saved user defaults under `slot_0`, `slot_1`, `slot_2`, `privacy_policy_token` and `global_data` (only those that are dictionaries). Returns its length.",
    # --- game centre ------------------------------------------------------------------------
    "gkw_initialize": "Starts the local player's authentication (queued on the main queue; a signed-out player gets the `game-center-sign-in` screen). Logs \"@gkw_initialize\". Returns true. No guard: each call authenticates again.",
    "gkw_shutdown": "Does nothing.",
    "gkw_get_status": "Returns 1 when the local player is authenticated, else 0.",
    "gkw_get_request_status": POLL,
    "gkw_delete_request": DELETE,
    "gkw_ach_unlock": "`id`: an achievement identifier. Reports it 100 % complete, with the completion banner; the outcome shows only in the log (an unknown identifier: `Code=17`). The empty, null or non-UTF-8 identifier is refused with \"invalid achievement id\". Returns true.",
    "gkw_ach_reset_all": "Resets all the player's achievements; the outcome shows only in the log. Returns true.",
    "gkw_ach_get_cached": "Returns the achievements text of the last successful sync: every achievement identifier the player has, in the platform's order, each followed by one `,` (`\"first_win,ten_wins,\"`); `\"\"` before a sync or with none.",
    "gkw_create_request_ach_sync": "Creates a request of type 101 (`gkw_kSyncRequestType`) that loads the player's achievements into the achievements text. Ends 0, or 9101 (`gkw_kLoadErrorCode`) when loading fails (no signed-in player, a lost connection). " + STATUS + ".",
    "gkw_ach_show": "Shows the achievements screen (`game-center-achievements`, button `done`). Returns nothing.",
    "gkw_lb_submit_score": "`leaderboard`: its identifier; `score`: the value. Submits the score; the outcome shows only in the log (\"Error submitting score of N to ID\" on failure; a null leaderboard names none). Returns nothing.",
    "gkw_lb_show_board": "`leaderboard`: its identifier (null: the default board). Shows the leaderboard screen (`game-center-leaderboard`). Returns nothing.",
    # --- backend ----------------------------------------------------------------------------
    "qofb_initialize": "Configures the backend's clients once, from the bundle's `GoogleService-Info.plist` (without it, one log line and every client does nothing). Returns true; later calls return true at once.",
    "qofb_set_service_param": "`key`, `value`: texts. " + PARAM,
    "qofb_get_request_status": POLL,
    "qofb_delete_request": DELETE,
    "qofb_cr_set_collection": "`on`: whether crash reports are collected (and sent at the next launch). Kept across launches. Returns nothing.",
    "qofb_a_init_service": "Calls `qofb_initialize`. Returns true.",
    "qofb_a_log_analytics_event": "`name`: the event's name; `param_key`: one parameter's name, or null for none; `param_value`: its value as text (not read when the key is null). Logs the event (kept in `backend/analytics.jsonl`); names the real client would drop are dropped with a warning. Returns nothing.",
    "qofb_a_log_and_crash": "`message`: a text for the crash log. Writes it, then ends the process with an uncaught exception, whose report the next launch sends. Does not return.",
    "qofb_m_init_service": "Calls `qofb_initialize`, then sets up push messaging: the notification-permission prompt (`notification-prompt`, first time on a device) and the registration token. Returns true; the set-up runs again on every call.",
    "qofb_m_get_messaging_token": "Returns the current push registration token: `\"\"` before the messaging client has reported one, null after a report without a token.",
    "qofb_rc_init_service": "Calls `qofb_initialize`, then sets up remote configuration (reads the parameter `firebase_rc_debug_on`). Returns true.",
    "qofb_rc_create_request_sync_remote_config": "Creates a request of type 401 (`qofb_kSyncRequestType`) that fetches the remote configuration (the template) and activates it. Ends 0, or 9401 (`qofb_kSyncErrorCode`) when the fetch does not succeed (failed, throttled, a template that does not parse: the message names its file, line and column). " + STATUS + ".",
    "qofb_rc_get_remote_config_keys": "Returns the key list: every key of the activated configuration, each followed by one `,` (`\"difficulty,level_count,\"`). Null (not `\"\"`) before `qofb_rc_init_service`.",
    "qofb_rc_get_remote_config_string": "`key`: a configuration key. Returns its activated value as text; `\"\"` for a key the configuration does not know; null before `qofb_rc_init_service`.",
    "qofb_dl_init_service": "Calls `qofb_initialize`. Returns true.",
    "qofb_dl_get_deep_link": "Returns the last dynamic link's target URL, or `\"\"`.",
    "qofb_dl_check_link": "`url`: a URL the game was opened with. Resolves it as a dynamic link (a link whose query carries `link`, a custom-scheme URL with `deep_link_id`, or a short link of the profile). Returns true when it carries a link, which becomes the last dynamic link; false otherwise.",
    # --- ads --------------------------------------------------------------------------------
    "qoadmob_set_service_param": "`key`, `value`: texts (`admob_unitid`, `underage`). Logs them, then stores them. Returns nothing.",
    "qoadmob_init_service": "Starts the advertising SDK (after the tracking prompt unless `underage` is `\"true\"`). Returns true. Once the SDK has started, later calls log that it is already started and do nothing.",
    "qoadmob_cache_video_ad": "`kind`: `\"interstitial\"`, else rewarded. Loads an ad of that kind for the unit in `admob_unitid`; ignored until the SDK has started. The outcome shows in `qoadmob_has_video_ad` and the log. Returns nothing.",
    "qoadmob_create_request_show_video_ad": "`kind`: as above. Shows the loaded ad: creates a request of type 701 (`qoadmob_kRewardedRequestType`, rewarded) or 702 (`qoadmob_kInterstitialRequestType`). Returns -1 and creates nothing before the SDK has started or when no ad of that kind is loaded. A rewarded ad's request ends 0 once the reward is earned, 9702 (`qoadmob_kEarlyCloseErrorCode`) when the ad is closed before it, 9501 (`qoadmob_kRewardedPresentErrorCode`) when it fails to present. **An interstitial's request never ends 0**: it stays pending (1) after the ad is dismissed and ends only with 9503 (`qoadmob_kInterstitialPresentErrorCode`) when the ad fails to present; know that it was dismissed from `qoadmob_has_video_ad` turning false, then delete the request. A failed presentation drops the loaded ad: cache again. " + STATUS + ".",
    "qoadmob_has_video_ad": "`kind`: as above. Returns whether an ad of that kind is loaded (one being shown counts until it is dismissed); false before the SDK has started.",
    "qoadmob_delete_request": DELETE,
    "qoadmob_get_request_status": POLL,
    # --- https ------------------------------------------------------------------------------
    "qohttps_init_service": "Forgets every stored response. Returns true.",
    "qohttps_get_request_status": POLL,
    "qohttps_delete_request": "Removes the request from the registry and forgets its stored response. Returns nothing.",
    "qohttps_delete_https_response": "`id`: a request id. Forgets its stored response only. Returns nothing.",
    "qohttps_create_request_https": "`unused`: not read (pass anything, null included); `url`: an `http` or `https` URL in ASCII, percent-encoded; `headers`: the header block, lines separated by `\\n`, each `Name: value` line one request header (null: none). Creates a request of type 201 (`qohttps_kRequestType`) for a GET. Ends 0 when any response arrives (read the HTTP status with `qohttps_get_https_response_code`), or 9201 (`qohttps_kErrorCode`) when there is no response (transport failure, a limit broken). " + STATUS + ".",
    "qohttps_get_https_response_code": "`id`: a request id. Returns the response's HTTP status code, -1 when there is none (yet).",
    "qohttps_get_https_response_headers": "`id`: a request id. Returns the response's header fields, one `name:value` line each (lines ended by `\\n`), or `\"\"`.",
    "qohttps_get_https_response_data": "`id`: a request id; `length`: where the body's byte count is written. Returns the body's bytes (not NUL-terminated; `ffi.string(p, n[0])`), valid until the response is forgotten; with no body, `\"\"` and 0.",
    # --- deep links -------------------------------------------------------------------------
    "qodeeplink_initialize": "Makes the service the application's delegate, so every universal link the device opens reaches it (`trelctl openurl URL`). Logs \"qodeeplink initialized\". Returns true.",
    "qodeeplink_shutdown": "Marks the service unavailable. Returns nothing.",
    "qodeeplink_get_status": "Returns whether the service is available (initialised, not shut down).",
    "qodeeplink_set_url_filter": "`filter`: a text a link must contain to be kept (case-sensitive; `\"\"`, null or non-UTF-8: every link). Returns nothing.",
    "qodeeplink_get_deep_link": "Returns the last link kept (for a `file:` URL, its path), or `\"\"`.",
    "qodeeplink_get_deep_link_epoch": "Returns when the last link was kept, in whole seconds since 1970; 0 before any.",
    # --- consent ----------------------------------------------------------------------------
    "qogump_set_service_param": "`key`, `value`: texts. Logs them, then stores them. Returns nothing.",
    "qogump_init_service": "Marks the service initialised (needed by the status read, the reset and the two test settings). Returns true.",
    "qogump_delete_request": DELETE,
    "qogump_get_request_status": POLL,
    "qogump_get_consent_status": "Returns -1 before `qogump_init_service`; otherwise 0 unknown (no update yet, or reset), 1 not required, 2 required (in the EEA until the player answers), 3 obtained.",
    "qogump_create_request_sync_consent_status": "Creates a request of type 801 (`qogump_kSyncRequestType`) that updates the consent information (with the test settings, if any). Ends 0, or 9801 (`qogump_kSyncErrorCode`) when the update fails. " + STATUS + ".",
    "qogump_create_request_show_consent_form": "Shows the consent form (`consent-form`) if consent is required: creates a request of type 802 (`qogump_kConsentFormRequestType`) that ends 0 when the form is answered or not needed, 9802 (`qogump_kConsentFormErrorCode`) when it fails to load or show. Returns -1 and creates nothing while the status is unknown (call the update first).",
    "qogump_create_request_show_consent_options": "Shows the privacy-options form (`privacy-options`): creates a request of type 803 (`qogump_kConsentOptionsRequestType`) that ends 0 when it is closed, 9803 (`qogump_kConsentOptionsErrorCode`) when it cannot be shown (outside the EEA: \"Privacy options form is not required.\").",
    "qogump_reset_consent_status": "After `qogump_init_service`: forgets the stored status and answer (status 0). Returns nothing.",
    "qogump_add_consent_test_device": "`id`: a test device identifier (the log and `trelctl consent status` show this device's). After `qogump_init_service`, names it for the next updates. Returns nothing.",
    "qogump_add_consent_test_geography": "`geography`: `\"eea\"`, `\"not_eea\"` or `\"disabled\"`. After `qogump_init_service`, sets the next updates' geography, on a test device only. Returns nothing.",
    # --- store ------------------------------------------------------------------------------
    "skw_set_service_param": "`key`, `value`: texts. " + PARAM,
    "skw_initialize": "Registers the store's transaction observer; transactions left unfinished by an earlier run are delivered again. Returns true. No guard: each call registers again.",
    "skw_shutdown": "Removes the observer and marks the service uninitialised; the catalogue and the identifiers waiting to be popped stay. Returns nothing.",
    "skw_get_status": "Returns true when the service is initialised and the device can make payments.",
    "skw_can_make_payments": "Returns whether the device can make payments (the profile's `store.can_make_payments`).",
    "skw_delete_request": DELETE,
    "skw_get_request_status": POLL,
    "skw_create_request_sync_products": "`ids`: product identifiers separated by `;` (no trimming; empty pieces and repeats count once). Empties the catalogue text, then creates a request of type 601 (`skw_kSyncRequestType`). Ends 0 when the products arrive (identifiers the catalogue lacks are logged as invalid), 9601 (`skw_kSyncErrorCode`) when the request fails. Any products request or restore ends every request of its type at once. " + STATUS + ".",
    "skw_create_request_purchase_product": "`id`: a product identifier from the last sync. Creates a request of type 602 (`skw_kPurchaseRequestType`) and shows the purchase sheet. Returns -1 and creates nothing when the device cannot make payments, before a sync, or when the last sync did not return the product. Ends 0 when the product is purchased (its identifier then waits in `skw_pop_purchased_skus`), 9602 (`skw_kPurchaseErrorCode`) when the purchase fails or is cancelled. **A deferred purchase** (ask to buy) **leaves the request pending (1)** until the approver decides: keep polling, and show the player that the purchase waits for approval. " + STATUS + ".",
    "skw_create_request_restore_purchases": "Creates a request of type 608 (`skw_kRestoreRequestType`) that restores earlier purchases (one per non-consumable owned; never a consumable); their identifiers wait in `skw_pop_purchased_skus` as restored. Ends 0, or 9608 (`skw_kRestoreErrorCode`). " + STATUS + ".",
    "skw_get_formatted_currency": "`amount`: a decimal text (`\"0.99\"`); `locale`: a price locale's identifier, as field 6 of a catalogue line gives it (`\"en_US@currency=USD\"`). Returns the amount in that locale's currency style (`\"$0.99\"`); `\"NaN\"` for an amount that is not a number.",
    "skw_get_cached_products": "Returns the catalogue text of the last sync: one line per product, six fields separated by `;` and ended by `\\n`: identifier; title; description; formatted price; the price in millionths (`990000` for 0.99); the price locale's identifier. For example `com.example.coins;100 Coins;A bag of coins;$0.99;990000;en_US@currency=USD\\n`. Fields are not escaped. `\"\"` before a sync or with no products.",
    "skw_pop_purchased_skus": "Returns the pop text and empties both lists: each purchased identifier followed by `:purchased;`, then each restored one followed by `:restored;` (`\"coins:purchased;noads:restored;\"`); `\"\"` when there is nothing. An identifier is popped once, also across crashes.",
    "skw_request_review": "Asks for the rating prompt (`review-prompt`), shown at most three times in 365 days and only when no other screen is up; nothing says whether it showed. Returns nothing.",
    # --- cloud ------------------------------------------------------------------------------
    "qocloud_initialize": "Connects to the cloud key-value store of the signed-in account and writes this initialisation's marker entry. Returns false when there is no account (signed out) or the store cannot be had; true otherwise. No guard.",
    "qocloud_shutdown": "Marks the service unavailable. Returns nothing.",
    "qocloud_get_status": "Returns whether the service is available (initialised, not shut down).",
    "qocloud_do_signin": "Does nothing.",
    "qocloud_do_signout": "Does nothing.",
    "qocloud_get_cached_file": "`key`: a slot name. Returns the slot's cached text (from the last sync or a change another device made), or `\"\"`.",
    "qocloud_create_request_delete_file": "`key`: a slot name. Creates a request of type 302 (`qocloud_kWriteRequestType`) that removes the slot from the store. Ends 0, or 9301 (`qocloud_kNoStoreErrorCode`) when there is no store. " + STATUS + ".",
    "qocloud_create_request_push_slot": "`key`: the slot name; `unused_int`: not read; `text`: the slot's text; `unused_bool`: not read. Creates a request of type 302 (`qocloud_kWriteRequestType`) that writes the text under the key and synchronises. Ends 0, or 9301 (`qocloud_kNoStoreErrorCode`) when there is no store. " + STATUS + ".",
    "qocloud_create_request_sync_slots": "`slot_keys`: comma-separated slot names read as texts; `legacy_keys`: comma-separated names of saves of earlier releases, whatever their type, put into the cache as XML property-list texts. Creates a request of type 301 (`qocloud_kSyncRequestType`) that refreshes the cache from the device's copy. Ends 0, or 9301 when there is no store. " + STATUS + ".",
    "qocloud_get_request_status": POLL,
    "qocloud_delete_request": DELETE,
    "qocloud_get_last_sync": "Returns when the slot cache was last refreshed, in seconds since 1970 (with fractions); 0 before the first initialisation, and a time long past right after one, until the first refresh.",
}

# What the FFI's conversions do to a function's numbers, where it matters (see HEAD).
FFI_NOTES = {
    "trel_get_current_locale": "the result is a `size_t` cdata: `tonumber()` it before using it as a Lua number.",
    "trel_get_device_model": "the result is a `size_t` cdata: `tonumber()` it before using it as a Lua number.",
    "trel_get_nsuserdefaults_data": "the result is a `size_t` cdata: `tonumber()` it before using it as a Lua number.",
    "gkw_lb_submit_score": "`score` is a 32-bit `int`: a fraction is cut off (`12.9` is reported as 12) and a score outside -2147483648 ... 2147483647 arrives as -2147483648 (x86-64). A game whose scores can pass 2^31 must cap them itself.",
    "qohttps_get_https_response_data": "the length written back is a `size_t` cdata (`n[0]`): `ffi.string(p, n[0])` takes it as it is, Lua arithmetic and table keys need `tonumber(n[0])`.",
}


def c_strings(text):
    """The texts of the adjacent C string literals in `text`, joined."""
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', text)
    return "".join(re.sub(r"\\(.)", r"\1", p) for p in parts)


def checks():
    """The validation layer's checks by function: {function: [(name, problem, advice)]}."""
    with open(os.path.join(TOP, "src", "platform", "validation", "checks.def")) as f:
        text = f.read()
    literal = r'(?:"(?:[^"\\]|\\.)*"\s*)+'
    rows = re.findall(r"^TREL_CHECK\(\s*(\w+),\s*(\w+),\s*(%s),\s*(%s)\)" % (literal, literal),
                      text, re.M)
    if len(rows) != len(re.findall(r"^TREL_CHECK\(", text, re.M)):
        sys.exit("api_doc.py: a TREL_CHECK row of checks.def that this cannot read")
    out = {}
    for name, function, problem, advice in rows:
        out.setdefault(function, []).append((name, c_strings(problem), c_strings(advice)))
    return out


def check_lines(rows):
    return "".join("\n- `%s`: %s; %s." % (name, problem.replace("{}", "…"), advice)
                   for name, problem, advice in rows)


def signature(result, name, args):
    result = result.strip()
    return "%s%s%s(%s)" % (result, "" if result.endswith("*") else " ", name, args.strip())


def make():
    rows = api_list.entries()
    names = [r.name for r in rows]
    missing = [n for n in names if n not in DOCS]
    extra = [n for n in list(DOCS) + list(FFI_NOTES) if n not in names]
    if missing or extra or not rows:
        sys.exit("api_doc.py: no prose for %s; prose for names not in the list: %s"
                 % (missing, extra))
    by_function = checks()
    unknown = [f for f in by_function if f not in names]
    if unknown:
        sys.exit("api_doc.py: checks of functions not in the list: %s" % unknown)
    out = [HEAD]
    family = None
    for e in rows:
        prefix = next(p for p in FAMILIES if e.name.startswith(p))
        if prefix != family:
            family = prefix
            title, intro = FAMILIES[prefix]
            out.append("\n## %s\n\n%s\n" % (title, intro))
        out.append("\n### `%s`\n\n    %s\n\n%s\n" % (e.name, signature(e.result, e.name, e.params),
                                                      DOCS[e.name]))
        if e.name in FFI_NOTES:
            out.append("\nThrough the FFI: %s\n" % FFI_NOTES[e.name])
        if e.neutral != "nothing":
            out.append("\nNeutral answer: `%s`%s.\n" % (
                e.neutral, " (the text copied out)" if e.params == "char *, size_t" else ""))
        if e.name in by_function:
            out.append("\nValidation:\n%s\n" % check_lines(by_function[e.name]))
    out.append("\n(%d functions.)\n" % len(rows))
    return "".join(out)


def main():
    text = make()
    path = os.path.join(TOP, "docs", "api.md")
    if "--check" in sys.argv[1:]:
        with open(path) as f:
            if f.read() != text:
                print("docs/api.md is not what api/api_doc.py makes from api/trel_api.def; "
                      "run api/api_doc.py")
                return 1
        print("docs/api.md: every function of the API list, in its order, with its checks")
        return 0
    with open(path, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
