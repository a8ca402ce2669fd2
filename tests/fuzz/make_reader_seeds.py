#!/usr/bin/env python3
"""Writes the seeds of the readers' fuzz targets into OUT/<target>/, from the files the project
ships or makes: the pieces' profile.json files and the default profile they make together, the
store catalogue, the backend's template and property list, the demo game packed as the build
packs it, and inputs in the shape each reader is given (push payloads, control requests,
analytics lines, cloud rows, links, game archives). Run by tests/fuzz/run_readers.sh; nothing
is written into the tree."""
import glob
import io
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

top = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
    sys.exit("usage: make_reader_seeds.py OUT (a folder; each target's seeds go into OUT/<target>/)")
out = sys.argv[1]


def put(target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def read(path):
    with open(os.path.join(top, path), "rb") as f:
        return f.read()


# The device profile: each piece's keys, and all of them together as a new device gets them.
merged = {}
for path in sorted(glob.glob(os.path.join(top, "src/platform/*/profile.json"))):
    piece = os.path.basename(os.path.dirname(path))
    with open(path, "rb") as f:
        data = f.read()
    put("profile", "piece-" + piece, data)
    for key, value in json.loads(data).items():
        merged.setdefault(key, value)
put("profile", "default", json.dumps(merged, indent=4))
put("profile", "wrong-types", json.dumps({k: [1, None, "x"] for k in merged}))

put("storekit", "Products", read("games/Products.storekit"))

template = read("games/bundle/remote_config_template.json")
put("remote_config", "template", template)
for i, cond in enumerate(json.loads(template).get("conditions", [])):
    put("remote_config", "condition-%d" % i, "C" + cond["expression"] + "\0de_DE\0" + "1.0")
for i, expr in enumerate([
        "device.country in ['DE', 'AT'] && app.version.>=(['1.2'])",
        "device.os == 'ios' && true", "app.version.<(['2.0.1'])", "false"]):
    put("remote_config", "condition-x%d" % i, "C" + expr + "\0en_US\0" + "1.10")

# The input kind that found an in-app-default mark that is no boolean ending the process (the
# library's typed read of the member threw).
put("remote_config", "in-app-default-not-boolean", json.dumps({"parameters": {
    "a": {"defaultValue": {"useInAppDefault": 0.53}},
    "b": {"defaultValue": {"value": "x"}, "conditionalValues": {"c": {"useInAppDefault": "yes"}}}},
    "conditions": [{"name": "c", "expression": "true"}]}))

put("push", "alert", json.dumps({"aps": {"alert": {"title": "Hello", "body": "from trelctl"},
                                         "sound": "default"}, "x": 1}))
put("push", "no-aps", '{"x": 1}')
put("push", "big", json.dumps({"aps": {}, "pad": "x" * 5000}))

for i, request in enumerate([{"verb": "help"}, {"verb": "help", "args": ["tap"]},
                             {"verb": "tap", "args": ["consent-form", "accept"]},
                             {"verb": "openurl", "args": ["https://example.com/a?b=c"]},
                             {"verb": "screens"}, {"verb": "fail", "args": ["x"]},
                             {"verb": "nope", "args": [1]}]):
    put("control", "request-%d" % i, json.dumps(request) + "\n")

plist = read("games/bundle/GoogleService-Info.plist")
put("user_defaults", "GoogleService-Info", plist)
sample = {"highscore": 1234, "name": "Ana", "ratio": 0.25, "on": True,
          "list": [1, "two", b"\x00\x01"], "nested": {"a": {"b": []}}}
put("user_defaults", "xml", plistlib.dumps(sample, fmt=plistlib.FMT_XML))
put("user_defaults", "binary", plistlib.dumps(sample, fmt=plistlib.FMT_BINARY))
# The lists that found a string with a NUL byte aborting libplist, and its copy read past its end.
put("user_defaults", "nul-in-string", read("tests/unit/plist/nul_in_string.plist"))
put("user_defaults", "nul-in-utf16-string", read("tests/unit/plist/nul_in_utf16_string.plist"))

# Nesting at the readers' limit (256 levels) and one past it, for every reader of JSON and of
# property lists; and a binary list that names one object from many places.
limit = 256


def deep_json(depth):
    return "[" * depth + "]" * depth


def deep_xml_plist(depth):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">' +
            "<array>" * depth + "</array>" * depth + "</plist>\n").encode()


