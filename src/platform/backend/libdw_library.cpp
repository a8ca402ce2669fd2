/*
 * Loads libdw at run time and looks up each function of TREL_LIBDW_FUNCTIONS by its name, giving
 * callers either a full table or an empty one with the reason.
 */
#include "platform/backend/libdw_library.hpp"

#include <dlfcn.h>

namespace trel::platform {

Libdw open_libdw(const char *file) {
    Libdw lib;
    void *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        lib.why = std::string(file) + " could not be loaded (" + (why ? why : "no reason given") +
                  "): native frames are not named; install elfutils' libdw (Debian: libdw1)";
        return lib;
    }
    bool complete = true;
#define TREL_LIBDW_LOOKUP(name)                                                                    \
    lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));                         \
    complete = complete && lib.name;
    TREL_LIBDW_FUNCTIONS(TREL_LIBDW_LOOKUP)
#undef TREL_LIBDW_LOOKUP
    if (!complete) {
        // A fresh value, so that none of the pointers already found reaches a caller.
        Libdw none;
        none.why =
            std::string(file) + " lacks functions this build uses: native frames are not named";
        return none;
    }
    return lib; // never closed: the modules read with it are kept for later reports
}

const Libdw &libdw() {
    // A failed opening is kept as well: later calls return the same reason without trying again.
    static const Libdw lib = open_libdw(TREL_LIBDW_LIBRARY);
    return lib;
}

} // namespace trel::platform
