#!/usr/bin/env bash
# Makes the Debian packages from a finished build (default build/) and checks them:
#  1. trel_*.deb holds stripped binaries, and trel-dbgsym holds the debug information of each
#     where a symbolizer looks it up by the binary's build id,
#     /usr/lib/debug/.build-id/<first two hex digits>/<the rest>.debug (tried with elfutils'
#     eu-addr2line, which reads it through libdw, when it is installed);
#  2. the package's Depends names the package of every library the binaries open: each they
#     link, and each they open by name at run time (the library names in their text);
#  3. unpacked into a temporary root, the installed trelctl runs a test game outside the tree,
#     with a home of its own, through the installed trel: the game uses ICU and libcurl, which
#     trel opens when they are first used, and its device folder must be under the user's
#     data home;
#     A game that crashes through the crash log leaves a report whose frames the installed
#     trelctl names (function, file and line) from the debug package, found by build id;
#  4. installed with apt on a Debian system that has nothing but what the package depends on,
#     the same games run there. The system is made once with debootstrap from Debian's packages
#     (of this machine's release and mirror) under BUILD_DIR/package-root/ and copied afresh
#     for each check. This needs root and the mirror; TREL_PACKAGE_CHROOT=0 skips it.
# Usage: scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
fail() {
    echo "check-package: $*" >&2
    exit 1
}

