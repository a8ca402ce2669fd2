/*
 * Turns a command line into an environment and an argument vector, then executes trel in place of
 * this process. Options are read up to the first word that is not one; the rest is the game and
 * its arguments. The two folders reach trel through TREL_BUNDLE and TREL_DEVICE, which must be set
 * before execv because the new program inherits the environment as it is then.
 */
#include "tools/trelctl/run_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace trelctl {

namespace fs = std::filesystem;

namespace {

constexpr const char *kRunUsage =
    "usage: trelctl [--device DIR] run [--device DIR] [--bundle DIR] [GAME [ARGS...]]\n"
    "Starts trel (the one beside trelctl) on GAME, a folder with a main.lua, a main.lua or a\n"
    ".love archive, and passes GAME and ARGS to it untouched: the game's arg table gets them as\n"
    "they are. trelctl then becomes trel, so a signal to it reaches the game.\n"
    "  --device DIR   the device folder (TREL_DEVICE); default: $TREL_DEVICE, else the user's\n"
    "  --bundle DIR   the application's resources (TREL_BUNDLE): .storekit catalogue, backend\n"
    "                 configuration, remote-configuration template\n"
    "With GAME and no --bundle, the resources are the folder bundle/ beside the game's main.lua\n"
    "or archive (none when it is not there; never the demo's). With no GAME, trel boots the\n"
    "game of its default bundle (the demo in a build tree). Options stop at GAME or at \"--\".\n";

// Normalizing works on the text alone: in /home/u, "a/../b" becomes /home/u/b without a look at
// the disk, so the path need not exist and symbolic links stay. On an error the path comes back
// unchanged.
fs::path absolute_or_same(const fs::path &p) {
    std::error_code ec;
    fs::path out = fs::absolute(p, ec);
    return ec ? p : out.lexically_normal();
}

} // namespace

// /proc/self/exe names the running binary itself, however trelctl was called.
fs::path trel_beside_me() {
    std::error_code ec;
    fs::path me = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("trel") : me.parent_path() / "trel";
}

// The folder /g/pong and the file /g/pong/main.lua both give /g/pong/bundle; /g/pong.love gives
// /g/bundle. The path is made absolute first, so that a bare "main.lua" has a parent folder.
// Whether the result exists is not checked.
fs::path game_bundle(const fs::path &game) {
    std::error_code ec;
    fs::path path = absolute_or_same(game);
    if (fs::is_directory(path, ec))
        return path / "bundle";
    return path.parent_path() / "bundle";
}

int run_game(fs::path device, bool deviceGiven, const std::vector<std::string> &args) {
    std::optional<fs::path> bundle;
    std::size_t at = 0;
    // Takes the next word whatever it looks like and moves `at` onto it, so the loop's own step
    // then passes it.
    auto value = [&](const char *option) -> std::optional<std::string> {
        if (at + 1 >= args.size()) {
            std::fprintf(stderr, "trelctl run: %s needs a folder\n%s", option, kRunUsage);
            return std::nullopt;
        }
        return args[++at];
    };
    for (; at < args.size(); ++at) {
        const std::string &a = args[at];
        if (a == "--help" || a == "-h") {
            std::fputs(kRunUsage, stdout);
            return 0;
        }
        if (a == "--") {
            ++at;
            break;
        }
        // The last use of an option wins, and a --device here replaces one given before `run`.
        if (a == "--device" || a == "--bundle") {
            std::optional<std::string> v = value(a.c_str());
            if (!v)
                return 2;
            if (a == "--device") {
                device = *v;
                deviceGiven = true;
            } else {
                bundle = fs::path(*v);
            }
            continue;
        }
        // The form --bundle=DIR ends here too, since options match as whole words. A word with a
        // single dash, except -h, passes and is taken as GAME.
        if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "trelctl run: unknown option %s (the game's own options go "
                         "after GAME)\n%s",
                         a.c_str(), kRunUsage);
            return 2;
        }
        break;
    }
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());

    std::error_code ec;
    if (!rest.empty() && !fs::exists(rest[0], ec)) {
        std::fprintf(stderr, "trelctl run: no game at %s\n", rest[0].c_str());
        return 2;
    }
    // An explicit --bundle wins. With neither bundle nor game, TREL_BUNDLE stays as inherited.
    if (!bundle && !rest.empty())
        bundle = game_bundle(rest[0]);
    if (bundle) {
        // The bundle's own game comes before the one named: say so when there is one.
        for (fs::directory_iterator it(*bundle, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".love" && !rest.empty())
                std::fprintf(stderr,
                             "trelctl run: %s holds a game archive (%s), which trel boots "
                             "before %s\n",
                             bundle->c_str(), it->path().filename().c_str(), rest[0].c_str());
        ::setenv("TREL_BUNDLE", absolute_or_same(*bundle).c_str(), 1);
    }
    if (deviceGiven)
        ::setenv("TREL_DEVICE", absolute_or_same(device).c_str(), 1);

    const fs::path trel = trel_beside_me();
    // The pointers lead into argv0 and rest, so neither may change before execv; the null pointer
    // ends the list.
    std::vector<char *> argv;
    std::string argv0 = trel.string();
    argv.push_back(argv0.data());
    for (std::string &a : rest)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(trel.c_str(), argv.data());
    // Reached only when execv has failed, since on success it does not return.
    std::fprintf(stderr, "trelctl run: cannot start %s: %s\n", trel.c_str(), std::strerror(errno));
    return 126;
}

} // namespace trelctl
