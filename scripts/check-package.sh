#!/usr/bin/env bash
# Makes the Debian package from a finished build (default build/), unpacks it into a temporary
# root and runs the installed trel once on a test game outside the tree, with a home of its own:
# the game must run, and its device folder must be under the user's data home.
# Usage: scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
(cd "$build" && cpack -G DEB >/dev/null)
package="$(ls -t "$build"/trel_*.deb | head -n 1)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$package" "$tmp/root"
for f in usr/bin/trel usr/bin/trelctl usr/share/doc/trel/README.md usr/share/doc/trel/api.md; do
    [ -e "$tmp/root/$f" ] || { echo "check-package: $package lacks /$f"; exit 1; }
done
# libcurl is opened at run time, so the package must name it itself.
dpkg-deb -f "$package" Depends | grep -q "libcurl4" || {
    echo "check-package: $package does not depend on libcurl4"
    exit 1
}
mkdir -p "$tmp/home" "$tmp/mygame"
cat >"$tmp/mygame/main.lua" <<'LUA'
local C = require("trel_ffi")
local ffi = require("ffi")
local buf = ffi.new("char[64]")
C.trel_get_device_model(buf, 64)
print("installed trel ran mygame on " .. ffi.string(buf) .. " with " .. tostring(arg[2]))
os.exit(0)
LUA
out="$(cd "$tmp" && env -u TREL_BUNDLE -u TREL_DEVICE -u TREL_FRAMEWORK -u XDG_DATA_HOME \
    HOME="$tmp/home" "$tmp/root/usr/bin/trelctl" run mygame --level 3 2>"$tmp/stderr")" || {
    cat "$tmp/stderr"
    echo "check-package: the installed trel failed"
    exit 1
}
grep -q "installed trel ran mygame on .* with --level" <<<"$out" || {
    echo "check-package: unexpected output: $out"
    exit 1
}
[ -f "$tmp/home/.local/share/trel/device/device.json" ] || {
    echo "check-package: no device folder under the user's data home"
    exit 1
}
"$tmp/root/usr/bin/trelctl" --version
echo "check-package: $(basename "$package") installs and runs a game"