rm -f "$build"/trel_*.deb "$build"/trel-dbgsym_*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
package="$(ls "$build"/trel_*.deb)"
debug_package="$(ls "$build"/trel-dbgsym_*.ddeb)"
tmp="$(mktemp -d)"
chroot_run=""
cleanup() {
    if [ -n "$chroot_run" ]; then
        umount "$chroot_run/proc" 2>/dev/null || true
        rm -rf "$chroot_run"
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
dpkg-deb -x "$package" "$tmp/root"
dpkg-deb -x "$debug_package" "$tmp/debug"
for f in usr/bin/trel usr/bin/trelctl usr/share/doc/trel/README.md usr/share/doc/trel/api.md; do
    [ -e "$tmp/root/$f" ] || fail "$package lacks /$f"
done

# 1. Stripped binaries; the debug information by build id.
for bin in trel trelctl; do
    file="$tmp/root/usr/bin/$bin"
    readelf -S -W "$file" | grep -qE ' \.(debug_info|symtab) ' && fail "/usr/bin/$bin is not stripped"
    id="$(readelf -n "$file" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
    [ -n "$id" ] || fail "/usr/bin/$bin has no build id"
    debug="$tmp/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -f "$debug" ] || fail "$(basename "$debug_package") lacks ${debug#"$tmp/debug"}"
    readelf -S -W "$debug" 2>/dev/null | grep -q ' \.debug_info ' || fail "${debug#"$tmp/debug"} has no .debug_info"
    [ "$(readelf -n "$debug" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')" = "$id" ] ||
        fail "${debug#"$tmp/debug"} is not the debug file of /usr/bin/$bin"
    echo "check-package: /usr/bin/$bin is stripped; its debug information is ${debug#"$tmp/debug"}"
done
if command -v eu-addr2line >/dev/null; then
    # An exported function of trel, symbolized from the stripped binary and the debug file.
    address="$(readelf --dyn-syms -W "$tmp/root/usr/bin/trel" |
        awk '$8 == "trel_get_device_model" { print $2 }')"
    where="$(eu-addr2line --debuginfo-path="$tmp/debug/usr/lib/debug" -e "$tmp/root/usr/bin/trel" \
        -f "0x$address" | tr '\n' ' ')"
    grep -q "trel_get_device_model .*device_queries\.cpp:[0-9]" <<<"$where" ||
        fail "eu-addr2line found no source line for trel_get_device_model: $where"
    echo "check-package: libdw finds it by build id: trel_get_device_model is $where"
fi

# 2. Depends against every library the binaries open.
depends="$(dpkg-deb -f "$package" Depends)"
declare -A named=()
while read -r name; do
    [ -n "$name" ] && named["$name"]=1
done < <(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//')
package_of() { # the Debian package that holds the library of this machine named $1
    local path
    path="$(ldconfig -p | awk -v lib="$1" '$1 == lib && /x86-64|64bit|AArch64/ { print $NF; exit }')"
    [ -n "$path" ] || path="$(ldconfig -p | awk -v lib="$1" '$1 == lib { print $NF; exit }')"
    [ -n "$path" ] || return 1
    for candidate in "$path" "$(realpath "$path")" "/usr$path" "${path#/usr}"; do
        dpkg-query -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
    done
    return 1
}
every_library=""
for bin in trel trelctl; do
    file="$tmp/root/usr/bin/$bin"
    linked="$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    # Library names in its text that it does not link: those it opens itself.
    opened="$(strings -a "$file" | grep -oE 'lib[A-Za-z0-9_+-]+(\.[A-Za-z0-9_+-]+)*\.so(\.[0-9]+)+' |
        sort -u | grep -vxF -f <(printf '%s\n' $linked) || true)"
    every_library="$every_library $linked $opened"
    for lib in $linked $opened; do
        owner="$(package_of "$lib")" || fail "/usr/bin/$bin opens $lib, which this machine lacks"
        [ -n "${named[$owner]:-}" ] ||
            fail "/usr/bin/$bin opens $lib, of the package $owner, which Depends does not name"
    done
    echo "check-package: Depends names the package of each library /usr/bin/$bin opens:" \
        "linked:" $linked "; at run time:" $opened
done

# The game: the device model, a price formatted through ICU, and an HTTPS request through
# libcurl to a closed port, which libcurl's own reason must end.
mkdir -p "$tmp/home" "$tmp/mygame"
cat >"$tmp/mygame/main.lua" <<'LUA'
local C = require("trel_ffi")
local ffi = require("ffi")
local buf = ffi.new("char[64]")
C.trel_get_device_model(buf, 64)
local price = ffi.string(C.skw_get_formatted_currency("4.99", "de_DE@currency=EUR"))
local id = C.qohttps_create_request_https("", "https://127.0.0.1:" .. os.getenv("CLOSED_PORT") .. "/", "")
function love.update()
    local status = C.qohttps_get_request_status(id)
    if status ~= 1 then
        print("installed trel ran mygame on " .. ffi.string(buf) .. " with " .. tostring(arg[2]) ..
              "; price " .. price .. "; request ended " .. status)
        os.exit(0)
    end
end
LUA
closed_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
check_run() { # $1: what ran; $2: its standard output; $3: its standard error
    grep -q "installed trel ran mygame on .* with --level; price 4,99.€; request ended 9201" <<<"$2" ||
        fail "$1: unexpected output: $2 $(cat "$3")"
    if grep "could not be loaded (" "$3"; then fail "$1: a library trel opens did not load"; fi
    grep -q "HTTPS error: .*Couldn't connect to server" "$3" ||
        fail "$1: the request did not end with libcurl's reason: $(cat "$3")"
}

# 3. Unpacked into a temporary root, run from there.
out="$(cd "$tmp" && env -u TREL_BUNDLE -u TREL_DEVICE -u TREL_FRAMEWORK -u XDG_DATA_HOME \
    HOME="$tmp/home" CLOSED_PORT="$closed_port" "$tmp/root/usr/bin/trelctl" run mygame --level 3 \
    2>"$tmp/stderr")" || {
    cat "$tmp/stderr"
    fail "the unpacked trel failed"
}
check_run "the unpacked trel" "$out" "$tmp/stderr"
[ -f "$tmp/home/.local/share/trel/device/device.json" ] ||
    fail "no device folder under the user's data home"

# A crash, read as its developer reads it: the frames named from the debug package (here
# unpacked into the same root, where <prefix>/lib/debug/.build-id/ holds it).
mkdir -p "$tmp/crashgame/bundle"
cp games/bundle/GoogleService-Info.plist "$tmp/crashgame/bundle/"
cat >"$tmp/crashgame/main.lua" <<'LUA'
local C = require("trel_ffi")
C.qofb_initialize()
function love.update() C.qofb_a_log_and_crash("the installed game crashed") end
LUA
dpkg-deb -x "$debug_package" "$tmp/root"
check_crash() { # $1: what ran; $2: trel's standard error; $3: trelctl backend crash's output
    grep -q "^trel: ended by an uncaught exception, QoFBALogAndCrash: the installed game crashed; crash report: " \
        <<<"$2" || fail "$1: no line on standard error for the crash: $2"
    python3 - "$3" <<'PY' || fail "$1: the installed trelctl did not name the crash's frames"
import json, sys
report = json.loads(sys.argv[1])["unsent"][0]
names = [f for f in report["frames"] if f.get("function") == "qofb_a_log_and_crash"
         and (f.get("file") or "").endswith("qofirebase_requests.cpp") and f.get("line")]
lua = [f for f in report["script_traceback"].get("frames", []) if f["line"] > 0]
ok = names and lua and lua[0]["source"] == "main.lua" and lua[0]["line"] == 3
print("check-package: the crash's frame: %s at %s:%s; the script at %s" % (
    names[0]["function"], names[0]["file"], names[0]["line"],
    "%s:%d" % (lua[0]["source"], lua[0]["line"])) if ok else json.dumps(report)[:3000])
sys.exit(0 if ok else 1)
PY
}
crash_err="$(cd "$tmp" && env -u TREL_BUNDLE -u TREL_DEVICE -u TREL_FRAMEWORK -u XDG_DATA_HOME \
    HOME="$tmp/home" "$tmp/root/usr/bin/trelctl" --device "$tmp/crashdevice" run crashgame 2>&1 >/dev/null)" &&
    fail "the crash game did not crash"
check_crash "the unpacked trel" "$crash_err" \
    "$("$tmp/root/usr/bin/trelctl" --device "$tmp/crashdevice" backend crash)"
"$tmp/root/usr/bin/trelctl" --version
echo "check-package: unpacked, $(basename "$package") runs a game"

# 4. Installed on a system with nothing but the package's Depends.
if [ "${TREL_PACKAGE_CHROOT:-1}" = 0 ]; then
    echo "check-package: TREL_PACKAGE_CHROOT=0: not installed on a system of its own"
    exit 0
fi
[ "$(id -u)" = 0 ] || fail "installing on a system of its own needs root (TREL_PACKAGE_CHROOT=0 skips it)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (TREL_PACKAGE_CHROOT=0 skips it)"
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$suite" ] || fail "this machine names no Debian release (VERSION_CODENAME)"
# This machine's mirror for its release, from its apt sources; else debootstrap's own.
mirror="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)"
mirror="$(printf '%s\n' "$mirror" |
    awk -v s="$suite" '$1 == "deb" && $0 ~ (" " s " ") { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }')"
