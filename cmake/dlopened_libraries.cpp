// Not part of trel and never installed: a library that links the libraries trel opens at run
// time (ICU, libcurl, libdw) and takes the address of each function trel looks up in them, so that
// dpkg-shlibdeps, run on it when the package is made, names their Debian packages and the
// least versions that have every one of those functions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unicode/ucurr.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include "platform/backend/libdw_functions.hpp"
#include "platform/device/icu_functions.hpp"
#include "platform/urlloading/curl_functions.hpp"

#define TREL_ADDRESS(name) reinterpret_cast<const void *>(&::name),

extern "C" __attribute__((visibility("default"))) const void *const trel_dlopened_functions[] = {
    TREL_ICU_FUNCTIONS(TREL_ADDRESS) TREL_CURL_FUNCTIONS(TREL_ADDRESS)
        TREL_LIBDW_FUNCTIONS(TREL_ADDRESS)};