def cloud_row(key, kind, value):
    """One row of the cloud rows' target: KEY NUL KIND VALUE NUL, with each NUL and 0x10 inside
    the key and the kind and value escaped (0x10 then the byte plus one)."""
    def escaped(b):
        return b.replace(b"\x10", b"\x10\x11").replace(b"\x00", b"\x10\x01")
    return escaped(key) + b"\0" + escaped(bytes([kind]) + value) + b"\0"


def binary_plist(objects):
    """Objects as (marker, [references]), the first the top, with references and offsets as
    short as they can be (a list at the nesting limit then fits the cloud rows' 2 KiB)."""
    def size_for(n):
        return 1 if n < 1 << 8 else 2 if n < 1 << 16 else 4
    ref_size = size_for(len(objects) - 1)
    body = b"bplist00"
    offsets = []
    for marker, refs in objects:
        offsets.append(len(body))
        if marker >> 4 == 0xA:
            body += bytes([0xA0 | len(refs)])
        else:
            body += bytes([marker])
        for r in refs:
            body += r.to_bytes(ref_size, "big")
    table = len(body)
    offset_size = size_for(table)
    for at in offsets:
        body += at.to_bytes(offset_size, "big")
    return (body + bytes(6) + bytes([offset_size, ref_size]) + len(objects).to_bytes(8, "big") +
            bytes(8) + table.to_bytes(8, "big"))


def deep_binary_plist(depth):
    return binary_plist([(0xA0, [i + 1] if i + 1 < depth else []) for i in range(depth)])


def shared_binary_plist(levels):
    return binary_plist([(0xA0, [i + 1, i + 1]) for i in range(levels)] + [(0x09, [])])


for depth, name in ((limit, "at-limit"), (limit + 1, "past-limit")):
    inner = deep_json(depth - 2)  # inside the profile's object and its "screens"
    put("profile", "nested-" + name, '{"screens": {"x": ' + inner + "}}")
    put("storekit", "nested-" + name, '{"products": ' + deep_json(depth - 1) + "}")
    put("remote_config", "nested-" + name, '{"parameters": {"p": {"defaultValue": {"value": ' +
        deep_json(depth - 4) + "}}}}")
    put("push", "nested-" + name, '{"aps": {}, "x": ' + deep_json(depth - 1) + "}")
    put("control", "nested-" + name, '{"verb": "echo", "args": ' + deep_json(depth - 1) + "}\n")
    put("analytics", "nested-" + name, '{"name": "x", "parameters": ' + deep_json(depth - 1) + "}")
    put("user_defaults", "nested-xml-" + name, deep_xml_plist(depth))
    put("user_defaults", "nested-binary-" + name, deep_binary_plist(depth))
    # (An XML list this deep is longer than the cloud rows' inputs; the defaults have those.)
    put("cloud_rows", "nested-" + name, cloud_row(b"deep", 1, deep_binary_plist(depth)))
put("user_defaults", "shared-objects", shared_binary_plist(40))
put("cloud_rows", "shared-objects", cloud_row(b"shared", 1, shared_binary_plist(40)))

rows = b""
rows += cloud_row(b"name", 0, b"Ana")
rows += cloud_row(b"score", 1, plistlib.dumps(42, fmt=plistlib.FMT_BINARY))
rows += cloud_row(b"list", 1, plistlib.dumps([1, "a"], fmt=plistlib.FMT_BINARY))
rows += cloud_row(b"Bblob", 7, b"\xff\xfe\x00\x10")
put("cloud_rows", "rows", rows)


put("dynamic_links", "long",
    "https://game.page.link/?link=https%3A%2F%2Fexample.com%2Flevel%3Fid%3D7&apn=x\0")
put("dynamic_links", "scheme",
    "com.example.game://google/link/?deep_link_id=https%3A%2F%2Fexample.com%2Fgift&x=1\0")
put("dynamic_links", "short",
    "https://game.page.link/abc\0https://game.page.link/abc\0https://example.com/short?x=1\0")

