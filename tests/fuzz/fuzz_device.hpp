// The fuzz target's sandbox device: a fresh temporary folder with a device folder
// (TREL_DEVICE) and a bundle's resource folder (TREL_BUNDLE), the local TLS server that the
// HTTPS calls reach, and a proxy that every transfer goes through and that lets tunnels to
// that server only, so that no call leaves it whatever URL it names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trel::fuzz {

struct Sandbox {
    std::filesystem::path root;   // removed at exit
    std::filesystem::path device; // TREL_DEVICE
    std::filesystem::path bundle; // TREL_BUNDLE
    std::string server;           // "https://127.0.0.1:PORT", the local TLS server
};

// Made on the first call, before any service reads the device: the folders, the profile, the
// servers and the environment (TREL_DEVICE, TREL_BUNDLE, XDG_DATA_HOME and the proxy
// variables, with no exemption). Throws when something cannot be set up.
const Sandbox &sandbox();

// The paths the local server understands (the rest it echoes), for the input's dictionary.
extern const std::string_view kServerPaths[];
extern const std::size_t kServerPathCount;

} // namespace trel::fuzz
