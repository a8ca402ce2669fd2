// The exported C interface, declared from the one list in trel_api.def.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#define TREL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define TREL_NOEXCEPT noexcept
extern "C" {
#else
#define TREL_NOEXCEPT
#endif

#define TREL_API(R, name, P, outcome, neutral, kinds) TREL_EXPORT R name P TREL_NOEXCEPT;
#include "api/trel_api.def"
#undef TREL_API

#ifdef __cplusplus
}
#endif
