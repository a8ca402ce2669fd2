// `trelctl inspect`: the device inspector, a page served on 127.0.0.1 that shows the running
// trel of a device folder live and acts on it through device-control verbs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trelctl {

// One verb the page may have trelctl send to trel, and the page action it serves (the README's
// table "page action → verb" lists the same).
struct PageVerb {
    const char *verb;
    const char *action;
    bool changes; // the device's state: sent only for a POST from the page's own origin
};
extern const PageVerb kPageVerbs[];
extern const std::size_t kPageVerbCount;

// Runs `trelctl inspect [--port N]` until SIGINT or SIGTERM; the exit status.
int run_inspect(const std::filesystem::path &device, const std::vector<std::string> &args);

} // namespace trelctl
