// trelctl: device control of a running trel, from the command line.
//
//   trelctl [--device DIR] VERB ARGS...     one request; prints the reply
//   trelctl [--device DIR] --help           the verbs (the running trel's, or the base ones)
//   trelctl [--device DIR] VERB --help      one verb
//   trelctl [--device DIR] watch [--kind K]... [--from-start | --since SEQ]
//                                           the device's events, a JSON object a line
//   trelctl [--device DIR] wait [--since SEQ] [--timeout S] KIND[.EVENT] [FIELD=VALUE]...
//                                           until an event of the run matches
//
// Exit status: 0 done, 1 the verb failed, 2 usage, 3 no trel runs for the device folder.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/versions.hpp"
#include "platform/control/client.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/device/device.hpp"
#include "platform/device/device_folder.hpp"
#include "platform/device/device_snapshot.hpp"
#include "platform/device/folder_trust.hpp"
#include "platform/device/profile_checks.hpp"
#include "tools/trelctl/cloud_command.hpp"
#include "tools/trelctl/event_commands.hpp"
#include "tools/trelctl/exec_command.hpp"
#include "tools/trelctl/folder_verbs.hpp"
#include "tools/trelctl/inspect.hpp"
#include "tools/trelctl/run_command.hpp"
#include "tools/trelctl/settle_command.hpp"

namespace {

namespace control = trel::platform::control;

constexpr const char *kUsage =
    "usage: trelctl [--device DIR] VERB ARGS...\n"
    "       trelctl [--device DIR] --help | VERB --help\n"
    "       trelctl [--device DIR] watch [--kind KIND]... [--from-start | --since SEQ]\n"
    "       trelctl [--device DIR] wait [--since SEQ] [--timeout SECONDS] KIND[.EVENT] "
    "[FIELD=VALUE]...\n"
    "       trelctl [--device DIR] settle [--timeout SECONDS]\n"
    "       trelctl [--device DIR] run [--bundle DIR] [GAME [ARGS...]]   (trelctl run --help)\n"
    "       trelctl exec [--device DIR] [--from SNAPSHOT] [--bundle DIR] [--keep] GAME -- "
    "COMMAND [ARGS...]\n"
    "       trelctl --version\n"
    "Talks to the trel running on the device folder (default: $TREL_DEVICE, else the user's\n"
    "trel device folder). `trelctl cloud ...` writes the device's cloud account as another\n"
    "device would, with or without a running trel (trelctl cloud --help). `trelctl watch`\n"
    "prints what happens on the device (log lines, screens, requests, links, ...), one JSON\n"
    "object a line, until interrupted (--from-start: the run's journal first); `trelctl wait`\n"
    "blocks until an event matches and prints it; `trelctl seq` prints the last event's\n"
    "number; `trelctl exec` runs a test command on a device of its own. `trelctl inspect\n"
    "[--port N]` serves the device\n"
    "inspector, a live page of the device, on 127.0.0.1 and prints its URL. `trelctl profile`\n"
    "prints the device profile in force, defaults filled in, and where each value came from.\n"
    "`trelctl clock ...`, `trelctl cloudstore ...`, `trelctl store state` and `trelctl device\n"
    "snapshot DIR` work on the device folder itself when no trel runs; `trelctl device restore\n"
    "DIR` and `trelctl device reset` only then.\n";

void print_verb(const std::string &name, const std::string &usage, const std::string &summary) {
    std::string call = trel::shown_text(name + (usage.empty() ? "" : " " + usage));
    std::printf("  %-28s %s\n", call.c_str(), trel::shown_text(summary).c_str());
}

// One line for standard error; outside text in it is shown, never acted on by the terminal.
void say(const std::string &line) {
    std::fprintf(stderr, "trelctl: %s\n", trel::shown_text(line).c_str());
}

// What trel answered, for a terminal: texts with their line feeds, values as JSON, and no
// control character acted on.
void print_result(const nlohmann::json &result) {
    if (result.is_string())
        std::printf("%s\n", trel::escape_controls(result.get<std::string>(), true).c_str());
    else if (!result.is_null())
        std::printf("%s\n",
                    trel::escape_controls(
                        result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), true)
                        .c_str());
}

