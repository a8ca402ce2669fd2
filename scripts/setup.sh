#!/usr/bin/env bash
# Installs the Debian packages the build needs (skipped when they are all present)
# and configures and builds what running needs into build/ (or $TREL_BUILD_DIR).
# Usage: scripts/setup.sh [extra cmake -D options]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential cmake pkg-config git zip python3 openssl curl clang-format
    # the Debian package (cpack): its shared-library dependencies (dpkg-shlibdeps, and `file`,
    # which cpack uses to find the executables to look at); its check (scripts/check-package.sh)
    # installs it on a Debian system it makes (debootstrap) and looks its debug information up
    # by build id (elfutils' eu-addr2line)
    dpkg-dev file debootstrap elfutils
    # trelctl inspect: the HTTP server (Boost.Beast); its browser tests: Chromium (driven from node)
    libboost-dev chromium
    libluajit-5.1-dev luajit libphysfs-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
    libplist-dev libicu-dev libsqlite3-dev nlohmann-json3-dev locales
    # crash reports: native frames named from the debug information (elfutils' libdw)
    libdw-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # the fuzz target (tests/fuzz/): clang and its runtime libraries (libFuzzer, sanitizers)
    clang-14 libclang-rt-14-dev
)
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests switch the C library's numeric locale to one that writes a decimal comma, as a
# game's script may; generate it when the machine lacks it.
locales="$(locale -a 2>/dev/null || true)"
if ! grep -qix 'de_DE\.utf-\?8' <<<"$locales"; then
    echo "generating the locale de_DE.UTF-8"
    $sudo_cmd localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# The browser tests' driver (tests/browser/): playwright-core from npm, with the system's
# Chromium (no browser download). Installed again when the lock file changes.
if command -v npm >/dev/null 2>&1; then
    lock=tests/browser/package-lock.json
    if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
        [ "$lock" -nt tests/browser/node_modules/.package-lock.json ]; then
        echo "installing the browser tests' node packages"
        (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    fi
fi

build_dir="${TREL_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
# What running needs: trel, trelctl and the demo's bundle. The tests and benchmarks are built by
# the test command (or `cmake --build build`); TREL_SETUP_ALL=1 builds everything here.
if [ "${TREL_SETUP_ALL:-0}" = 1 ]; then
    cmake --build "$build_dir" -j "$(nproc)"
else
    cmake --build "$build_dir" -j "$(nproc)" --target trel trelctl trel_demo_game
fi
