// A crash's native frames: the module table names a frame's module, build id and offset the
// way the crash writer records them, and the reader names them again from this test binary's
// own debug information, or says why it cannot; reports of earlier releases still read.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/backend/crash_modules.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "platform/backend/crash_symbols.hpp"
#include "platform/backend/libdw_library.hpp"
#include "support/test_support.hpp"

// A function of this file whose address a frame points into.
extern "C" __attribute__((noinline)) int trel_crash_symbols_test_target(int x) {
    return x * 3 + 1;
}

namespace trel {
namespace {

using nlohmann::json;

std::string hex(std::uintptr_t v) {
    char text[32];
    // The j length modifier takes a uintmax_t, hence the cast. A 64-bit value needs at most 18
    // characters and the terminator, so the buffer has room to spare; 255 gives "0xff".
    std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(v));
    return text;
}

// The frame the crash writer would record for `address`.
json frame_at(std::uintptr_t address, bool exact) {
    // The table is refreshed first, so that the lookup goes by the modules loaded now.
    platform::refresh_crash_modules();
    const platform::CrashModule *m = platform::crash_module_at(address);
    EXPECT_NE(m, nullptr);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and an empty object is returned instead of reading through null.
    if (!m)
        return json::object();
    // The offset is the address less the module's load bias, so it stays the same wherever the
    // module is loaded: with a bias of 0x1000, address 0x1234 gives 0x234.
    json f = {{"address", hex(address)},
              {"module", m->path},
              {"build_id", m->buildId},
              {"offset", hex(address - m->bias)}};
    // The key is written only when true; a frame without it is read as a return address.
    if (exact)
        f["exact"] = true;
    return f;
}

json with(json frame, const char *key, json value) {
    // The frame is taken by value, so the caller's own frame stays intact and can serve for
    // several altered copies.
    frame[key] = std::move(value);
    return frame;
}

TEST(CrashModules, TheTestBinaryIsAModuleWithItsBuildId) {
    const auto address = reinterpret_cast<std::uintptr_t>(&trel_crash_symbols_test_target);
    platform::refresh_crash_modules();
    const platform::CrashModule *m = platform::crash_module_at(address);
    ASSERT_NE(m, nullptr);
    // /proc/self/exe is a symbolic link; canonical resolves it to the real path, which is what the
    // module's path must equal.
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe"), std::filesystem::path(m->path));
    // A SHA-1 is 20 bytes, which makes 40 hexadecimal digits.
    EXPECT_EQ(std::string(m->buildId).size(), 40u) << m->buildId; // the linker's SHA-1
    // The range is half open: begin belongs to the module and end does not.
    EXPECT_GE(address, m->begin);
    EXPECT_LT(address, m->end);
    // No module holds the null page.
    EXPECT_EQ(platform::crash_module_at(0), nullptr);
}

TEST(CrashSymbols, AFrameIsNamedWithItsFunctionFileAndLine) {
    const auto address = reinterpret_cast<std::uintptr_t>(&trel_crash_symbols_test_target);
    // Where the signal came (exact), and a return address one byte on (the reader steps back).
    for (auto [at, exact] : {std::pair{address + 1, true}, std::pair{address + 2, false}}) {
        // Both passes look up the same byte: address + 1 as it stands, and address + 2 less the
        // one byte of the step back. The same function and line are therefore expected of both.
        json named = platform::symbolize_crash_frames(json::array({frame_at(at, exact)}));
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0]["function"], "trel_crash_symbols_test_target") << named.dump();
        // This must stop the test, since reading a null as a string on the next line would throw.
        ASSERT_TRUE(named[0]["file"].is_string()) << named.dump();
        EXPECT_TRUE(named[0]["file"].get<std::string>().ends_with("crash_symbols_test.cpp"));
        // The bounds are the target function's own line numbers in this source file. Adding or
        // removing lines above or inside that function moves it, and these two numbers have to
        // move with it.
        EXPECT_GE(named[0]["line"].get<int>(), 18);
        EXPECT_LE(named[0]["line"].get<int>(), 20);
        EXPECT_FALSE(named[0].contains("why"));
        // The flag is passed through to the named frame; when it is absent it counts as false.
        EXPECT_EQ(named[0].value("exact", false), exact);
    }
}

TEST(CrashSymbols, AFrameThatCannotBeNamedSaysWhy) {
    const auto address = reinterpret_cast<std::uintptr_t>(&trel_crash_symbols_test_target);
    // A frame that can be named. Three of the cases alter a single field of it, so the reason
    // given must come from that field.
    json ours = frame_at(address + 1, true);
    struct Case {
        const char *what;
        json frame;
        const char *why;
    } cases[] = {
        {"the file is another build now", with(ours, "build_id", std::string(40, '0')),
         "another build now"},
        {"the file is gone", with(ours, "module", "/nonexistent/trel"), "is gone"},
        {"no module", {{"address", "0x1234"}, {"module", nullptr}}, "in no module"},
        {"no offset", with(ours, "offset", "12"), "no offset"},
    };
    for (const Case &c : cases) {
        json named = platform::symbolize_crash_frames(json::array({c.frame}));
        ASSERT_EQ(named.size(), 1u) << c.what;
        // A frame that fails is kept in the result with a null function and its reason, and is not
        // dropped.
        EXPECT_TRUE(named[0]["function"].is_null()) << c.what << ": " << named.dump();
        EXPECT_NE(named[0].value("why", "").find(c.why), std::string::npos)
            << c.what << ": " << named.dump();
    }
}