// One verb's help, from its description (describe_verb): the usage, the summary and, for a
// verb of sub-verbs, one line each.
void print_verb_help(const nlohmann::json &v) {
    const std::string name = control::text_field(v, "verb");
    std::printf("usage: trelctl [--device DIR] %s %s\n  %s\n", trel::shown_text(name).c_str(),
                trel::shown_text(control::text_field(v, "usage")).c_str(),
                trel::shown_text(control::text_field(v, "summary")).c_str());
    const nlohmann::json subverbs = v.value("subverbs", nlohmann::json::array());
    if (!subverbs.is_array() || subverbs.size() < 2)
        return;
    for (const nlohmann::json &sub : subverbs) {
        if (!sub.is_object())
            continue;
        std::string call = name;
        if (std::string word = control::text_field(sub, "name"); !word.empty())
            call += " " + word;
        for (const nlohmann::json &arg : sub.value("args", nlohmann::json::array()))
            if (arg.is_string())
                call += " " + arg.get<std::string>();
        std::string help = control::text_field(sub, "help");
        std::string also;
        for (const nlohmann::json &alias : sub.value("aliases", nlohmann::json::array()))
            if (alias.is_string())
                also += (also.empty() ? "" : ", ") + name + " " + alias.get<std::string>();
        if (!also.empty())
            help += " (also: " + also + ")";
        std::printf("    %-34s %s\n", trel::shown_text(call).c_str(),
                    trel::shown_text(help).c_str());
    }
}

// The verbs every trel serves, whatever pieces it has (the pieces registered as BASE). Only
// their descriptions are used here, for help without a running trel.
std::vector<control::Verb> base_verbs() {
    control::Verbs verbs;
    trelctl::add_base_verbs(verbs);
    return verbs.list();
}

int help(const std::filesystem::path &device, const std::string &verb) {
    nlohmann::json request = {{"verb", "help"}, {"args", nlohmann::json::array()}};
    if (!verb.empty())
        request["args"].push_back(verb);
    std::string why;
    std::optional<nlohmann::json> reply = control::call(device, request, &why);
    if (!reply) {
        // Without a trel, the base verbs are still known.
        for (const control::Verb &v : base_verbs())
            if (verb == v.name) {
                print_verb_help(control::describe_verb(v));
                return 0;
            }
        if (!verb.empty()) {
            say(why);
            return 3;
        }
        std::fputs(kUsage, stdout);
        std::printf("Verbs of every trel (%s; a running one lists its own):\n",
                    trel::shown_text(why).c_str());
        for (const control::Verb &v : base_verbs())
            print_verb(v.name, v.usage, v.summary);
        return 0;
    }
    const control::ReplyRead read = control::read_reply(*reply, "failed");
    if (!read.ok) {
        say(read.error);
        return 1;
    }
    const nlohmann::json &result = read.result;
    using control::text_field;
    if (!verb.empty()) {
        if (result.is_object())
            print_verb_help(result);
        return 0;
    }
    std::fputs(kUsage, stdout);
    std::printf("Verbs of the trel on %s:\n", trel::shown_text(device.string()).c_str());
    if (result.is_array())
        for (const nlohmann::json &v : result)
            print_verb(text_field(v, "verb"), text_field(v, "usage"), text_field(v, "summary"));
    return 0;
}

