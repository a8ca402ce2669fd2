#!/bin/sh
# objcopy for CPack's split of the debug information into the -dbgsym package: the debug file
# it keeps has its sections compressed, as Debian's own debug files have (debuggers and
# symbolizers read them so); every other call is objcopy's own.
for arg in "$@"; do
    if [ "$arg" = --only-keep-debug ]; then
        exec objcopy --compress-debug-sections=zlib "$@"
    fi
done
exec objcopy "$@"
