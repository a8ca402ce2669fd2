// The ICU library trel opens when it is first used, and the functions it looks up in it
// (icu_library.cpp). The package's dependency on ICU is made from the same list
// (cmake/packaging.cmake), so a function added here is one the package's ICU must have.
#pragma once

#include <unicode/uversion.h>

#define TREL_ICU_STRING(name) #name
#define TREL_ICU_SYMBOL(name) TREL_ICU_STRING(name) // the name after ICU's renaming

// The formatting library; the common one (locales, currencies) and the data come with it.
#define TREL_ICU_LIBRARY "libicui18n.so." TREL_ICU_SYMBOL(U_ICU_VERSION_MAJOR_NUM)

// clang-format off
#define TREL_ICU_FUNCTIONS(X) \
    X(uloc_getDefault) \
    X(uloc_getBaseName) \
    X(uloc_getLanguage) \
    X(uloc_getISO3Language) \
    X(uloc_getISO3Country) \
    X(uloc_getISOCountries) \
    X(ucurr_forLocale) \
    X(u_strToUTF8) \
    X(unum_open) \
    X(unum_close) \
    X(unum_formatDouble) \
    X(unum_formatDecimal)
// clang-format on