if [ -z "$mirror" ]; then
    mirror="$(awk -v s="$suite" 'BEGIN { RS = "" } $0 ~ ("Suites:[^\n]*" s "( |\n|$)") {
        if (match($0, /URIs: *[^ \n]+/)) { u = substr($0, RSTART, RLENGTH); sub(/URIs: */, "", u); print u; exit } }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
fi
cache="$build/package-root"
base="$cache/$suite"
if [ ! -f "$base/.trel-made" ]; then
    echo "check-package: making a $suite system in $base (once)"
    rm -rf "$base"
    mkdir -p "$cache"
    made=$SECONDS
    debootstrap --variant=minbase "$suite" "$base" ${mirror:+"$mirror"} >"$cache/debootstrap.log" 2>&1 || {
        tail -n 20 "$cache/debootstrap.log"
        fail "debootstrap failed (TREL_PACKAGE_CHROOT=0 skips this check)"
    }
    touch "$base/.trel-made"
    echo "check-package: made in $((SECONDS - made)) s"
fi
chroot_run="$cache/run"
rm -rf "$chroot_run"
cp -a "$base" "$chroot_run"
cp /etc/resolv.conf "$chroot_run/etc/resolv.conf"
mount -t proc proc "$chroot_run/proc"
in_root() { chroot "$chroot_run" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
# Of what the binaries link or open, the system has the C and C++ runtimes only, before the
# package brings the rest.
for lib in $(tr ' ' '\n' <<<"$every_library" | sort -u); do
    case "$lib" in
    libc.so.* | libm.so.* | ld-linux*.so.* | libgcc_s.so.* | libstdc++.so.*) continue ;;
    esac
    if in_root /sbin/ldconfig -p | grep -q "^[[:space:]]*$lib "; then
        fail "the $suite system already has $lib"
    fi
done
cp "$package" "$debug_package" "$chroot_run/tmp/"
in_root apt-get update -qq >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get update failed"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "/tmp/$(basename "$package")" >"$tmp/apt.log" 2>&1 || {
    cat "$tmp/apt.log"
    fail "the package does not install on $suite with its Depends"
}
in_root dpkg -i "/tmp/$(basename "$debug_package")" >"$tmp/apt.log" 2>&1 || {
    cat "$tmp/apt.log"
    fail "the debug package does not install"
}
for bin in trel trelctl; do
    id="$(readelf -n "$chroot_run/usr/bin/$bin" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
    [ -f "$chroot_run/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
        fail "installed, /usr/bin/$bin's debug file is not at its build id"
done
mkdir -p "$chroot_run/home/player"
cp -r "$tmp/mygame" "$tmp/crashgame" "$chroot_run/home/player/"
out="$(chroot "$chroot_run" env -i PATH=/usr/bin:/bin HOME=/home/player CLOSED_PORT="$closed_port" \
    sh -c 'cd /home/player && trelctl run mygame --level 3' 2>"$tmp/stderr")" || {
    cat "$tmp/stderr"
    fail "the installed trel failed on $suite"
}
check_run "installed on $suite" "$out" "$tmp/stderr"
crash_err="$(chroot "$chroot_run" env -i PATH=/usr/bin:/bin HOME=/home/player \
    sh -c 'cd /home/player && trelctl --device crashdevice run crashgame' 2>&1 >/dev/null)" &&
    fail "installed on $suite, the crash game did not crash"
check_crash "installed on $suite" "$crash_err" "$(chroot "$chroot_run" env -i PATH=/usr/bin:/bin \
    HOME=/home/player sh -c 'cd /home/player && trelctl --device crashdevice backend crash')"
# What apt fetched is kept for the next check.
mkdir -p "$base/var/cache/apt/archives"
mv "$chroot_run"/var/cache/apt/archives/*.deb "$base/var/cache/apt/archives/" 2>/dev/null || true
echo "check-package: installed with apt on a $suite system of its Depends only," \
    "$(basename "$package") runs a game"
