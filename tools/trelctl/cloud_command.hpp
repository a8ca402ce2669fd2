// trelctl cloud ...: another device's writes to the cloud account of a device folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Runs `trelctl cloud ARGS...` for the device folder; returns the exit status.
int run_cloud_command(const std::filesystem::path &device, const std::vector<std::string> &args);
