// ICU, loaded when it is first used. Its libraries carry some 13,000 relocations that the
// loader would otherwise resolve at every start, before the game's first frame, for the few
// locale and currency calls a game makes later (the locale queries, the store's prices). The
// C functions the platform calls are defined here under ICU's own (version-renamed) names and
// forward to the library, opened on the first call.
#include <unicode/ucurr.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <string>

#include <dlfcn.h>

#include "platform/device/icu_functions.hpp"

namespace {

struct Library {
#define TREL_ICU_FIELD(name) decltype(&::name) name = nullptr;
    TREL_ICU_FUNCTIONS(TREL_ICU_FIELD)
#undef TREL_ICU_FIELD
};

Library open_library() {
    const std::string file = TREL_ICU_LIBRARY;
    Library lib;
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        std::fprintf(stderr,
                     "trel: %s could not be loaded (%s): locales and prices fall back to "
                     "defaults\n",
                     file.c_str(), why ? why : "no reason given");
        return lib;
    }
    bool complete = true;
#define TREL_ICU_LOOKUP(name)                                                                      \
    lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, TREL_ICU_SYMBOL(name)));         \
    complete = complete && lib.name;
    TREL_ICU_FUNCTIONS(TREL_ICU_LOOKUP)
#undef TREL_ICU_LOOKUP
    if (!complete) {
        std::fprintf(stderr, "trel: %s lacks functions this build uses\n", file.c_str());
        return Library{};
    }
    return lib; // never closed: ICU's caches live as long as the process
}

const Library &library() {
    static const Library lib = open_library();
    return lib;
}

// What a call gives when ICU could not be loaded: the error, and no result.
template <typename Result> Result unavailable(UErrorCode *status, Result none) {
    if (status && U_SUCCESS(*status))
        *status = U_MISSING_RESOURCE_ERROR;
    return none;
}

} // namespace

extern "C" {

const char *uloc_getDefault(void) {
    auto f = library().uloc_getDefault;
    return f ? f() : "en_US_POSIX";
}

int32_t uloc_getBaseName(const char *localeID, char *name, int32_t capacity, UErrorCode *err) {
    auto f = library().uloc_getBaseName;
    return f ? f(localeID, name, capacity, err) : unavailable<int32_t>(err, 0);
}

int32_t uloc_getLanguage(const char *localeID, char *language, int32_t capacity, UErrorCode *err) {
    auto f = library().uloc_getLanguage;
    return f ? f(localeID, language, capacity, err) : unavailable<int32_t>(err, 0);
}

const char *uloc_getISO3Language(const char *localeID) {
    auto f = library().uloc_getISO3Language;
    return f ? f(localeID) : "";
}

const char *const *uloc_getISOCountries(void) {
    static const char *const none[] = {nullptr};
    auto f = library().uloc_getISOCountries;
    return f ? f() : none;
}

const char *uloc_getISO3Country(const char *localeID) {
    auto f = library().uloc_getISO3Country;
    return f ? f(localeID) : "";
}

char *u_strToUTF8(char *dest, int32_t destCapacity, int32_t *pDestLength, const UChar *src,
                  int32_t srcLength, UErrorCode *pErrorCode) {
    auto f = library().u_strToUTF8;
    return f ? f(dest, destCapacity, pDestLength, src, srcLength, pErrorCode)
             : unavailable<char *>(pErrorCode, nullptr);
}

int32_t ucurr_forLocale(const char *locale, UChar *buff, int32_t capacity, UErrorCode *ec) {
    auto f = library().ucurr_forLocale;
    return f ? f(locale, buff, capacity, ec) : unavailable<int32_t>(ec, 0);
}

UNumberFormat *unum_open(UNumberFormatStyle style, const UChar *pattern, int32_t patternLength,
                         const char *locale, UParseError *parseErr, UErrorCode *status) {
    auto f = library().unum_open;
    return f ? f(style, pattern, patternLength, locale, parseErr, status)
             : unavailable<UNumberFormat *>(status, nullptr);
}

void unum_close(UNumberFormat *fmt) {
    if (auto f = library().unum_close)
        f(fmt);
}

int32_t unum_formatDouble(const UNumberFormat *fmt, double number, UChar *result,
                          int32_t resultLength, UFieldPosition *pos, UErrorCode *status) {
    auto f = library().unum_formatDouble;
    return f ? f(fmt, number, result, resultLength, pos, status) : unavailable<int32_t>(status, 0);
}

int32_t unum_formatDecimal(const UNumberFormat *fmt, const char *number, int32_t length,
                           UChar *result, int32_t resultLength, UFieldPosition *pos,
                           UErrorCode *status) {
    auto f = library().unum_formatDecimal;
    return f ? f(fmt, number, length, result, resultLength, pos, status)
             : unavailable<int32_t>(status, 0);
}

} // extern "C"