TEST(CrashSymbols, TheProcessesLibdwIsOpenedOnceAndComplete) {
    const platform::Libdw &dw = platform::libdw();
    EXPECT_TRUE(dw.usable()) << dw.why;
    EXPECT_NE(dw.dwfl_begin, nullptr);
    EXPECT_NE(dw.dwarf_filesrc, nullptr);
    // The address is compared, not the contents: a second call must return the same object and not
    // open the library again.
    EXPECT_EQ(&dw, &platform::libdw());
}

TEST(CrashSymbols, WithoutAUsableLibdwEveryFrameSaysWhyAndNothingFails) {
    const auto address = reinterpret_cast<std::uintptr_t>(&trel_crash_symbols_test_target);
    json ours = frame_at(address + 1, true);
    struct Case {
        const char *file;
        const char *why;
    } cases[] = {
        // No such library: dlopen's own reason is kept.
        {"libtrel-test-no-such-libdw.so.1", "could not be loaded (libtrel-test-no-such-libdw"},
        // A library that opens but is not libdw.
        {"libz.so.1", "lacks functions this build uses"},
    };
    for (const Case &c : cases) {
        // This handle belongs to the pass and is handed to the reader as its second argument, so
        // the handle that libdw() keeps for the process is not replaced.
        platform::Libdw dw = platform::open_libdw(c.file);
        EXPECT_FALSE(dw.usable()) << c.file;
        // Even when the library itself opens, as libz does, no function pointer may be left set if
        // the set is incomplete.
        EXPECT_EQ(dw.dwfl_begin, nullptr) << c.file;
        json named = platform::symbolize_crash_frames(
            json::array({ours, {{"address", "0x1234"}, {"module", nullptr}}}), dw);
        ASSERT_EQ(named.size(), 2u) << c.file;
        EXPECT_TRUE(named[0]["function"].is_null()) << named.dump();
        // What the crash recorded is still returned, so the frame can be named later by other
        // means from its module and offset.
        EXPECT_EQ(named[0]["module"], ours["module"]);
        EXPECT_EQ(named[0]["offset"], ours["offset"]);
        EXPECT_NE(named[0].value("why", "").find(c.why), std::string::npos) << named.dump();
        EXPECT_NE(named[0].value("why", "").find("native frames are not named"), std::string::npos)
            << named.dump();
        // A frame in no module says that, not the library's reason.
        EXPECT_NE(named[1].value("why", "").find("in no module"), std::string::npos)
            << named.dump();
    }
    // The process's own libdw still names the frame afterwards.
    json named = platform::symbolize_crash_frames(json::array({ours}));
    EXPECT_EQ(named[0]["function"], "trel_crash_symbols_test_target") << named.dump();
}

TEST(CrashReports, AReportOfAnEarlierReleaseStillReads) {
    test::TempDir folder("trel-crash-folder");
    // The older form has a backtrace of bare addresses and no frames, signal or script traceback.
    folder.write("unsent/crash-1700000000-42.json",
                 R"({"exception": {"name": "SIGSEGV", "reason": "the process received a fatal )"
                 R"(signal"}, "log": ["a"], "backtrace": ["0x55d0c0ffee00", "0x7f0000001234"], )"
                 R"("time": 1700000000.5})");
    // The last argument is null here, and "configured" is expected to be null in the result as
    // well.
    json state = platform::describe_crash_folder(folder.path(), 20, nullptr);
    ASSERT_EQ(state["unsent_count"], 1);
    const json &r = state["unsent"][0];
    EXPECT_EQ(r["exception"]["name"], "SIGSEGV");
    EXPECT_EQ(r["backtrace"], 2); // its size, as earlier readers showed it
    // The frames are made from the two bare addresses; as no module was recorded for them, each
    // has to do without one.
    ASSERT_EQ(r["frames"].size(), 2u);
    EXPECT_EQ(r["frames"][0]["address"], "0x55d0c0ffee00");
    EXPECT_TRUE(r["frames"][0]["module"].is_null());
    EXPECT_NE(r["frames"][0]["why"].get<std::string>().find("an earlier report"),
              std::string::npos);
    EXPECT_NE(r["script_traceback"]["why"].get<std::string>().find("an earlier report"),
              std::string::npos);
    // A field that the old report lacks reads as null and does not make the reading fail.
    EXPECT_TRUE(r["signal"].is_null());
    EXPECT_TRUE(state["configured"].is_null());
}

TEST(CrashReports, AReportsScriptTracebackIsCheckedFieldByField) {
    test::TempDir folder("trel-crash-folder");
    folder.write("sent/crash-1700000000-43.json",
                 R"({"exception": {"name": "X", "reason": "y"}, "frames": [],
                     "script_traceback": {"frames": [
                       {"source": "main.lua", "line": 9, "function": "explode", "what": "Lua"},
                       {"source": 5, "line": "nine"}, 7]},
                     "time": 1700000000.5})");
    json state = platform::describe_crash_folder(folder.path(), 20, true);
    const json &trace = state["sent"][0]["script_traceback"];
    // Three entries go in and two come out: the 7 is not an object, so it is dropped whole.
    ASSERT_EQ(trace["frames"].size(), 2u) << trace.dump();
    EXPECT_EQ(
        trace["frames"][0],
        json({{"source", "main.lua"}, {"line", 9}, {"function", "explode"}, {"what", "Lua"}}));
    // This entry is an object, so it is kept although its fields are of no use: the source is a
    // number, the line is text and the other two are absent. Each falls back to its own default,
    // "" for text and -1 for the line.
    EXPECT_EQ(trace["frames"][1],
              json({{"source", ""}, {"line", -1}, {"function", ""}, {"what", ""}}));
}

} // namespace
} // namespace trel
