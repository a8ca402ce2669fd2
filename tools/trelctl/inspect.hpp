// `trelctl inspect`: the device inspector, a page served on 127.0.0.1 that shows the running
// trel of a device folder live and acts on it through device-control verbs (the page's verbs,
// kPageVerbs, are in page_api.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/trelctl/page_api.hpp"

namespace trelctl {

// Runs `trelctl inspect [--port N]` until SIGINT or SIGTERM; the exit status.
int run_inspect(const std::filesystem::path &device, const std::vector<std::string> &args);

} // namespace trelctl