lines = [json.dumps({"time": "2026-01-02T03:04:05.678Z", "name": "level_up",
                     "parameters": {"level": 3, "character": "ana"}}),
         json.dumps({"time": "2026-01-02T03:04:06.000Z", "name": "purchase",
                     "parameters": {}}),
         '{"time": "2026-01-02T03:04:07.0', "[1, 2]", ""]
put("analytics", "lines", "\n".join(lines))


# The game archive: the demo packed as the build packs it, small zips with hostile names, a
# lying size, and files that are no zip.
def pack_demo():
    stage = tempfile.mkdtemp()
    try:
        shutil.copytree(os.path.join(top, "games", "demo"), os.path.join(stage, "demo"))
        files = sorted(os.path.relpath(os.path.join(d, f), os.path.join(stage, "demo"))
                       for d, _, fs in os.walk(os.path.join(stage, "demo")) for f in fs)
        archive = os.path.join(stage, "demo.love")
        subprocess.run(["cmake", "-E", "tar", "cf", archive, "--format=zip", "--"] + files,
                       cwd=os.path.join(stage, "demo"), check=True)
        with open(archive, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(stage)


def small_zip(entries, compression=zipfile.ZIP_STORED):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", compression) as z:
        for name, text in entries:
            z.writestr(zipfile.ZipInfo(name), text)
    return data.getvalue()


put("game_archive", "demo", pack_demo())
put("game_archive", "minimal", small_zip([("conf.lua", "function love.conf(t) t.identity"
                                           " = 'x' end\n"), ("main.lua", "print(1)\n")]))
put("game_archive", "deflated", small_zip([("main.lua", "print(1)\n" * 50), ("dir/", ""),
                                            ("dir/a.lua", "return 1\n")], zipfile.ZIP_DEFLATED))
put("game_archive", "hostile-names",
    small_zip([("../x", "a"), ("/abs", "b"), ("a/../../b", "c"), ("..", "d"), ("./main.lua", "e"),
               ("a//b", "f"), ("a\\..\\c", "g"), ("C:/w", "h"), ("main.lua", "print(2)\n")]))
# A "." or ".." that ends a path names the archive's own entry (an entry "a/./b" lists "." under
# "a"); found by the fuzzer in the packed demo.
put("game_archive", "dot-elements",
    small_zip([("services/./consent.lua", "return 1\n"), ("x/../y.lua", "y"),
               ("main.lua", "print(5)\n")]))
lying = bytearray(small_zip([("main.lua", "print(3)\n")]))
for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):  # the uncompressed size fields
    i = lying.find(sig)
    lying[i + at:i + at + 4] = b"\xff\xff\xff\xff"
put("game_archive", "huge-size", bytes(lying))
# The input that found a read reserving the size an entry claims, before reading its bytes.
put("game_archive", "lying-size", read("tests/unit/framework/lying_size.love"))
# The input that found PhysicsFS's HOG reader going round forever (only zips are mounted now).
put("game_archive", "wrapping-hog", read("tests/unit/framework/wrapping_hog.love"))
# The input that found PhysicsFS reserving 4 GiB for a symbolic link's listed size while it
# listed the link's folder (PhysicsFS's memory is bounded now).
put("game_archive", "symlink-size", read("tests/unit/framework/symlink_size.love"))
put("game_archive", "not-a-zip", "print('a .love that is a Lua file')\n")
put("game_archive", "empty", b"")
put("game_archive", "cut", small_zip([("main.lua", "print(4)\n")])[:40])


# The inspector page's API: a byte for how the stand-in trel behaves ('0' answers, '1' is not
# running, '2' refuses, '3' answers oddly), then the request as text. The requests are the
# page's own (api.js and the panels' verbs) and those the browser tests send.
page_token = "5f0c3a9e1d7b46a2c8e0f1b3d5a7c9e2b4d6f8a0c2e4f6a8b0d2f4a6c8e0a2c4"
page_host = "Host: 127.0.0.1:8123\n"
page_auth = "Authorization: Bearer " + page_token + "\n"
page_old_cookie = "Cookie: trel_inspector_8123=" + page_token + "\n"
page_origin = "Origin: http://127.0.0.1:8123\n"


