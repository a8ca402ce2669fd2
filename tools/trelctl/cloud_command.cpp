// trelctl cloud: writes entries straight into a cloud account, as another device of the same
// account would, typed values included (the saves of earlier releases), and lists what an
// account holds. Needs no running trel.
#include "tools/trelctl/cloud_command.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cloudkv/cloud_account.hpp"
#include "platform/cloudkv/cloud_inspect.hpp"
#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/cloudkv/device_cloud.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/device/device.hpp"

namespace fs = std::filesystem;
using namespace trel::platform;

namespace {

// Reads the options, settles on one account folder, opens the account and then carries out the
// commands from left to right. Writes go through write_cloud_entry_as with the folder, while list
// and show read from the opened account. The first failure ends the run with 1 and a wrong command
// line with 2; commands already carried out by then are not undone. Text that came from outside is
// escaped before it is printed.
const char kUsage[] =
    "usage: trelctl [--device DIR] cloud [--account-folder DIR] COMMAND...\n"
    "\n"
    "The account is the one the device's profile names (DIR/device.json, default the\n"
    "device folder of TREL_DEVICE), or the account folder given. No trel needs to run.\n"
    "\n"
    "commands (any number, run in order):\n"
    "  set KEY FILE         store the property list in FILE (XML or binary; - reads standard\n"
    "                       input) under KEY; a string property list stores a plain string\n"
    "  set-string KEY TEXT  store TEXT as a string under KEY\n"
    "  remove KEY           remove KEY\n"
    "  list                 print each entry: key, type, bytes, and what it is: an\n"
    "                       initialisation marker (each qocloud_initialize writes \"random\"\n"
    "                       under a fresh number and removes the device's last one), a\n"
    "                       slot's text, or a structured save of an earlier release\n"
    "  show KEY             print KEY's value as an XML property list\n";

// Strings are answered without building a property list. Any other value is converted first, and
// one that cannot be converted counts as PLIST_NONE and is listed as "unknown".
const char *type_name(const CloudValue &value) {
    if (value.kind == CloudValue::Kind::String)
        return "string";
    Plist node = value.to_plist();
    switch (node ? plist_get_node_type(node.get()) : PLIST_NONE) {
    case PLIST_DICT:
        return "dict";
    case PLIST_ARRAY:
        return "array";
    case PLIST_BOOLEAN:
        return "boolean";
    case PLIST_UINT:
        return "integer";
    case PLIST_REAL:
        return "real";
    case PLIST_DATE:
        return "date";
    case PLIST_DATA:
        return "data";
    case PLIST_UID:
        return "uid";
    default:
        return "unknown";
    }
}

// False means only that the file could not be opened. The file is read in binary mode because a
// binary property list must arrive byte for byte.
bool read_file(const std::string &name, std::string &out) {
    if (name == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Returns the exit status 1, so a caller can report and leave in one statement. The text may hold
// keys and file names, hence the escaping.
int fail(const std::string &text) {
    std::fprintf(stderr, "trelctl cloud: %s\n", trel::shown_text(text).c_str());
    return 1;
}

// What an entry is, for a person reading the list.
const char *entry_kind(const std::string &key, const CloudValue &value) {
    // The test for an empty key is needed because searching an empty string also finds no other
    // character. Key "17" holding "random" is a marker; key "slot1" holding "random" is slot text.
    const bool digits = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
    if (value.kind == CloudValue::Kind::String && digits && value.bytes == "random")
        return "initialisation marker (written by qocloud_initialize; not a save)";
    if (value.kind == CloudValue::Kind::String)
        return "slot text (qocloud_create_request_push_slot)";
    return "structured value (a save of an earlier release; a sync reads it as a legacy key)";
}

} // namespace

int run_cloud_command(const fs::path &device, const std::vector<std::string> &args) {
    std::optional<fs::path> accountFolder;
    // Shared by both loops: the options advance it to the first word that is not an option, and
    // the commands go on from there. An --account-folder with nothing after it also stops the
    // first loop and is then refused as an unknown command.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--account-folder" && i + 1 < args.size())
            accountFolder = args[++i];
        else if (args[i] == "-h" || args[i] == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else
            break;
    }
    if (i == args.size()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // With a folder given, the device's profile is not read at all.
    if (!accountFolder) {
        DeviceProfile profile(device);
        std::string problem;
        DeviceCloudConfig config = cloud_config(profile, &problem);
        // A problem in the profile is reported but does not end the run; only a configuration
        // without an account folder does.
        if (!problem.empty())
            std::fprintf(stderr, "trelctl cloud: %s\n", trel::shown_text(problem).c_str());
        accountFolder = config.accountFolder();
        if (!accountFolder)
            return fail((profile.folder() / "device.json").string() +
                        " names no cloud account (\"cloud\": {\"account\": ...})");
    }
    std::string error;
    // Opened before the first command, so an account that cannot be opened stops the run before
    // anything is written.
    std::unique_ptr<CloudAccount> account = CloudAccount::open(*accountFolder, &error);
    if (!account)
        return fail(error);

    // Each write goes through the one writer of an account as another device, the one
    // `cloudstore write` uses, with this tool as the device.
    const std::string seeder = "trelctl";
    // An empty value removes the key. A CloudInspectError becomes a message and false, on which
    // the caller returns 1.
    auto write = [&](const std::string &key, const std::optional<CloudValue> &value) {
        try {
            write_cloud_entry_as(*accountFolder, seeder, key, value);
            return true;
        } catch (const CloudInspectError &e) {
            fail(key + ": " + e.what());
            return false;
        }
    };
    // True when n more words follow the command. With too few, the command's branch is skipped and
    // the last else prints the usage.
    auto need = [&](std::size_t n) { return i + n < args.size(); };
    // Each branch moves i over its operands and the loop moves it over the command itself: for
    // "set K F list", i goes from 0 to 2 and then to 3, where list stands.
    for (; i < args.size(); ++i) {
        const std::string &cmd = args[i];
        if (cmd == "set" && need(2)) {
            const std::string &key = args[i + 1];
            std::string bytes;
            if (!read_file(args[i + 2], bytes))
                return fail("cannot read " + args[i + 2]);
            std::string why;
            Plist value = parse_plist(bytes, &why);
            if (!value)
                return fail(args[i + 2] + (why.empty() ? " is not a property list" : ": " + why));
            // A valid property list may still be one the cloud cannot store; it is refused here,
            // before any write.
            std::optional<CloudValue> v = CloudValue::from_plist(value.get());
            if (!v)
                return fail(key + ": the cloud cannot hold that property list");
            if (!write(key, v))
                return 1;
            i += 2;
        } else if (cmd == "set-string" && need(2)) {
            if (!write(args[i + 1], CloudValue::string(args[i + 2])))
                return 1;
            i += 2;
        } else if (cmd == "remove" && need(1)) {
            if (!write(args[i + 1], std::nullopt))
                return 1;
            i += 1;
        } else if (cmd == "list") {
            for (const CloudAccountEntry &e : account->entries())
                // Another device's key: shown, never acted on by the terminal.
                std::printf("%s\t%s\t%zu\t%s\n", trel::shown_text(e.key).c_str(),
                            type_name(*e.value), e.value->size(), entry_kind(e.key, *e.value));
        } else if (cmd == "show" && need(1)) {
            bool found = false;
            for (const CloudAccountEntry &e : account->entries()) {
                if (e.key != args[i + 1])
                    continue;
                std::string why;
                // Two failures are kept apart: a value that cannot be converted, with its reason,
                // and one without an XML form, which also covers a conversion that failed without
                // a reason.
                Plist node = e.value->to_plist(&why);
                if (!node && !why.empty())
                    return fail(e.key + ": the value is " + why);
                std::optional<std::string> xml = node ? plist_to_xml(node.get()) : std::nullopt;
                if (!xml)
                    return fail(e.key + ": the value has no XML property-list form");
                // Line feeds are kept so the XML stays laid out in lines; other control characters
                // are escaped, since the value may come from another device.
                std::fputs(trel::escape_controls(*xml, /*keep_line_feeds=*/true).c_str(), stdout);
                found = true;
            }
            if (!found)
                return fail(args[i + 1] + ": no such entry");
            i += 1;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    return 0;
}
