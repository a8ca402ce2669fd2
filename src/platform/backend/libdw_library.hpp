// elfutils' libdw, opened when a crash report's frames are first named rather than linked: the
// library and the five it brings (libelf, libz, liblzma, libbz2, ...) would otherwise be mapped
// and relocated at every start of trel and trelctl, for reports that are read seldom.
#pragma once

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <string>

#include "platform/backend/libdw_functions.hpp"

namespace trel::platform {

// The functions of one opened libdw; all null, with `why` saying so, when it could not be
// opened or lacks one of them.
struct Libdw {
#define TREL_LIBDW_FIELD(name) decltype(&::name) name = nullptr;
    TREL_LIBDW_FUNCTIONS(TREL_LIBDW_FIELD)
#undef TREL_LIBDW_FIELD
    std::string why; // empty when every function is there

    bool usable() const {
        return why.empty();
    }
};

// The process's libdw (TREL_LIBDW_LIBRARY), opened on the first call; safe from any thread.
const Libdw &libdw();

// Opens `file` as libdw (dlopen's search for a bare name). Never closed.
Libdw open_libdw(const char *file);

} // namespace trel::platform