// The profile in force, read from the folder as trel reads it at start (no trel needed).
int print_profile(const std::filesystem::path &device, const std::vector<std::string> &args) {
    if (!args.empty()) {
        std::fputs("usage: trelctl [--device DIR] profile\n"
                   "Prints the device profile as trel reads it at start: every key with its "
                   "value,\ndefaults filled in, and where each came from (device.json or "
                   "default).\n",
                   args[0] == "--help" || args[0] == "-h" ? stdout : stderr);
        return args[0] == "--help" || args[0] == "-h" ? 0 : 2;
    }
    const trel::platform::DeviceProfile profile(device);
    // The lines trel says at start, in the same words.
    const std::vector<std::string> problems = trel::platform::profile_problems(profile);
    nlohmann::ordered_json described = trel::platform::describe_profile(profile);
    described["warnings"] = problems;
    print_result(described);
    for (const std::string &line : problems)
        say(line);
    if (!profile.error().empty()) {
        say(profile.error() + "; trel will not start on it");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path device = trel::platform::default_device_folder();
    bool deviceGiven = true;
    if (args.size() >= 2 && args[0] == "--device") {
        device = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && args[0].rfind("--device=", 0) == 0) {
        device = args[0].substr(std::strlen("--device="));
        args.erase(args.begin());
    } else {
        deviceGiven = false;
    }
    if (!args.empty() && args[0] == "--version") {
        std::printf("trel %s (the host and trelctl); boots the game framework LÖVE %s\n",
                    TREL_VERSION, trel::host::kLoveVersion);
        return 0;
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // exec makes a device folder of its own and checks it; its command keeps the user's umask.
    if (args[0] == "exec")
        return trelctl::run_exec(device, deviceGiven, {args.begin() + 1, args.end()});
    // What trelctl makes in a device folder is the user's alone; a folder another user owns or
    // can write is not worked on at all.
    ::umask(077);
    if (std::optional<std::string> why = trel::platform::device_folder_distrust(device)) {
        say(*why);
        return 1;
    }
    if (args[0] == "cloud")
        return run_cloud_command(device, {args.begin() + 1, args.end()});
    if (args[0] == "inspect")
        return trelctl::run_inspect(device, {args.begin() + 1, args.end()});
    if (args[0] == "watch")
        return trelctl::run_watch(device, {args.begin() + 1, args.end()});
    if (args[0] == "wait")
        return trelctl::run_wait(device, {args.begin() + 1, args.end()});
    if (args[0] == "run")
        return trelctl::run_game(device, deviceGiven, {args.begin() + 1, args.end()});
    if (args[0] == "profile")
        return print_profile(device, {args.begin() + 1, args.end()});
    if (args[0] == "settle")
        return trelctl::run_settle(device, {args.begin() + 1, args.end()});
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help")
        return help(device, args.size() > 1 ? args[1] : "");
    if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h"))
        return help(device, args[0]);
    if (args[0].rfind("-", 0) == 0) {
        std::fprintf(stderr, "trelctl: unknown option %s\n%s", args[0].c_str(), kUsage);
        return 2;
    }

    // A push names a file of this machine; trel gets its text and checks it.
    if (args[0] == "push" && args.size() >= 2 && args.back() != "--tap") {
        std::ifstream in(args.back(), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "trelctl: cannot read %s\n", args.back().c_str());
            return 1;
        }
        std::string text(control::kMaxRequestBytes / 2, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (in.gcount() == static_cast<std::streamsize>(control::kMaxRequestBytes / 2)) {
            std::fprintf(stderr, "trelctl: %s is far over the 4096 bytes a push may have\n",
                         args.back().c_str());
            return 1;
        }
        args.back() = std::move(text);
    }
    // A snapshot's folder is named from here; trel's own working folder may be another.
    if (args.size() == 3 && args[0] == "device" &&
        (args[1] == "snapshot" || args[1] == "restore")) {
        std::error_code ec;
        std::filesystem::path whole = std::filesystem::absolute(args[2], ec);
        if (!ec && !args[2].empty())
            args[2] = whole.lexically_normal().string();
    }
    nlohmann::json request = {{"verb", args[0]}, {"args", nlohmann::json::array()}};
    for (std::size_t i = 1; i < args.size(); ++i)
        request["args"].push_back(args[i]);
    std::string why;
    std::optional<nlohmann::json> reply = control::call(device, request, &why);
    // A socket that nobody answers, in a folder whose locks nobody holds, was left by a trel
    // that is gone (killed, or the machine went down).
    if (!reply && (!std::filesystem::exists(device / control::kSocketName) ||
                   !trel::platform::device_folder_in_use(device))) {
        // With no game running, some verbs read (or write) what the device folder holds (the
        // clock, the store's state, the cloud, the folder's snapshots, the crash reports: the
        // pieces' FOLDER_VERBS).
        try {
            if (std::optional<nlohmann::json> result =
                    trelctl::answer_from_folder(device, args[0], {args.begin() + 1, args.end()}))
                reply = {{"ok", true}, {"result", std::move(*result)}};
        } catch (const control::ControlError &e) {
            reply = control::error_reply(e.what());
        }
    }
    if (!reply) {
        say(why);
        return 3;
    }
    // Read as the page's server reads it: a reply of any shape is an answer, never a crash.
    const control::ReplyRead read = control::read_reply(*reply, "the verb failed");
    if (!read.ok) {
        say(read.error);
        return 1;
    }
    print_result(read.result);
    return 0;
}
