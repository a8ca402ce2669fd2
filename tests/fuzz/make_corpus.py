#!/usr/bin/env python3
"""Writes the seed corpus of trel_fuzz (tests/fuzz/corpus/seed-*) in the input format that
the target reads (fuzz_api.cpp, fuzz_run.hpp): a step's byte picks a function (its place in
api/trel_api.def, counting only the functions the fuzzer calls) or a device event (0xF8 and up), then each argument's bytes.
After a step, one byte answers each system screen that is up (0: its default button); those
bytes come from the far end of the input, last byte first.

usage: tests/fuzz/make_corpus.py    (from anywhere; rewrites the seed-* files)

Seeds name what they exercise; a corpus entry that caught a fault is named after the fault
(not seed-*) and is never rewritten here.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "api"))
sys.dont_write_bytecode = True  # nothing written into the source tree
import api_list  # noqa: E402

# The functions the fuzzer calls: those whose outcome is "returns".
NAMES = [e.name for e in api_list.entries() if e.outcome == "returns"]
INDEX = {name: i for i, name in enumerate(NAMES)}


def b(*values):
    return bytes(values)


# Texts (a const char * argument).
def word(pick=0):  # a word of the parameter's dictionary (for a URL: the local server's paths)
    return b(0, pick)


NULL = b(1)
EMPTY = b(2)


def raw(data):  # these bytes (a NUL ends the text)
    assert len(data) < 128
    return b(3, len(data)) + data


def broken(pick=0, bad=0, at=0):  # a word with a sequence that is not UTF-8 in it
    return b(5, pick, bad, at)


# The lengths a long text takes (fuzz_run.hpp, long_text): a pick below 240 is one of LENGTHS,
# 240 and up one of HUGE.
LENGTHS = [63, 64, 65, 100, 101, 255, 256, 1023, 1024, 4095, 4096, 4097, 16384, 65535, 65536, 65537]
HUGE = [262143, 262144, 1048575, 1048576]


def long_text(length, fill=0, unit=ord("a")):
    """length: one of LENGTHS or HUGE; fill 0 repeats the byte `unit`, 1 a word, 2 a character
    of several bytes, 3 a word and a separator."""
    pick = LENGTHS.index(length) if length in LENGTHS else 240 + HUGE.index(length)
    return b(6, pick, fill, unit)


def words(*picks):  # words joined by the parameter's separator
    return b(7, len(picks) - 1) + bytes(picks)


# Ints.
LATEST = b(0)  # the latest request of this input
OTHER_SERVICE = b(2, 0)  # a request of another service
DELETED = b(3, 0)  # a request this input deleted
STALE = b(4, 0)  # an id deleted by an earlier input
ZERO, MINUS_ONE, INT_MIN, INT_MAX, NOT_ISSUED = b(5), b(6), b(7), b(8), b(9)


def num(value):
    return b(12, value)


def flag(value):
    return b(1 if value else 0)


LENGTH = b(0)  # a size_t * that takes the length
NO_LENGTH = b(7)  # a null size_t *


def buffer(how=0):  # an out-buffer: 0 4096 bytes, 1 none, 2 one byte, 0xF0 a null buffer
    return b(how)


def call(name, *args):
    return b(INDEX[name]) + b"".join(args)


class answer:  # the answer to a screen that comes up: 0 the default, 1.. a button, 0xF0 none
    def __init__(self, how=0):
        self.how = how


def link(pick=0):  # a universal link opened on the device
    return b(0xF8) + word(pick) + b(0)


def pause(ms):
    return b(0xFA, ms)


IDLE = b(0xFB)  # the background queue finished
HTTPS_DONE = b(0xFC)  # every HTTPS transfer ended
FRAMES = b(0xFD)  # a few frames


SEEDS = {
    "host": [
        call("trel_init_ios"),
        call("trel_get_current_locale", buffer(0)),
        call("trel_get_device_model", buffer(2)),
        call("trel_get_device_model", buffer(1)),
        call("trel_get_nsuserdefaults_data", buffer(3), b(10)),
        call("trel_get_nsuserdefaults_data", buffer(0xF0)),
    ],
    "https": [
        call("qohttps_init_service"),
        call("qohttps_create_request_https", word(), word(0), word(0)),
        HTTPS_DONE,
        call("qohttps_get_request_status", LATEST),
        call("qohttps_get_https_response_code", LATEST),
        call("qohttps_get_https_response_headers", LATEST),
        call("qohttps_get_https_response_data", LATEST, LENGTH),
        call("qohttps_delete_https_response", LATEST),
        call("qohttps_get_https_response_data", LATEST, LENGTH),
        call("qohttps_delete_request", LATEST),
        call("qohttps_get_request_status", DELETED),
    ],
    "https-paths": [call("qohttps_init_service")]
    + [call("qohttps_create_request_https", NULL, word(i), word(i % 14)) for i in range(1, 22)]
    + [HTTPS_DONE]
    + [call("qohttps_get_https_response_headers", b(1, i)) for i in range(0, 21, 3)]
    + [call("qohttps_get_https_response_data", b(1, i), LENGTH) for i in range(0, 21, 2)],
    "https-bad-urls": [call("qohttps_init_service")]
    + [call("qohttps_create_request_https", EMPTY, word(i), NULL) for i in range(22, 36)]
    + [call("qohttps_create_request_https", EMPTY, NULL, NULL),
       call("qohttps_create_request_https", EMPTY, long_text(1048576, 0, ord("p")), words(0, 1, 2)),
       HTTPS_DONE, call("qohttps_get_https_response_code", LATEST)],
    "cloud": [
        call("qocloud_initialize"),
        call("qocloud_get_status"),
        call("qocloud_create_request_push_slot", word(0), num(0), word(0), flag(False)),
        call("qocloud_create_request_push_slot", word(3), num(1), word(1), flag(True)),
        call("qocloud_create_request_sync_slots", word(0), word(1)),
        IDLE,
        call("qocloud_get_request_status", LATEST),
        call("qocloud_get_cached_file", word(0)),
        call("qocloud_get_cached_file", broken()),
        call("qocloud_create_request_delete_file", word(0)),
        call("qocloud_get_last_sync"),
        call("qocloud_do_signin"),
        call("qocloud_do_signout"),
        call("qocloud_create_request_push_slot", long_text(1048576, 2, 1), num(2), long_text(1048576), flag(False)),
        IDLE,
        call("qocloud_shutdown"),
        call("qocloud_delete_request", LATEST),
    ],
    "gamecenter": [
        call("gkw_initialize"), FRAMES, answer(0),  # the sign-in screen: sign in
        call("gkw_get_status"),
        call("gkw_ach_unlock", word(0)),
        call("gkw_ach_unlock", word(3)),
        call("gkw_ach_unlock", NULL),
        call("gkw_lb_submit_score", word(0), num(5)),
        call("gkw_lb_submit_score", word(1), MINUS_ONE),
        call("gkw_create_request_ach_sync"),
        pause(5), FRAMES,
        call("gkw_get_request_status", LATEST),
        call("gkw_ach_get_cached"),
        call("gkw_ach_show"), answer(0),
        call("gkw_lb_show_board", word(1)), answer(1),
        call("gkw_ach_reset_all"),
        call("gkw_shutdown"),
    ],
    "store": [
        call("skw_set_service_param", word(3), word(2)),
        call("skw_initialize"),
        call("skw_get_status"),
        call("skw_can_make_payments"),
        call("skw_create_request_sync_products", word(0)),
        FRAMES,
        call("skw_get_cached_products"),
        call("skw_create_request_purchase_product", word(0)), answer(0),  # buy
        FRAMES,
        call("skw_create_request_purchase_product", word(1)), answer(2),  # cancel
        FRAMES,
        call("skw_get_request_status", LATEST),
        call("skw_pop_purchased_skus"),
        call("skw_create_request_restore_purchases"),
        FRAMES,
        call("skw_get_formatted_currency", word(0), word(1)),
        call("skw_get_formatted_currency", word(5), word(4)),
        call("skw_request_review"),
        call("skw_shutdown"),
    ],
    "consent": [
        call("qogump_set_service_param", word(3), word(0)),
        call("qogump_init_service"),
        call("qogump_get_consent_status"),
        call("qogump_create_request_sync_consent_status"),
        FRAMES,
        call("qogump_get_request_status", LATEST),
        call("qogump_create_request_show_consent_form"), answer(0),
        FRAMES,
        call("qogump_get_consent_status"),
        call("qogump_create_request_show_consent_options"), answer(1),
        call("qogump_add_consent_test_device", word(0)),
        call("qogump_add_consent_test_geography", word(1)),
        call("qogump_create_request_sync_consent_status"),
        FRAMES,
        call("qogump_reset_consent_status"),
        call("qogump_delete_request", LATEST),
    ],
    "ads": [
        call("qoadmob_set_service_param", word(0), word(0)),
        call("qoadmob_init_service"), answer(0),  # the tracking prompt: allow
        FRAMES,
        call("qoadmob_cache_video_ad", word(0)),
        FRAMES,
        call("qoadmob_has_video_ad", word(0)),
        call("qoadmob_create_request_show_video_ad", word(0)), answer(0),  # watch
        FRAMES,
        call("qoadmob_get_request_status", LATEST),
        call("qoadmob_set_service_param", word(0), word(1)),
        call("qoadmob_cache_video_ad", word(1)),
        FRAMES,
        call("qoadmob_create_request_show_video_ad", word(1)),
        FRAMES,
        call("qoadmob_delete_request", LATEST),
    ],
    "backend": [
        call("qofb_initialize"),
        call("qofb_set_service_param", word(2), word(2)),
        call("qofb_cr_set_collection", flag(False)),
        call("qofb_a_init_service"),
        call("qofb_a_log_analytics_event", word(0), word(0), word(0)),
        call("qofb_a_log_analytics_event", word(2), NULL, NULL),
        call("qofb_m_init_service"), answer(0),  # the notification prompt: allow
        FRAMES,
        call("qofb_m_get_messaging_token"),
        call("qofb_rc_init_service"),
        call("qofb_rc_create_request_sync_remote_config"),
        IDLE, FRAMES,
        call("qofb_get_request_status", LATEST),
        call("qofb_rc_get_remote_config_keys"),
        call("qofb_rc_get_remote_config_string", word(0)),
        call("qofb_dl_init_service"),
        call("qofb_dl_check_link", word(0)),
        call("qofb_dl_check_link", word(1)),
        call("qofb_dl_get_deep_link"),
        call("qofb_delete_request", LATEST),
    ],
    "deeplink": [
        call("qodeeplink_initialize"),
        call("qodeeplink_get_status"),
        call("qodeeplink_set_url_filter", word(1)),
        link(0),
        call("qodeeplink_get_deep_link"),
        call("qodeeplink_get_deep_link_epoch"),
        call("qodeeplink_set_url_filter", NULL),
        link(1),
        call("qodeeplink_get_deep_link"),
        call("qodeeplink_initialize"),
        call("qodeeplink_shutdown"),
        link(0),
    ],
    "ids": [
        call("skw_create_request_restore_purchases"),
        call("qogump_create_request_sync_consent_status"),
        call("gkw_get_request_status", OTHER_SERVICE),
        call("gkw_delete_request", OTHER_SERVICE),
        call("qohttps_get_request_status", DELETED),
        call("qocloud_get_request_status", STALE),
        call("qofb_get_request_status", INT_MIN),
        call("qoadmob_get_request_status", INT_MAX),
        call("skw_get_request_status", NOT_ISSUED),
        call("qogump_delete_request", ZERO),
        call("qohttps_get_https_response_data", MINUS_ONE, NO_LENGTH),
        call("qohttps_delete_https_response", STALE),
    ],
    "long-texts": [
        call("qofb_dl_check_link", long_text(1048576, 1, 0)),
        call("qocloud_get_cached_file", long_text(65536, 2, 3)),
        call("skw_get_formatted_currency", long_text(16384, 0, ord("9")), broken(0, 2, 3)),
        call("qodeeplink_set_url_filter", long_text(1048575, 2, 2)),
        call("gkw_ach_unlock", long_text(4096, 1, 0)),
        call("qogump_set_service_param", long_text(1048576), long_text(1048576, 2, 0)),
        call("qofb_a_log_analytics_event", long_text(64), long_text(65), long_text(100)),
    ],
}


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name in os.listdir(corpus):
        if name.startswith("seed-"):
            os.remove(os.path.join(corpus, name))
    for name, steps in SEEDS.items():
        # The steps from the front, the answers from the back (the first answer last).
        answers = bytes(s.how for s in steps if isinstance(s, answer))
        data = b"".join(s for s in steps if not isinstance(s, answer)) + answers[::-1]
        with open(os.path.join(corpus, "seed-" + name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
