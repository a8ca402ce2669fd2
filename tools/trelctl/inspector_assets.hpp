// The inspector page's files, built into trelctl (embed_assets.cmake makes the table).
#pragma once

#include <cstddef>

namespace trelctl {

struct Asset {
    const char *path; // "/index.html", "/panels/log.js"
    const char *type; // the Content-Type
    const unsigned char *data;
    std::size_t size;
};
extern const Asset kAssets[];
extern const std::size_t kAssetCount;

} // namespace trelctl