def page_post(body, headers=page_host + page_auth + page_origin,
              content_type="application/json"):
    return ("POST /api/verb HTTP/1.1\n" + headers + "Content-Type: " + content_type + "\n" +
            "Content-Length: %d\n\n" % len(body.encode()) + body)


page_requests = {
    "open": "GET /?token=" + page_token + " HTTP/1.1\n" + page_host + "\n",
    "old-cookie": "GET /api/state HTTP/1.1\n" + page_host + page_old_cookie + "\n",
    "old-cookie-change": page_post('{"verb":"openurl","args":["https://x.example/"]}',
                                   page_host + page_old_cookie + page_origin),
    "token-in-url": "GET /api/state?token=" + page_token + " HTTP/1.1\n" + page_host + "\n",
    "state": "GET /api/state HTTP/1.1\n" + page_host + page_auth + "\n",
    "verbs": "GET /api/verbs HTTP/1.1\nHost: localhost:8123\n" + page_auth + "\n",
    "events": "GET /api/events HTTP/1.1\n" + page_host + page_auth +
              "Accept: text/event-stream\n\n",
    "asset": "HEAD /api.js HTTP/1.1\n" + page_host + page_auth + "\n",
    "no-token": "GET / HTTP/1.1\n" + page_host + "\n",
    "wrong-token": "GET /api/state HTTP/1.1\n" + page_host +
                   "Authorization: Bearer " + "1" * 64 + "\n\n",
    "rebinding": "GET /?token=" + page_token + " HTTP/1.1\nHost: evil.example:8123\n\n",
    "other-origin": page_post('{"verb":"screens"}', page_host + page_auth +
                              "Origin: http://evil.example\n"),
    "no-origin": page_post('{"verb":"screens"}', page_host + page_auth),
    "text-plain": page_post('{"verb":"screens"}', content_type="text/plain"),
    "chunked": "POST /api/verb HTTP/1.1\n" + page_host + page_auth + page_origin +
               "Content-Type: application/json\nTransfer-Encoding: chunked\n\n" +
               '12\n{"verb":"screens"}\n0\n\n',
    "unknown-verb": page_post('{"verb":"rm-rf","args":[]}'),
    "not-the-pages": page_post('{"verb":"test-screen","args":[]}'),
    "malformed": page_post('{"verb": tap'),
    "args-not-texts": page_post('{"verb":"openurl","args":[{"x":1}]}'),
    "unknown-page": "GET /etc/passwd HTTP/1.1\n" + page_host + page_auth + "\n",
    "nested-at-limit": page_post('{"verb":"openurl","args":' + "[" * 255 + "]" * 255 + "}"),
    "nested-past-limit": page_post('{"verb":"openurl","args":' + "[" * 256 + "]" * 256 + "}"),
    "put": "PUT /api/verb HTTP/1.1\n" + page_host + page_auth + page_origin +
           "Content-Type: application/json\nContent-Length: 2\n\n{}",
}
page_verbs = [("device", []), ("screens", []), ("tap", ["consent-form", "consent"]),
              ("tap", ["consent-form", "buy"]), ("openurl", ["https://example.com/level/7"]),
              ("store", ["state"]), ("store", ["approve", "com.example.gems"]),
              ("gamecenter", ["signin", "Ana", "G:1"]), ("gamecenter", ["fail", "load", "on"]),
              ("ads", ["fill", "no_fill"]), ("ads", ["reset-tracking"]), ("consent", ["reset"]),
              ("push", ["--tap", '{"aps":{"alert":"hi"}}']), ("backend", ["remote-config"]),
              ("backend", ["resolve", "https://game.page.link/abc"]),
              ("cloudstore", ["show", "slot1"]),
              ("cloudstore", ["write", "other-device", "slot1", "text"]),
              ("cloudstore", ["refuse"])]
for i, (verb, args) in enumerate(page_verbs):
    page_requests["verb-%d-%s" % (i, verb)] = page_post(json.dumps({"verb": verb, "args": args}))
for name, request in page_requests.items():
    for mode in "01":
        put("page_api", "%s-%s" % (name, mode), mode + request)
for mode in "23":
    put("page_api", "state-" + mode, mode + page_requests["state"])
    put("page_api", "tap-" + mode, mode + page_requests["verb-2-tap"])
