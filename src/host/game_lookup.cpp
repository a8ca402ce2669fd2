// The game lookup: which game the bundle holds. Apart from the boot sequence so that it can be
// tried on its own (the game-archive fuzz target links this alone).
#include <algorithm>
#include <system_error>
#include <vector>

#include "host/boot.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"

namespace trel::host {

namespace fs = std::filesystem;

fs::path bundle_resource_folder() {
    return platform::bundle_resource_folder();
}

std::string find_game(const fs::path &resources, bool &fused) {
    fused = false;
    std::string result;
    std::error_code ec;
    fs::path folder = fs::absolute(resources, ec);
    if (ec)
        folder = resources;

    std::vector<fs::path> archives;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".love")
            archives.push_back(it->path());
    if (!archives.empty()) {
        const fs::path &first = *std::min_element(
            archives.begin(), archives.end(),
            [](const fs::path &a, const fs::path &b) { return a.filename() < b.filename(); });
        log_plain("found game.love in main bundle %s", first.c_str());
        fused = true;
        result = first.string();
        return result;
    }

    fs::path candidate = folder / "lovegame" / "main.lua";
    if (fs::is_regular_file(candidate, ec)) {
        log_plain("found main.lua in Documents/lovegame");
        result = candidate.string();
    }
    return result;
}

std::string trelGetLoveInResources(bool &fused) {
    fused = false;
    return find_game(bundle_resource_folder(), fused);
}

} // namespace trel::host
