// Every check of the validation layer, through the services over fakes, in each mode: off
// tells nothing; warn one line (from the function's signature) and one event the first time,
// however often the misuse comes; error the same, and the process's end reports a failure.
// Beside each misuse, the right use of the same functions, which must tell nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "api/trel_api_list.hpp"
#include "checks_world.hpp"
#include "platform/events/events.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace validation = platform::validation;
using test::Case;
using test::cases;
using test::World;
using validation::Check;
using validation::Mode;

// Drives the table from cases() in two ways: EachMisuseInEachMode runs the misuses,
// TheRightUseTellsNothing their correct counterparts, each on a fresh World. The expected log line
// is rebuilt from the signature in api::entries and the text of the check, then compared with what
// LogCapture caught, what the event watcher took, the seen counters and exit_status. Mode and
// counters are shared by the whole process, so every run resets them first.
std::string signature_of(std::string_view function) {
    for (const api::Entry &e : api::entries)
        if (e.name == function)
            return std::string(e.signature);
    ADD_FAILURE() << "no function " << function;
    return {};
}

// Puts the detail in place of the first "{}" of the problem; a problem without one ignores the
// detail. The comparison is verbatim, so a case must return its detail exactly as the line shows
// it, quotes included.
std::string message_of(Check check, const std::string &detail) {
    const validation::CheckText &t = validation::text_of(check);
    std::string problem(t.problem);
    if (std::size_t at = problem.find("{}"); at != std::string::npos)
        problem.replace(at, 2, detail);
    return "validation: " + problem + "; " + std::string(t.advice);
}

// The " - " before the word matters: the closing line of exit_status starts "trel: validation: "
// and so is not counted as a misuse told.
int validation_lines(const test::LogCapture &logs) {
    int n = 0;
    for (const std::string &line : logs.lines())
        n += line.find(" - validation: ") != std::string::npos ? 1 : 0;
    return n;
}

class Checks : public ::testing::Test {
  protected:
    void TearDown() override {
        validation::set_mode_for_testing(Mode::off);
        validation::reset_for_testing();
    }
};

// A check missing from the table reads as 0 in the map and a doubled one as 2, so adding a Check
// without its case fails here.
TEST_F(Checks, EveryCheckHasACase) {
    std::map<int, int> count;
    for (const Case &c : cases())
        ++count[static_cast<int>(c.check)];
    for (std::size_t i = 0; i < validation::kCheckCount; ++i)
        EXPECT_EQ(count[static_cast<int>(i)], 1) << validation::text_of(static_cast<Check>(i)).name;
}

TEST_F(Checks, EachMisuseInEachMode) {
    for (const Case &c : cases()) {
        const validation::CheckText &text = validation::text_of(c.check);
        for (Mode mode : {Mode::off, Mode::warn, Mode::error}) {
            SCOPED_TRACE(std::string(text.name) + " in " + validation::mode_name(mode));
            validation::reset_for_testing();
            validation::set_mode_for_testing(mode);
            auto watcher = platform::events::Hub::shared().watch({"validation"}, [] {});
            test::LogCapture logs;
            std::string detail;
            {
                // The World ends with this block, before anything is counted, so whatever its
                // services tell while being destroyed is still caught by the log and the counters.
                World w;
                detail = c.misuse(w);
                c.misuse(w); // seen again: told once
            }
            std::string events;
            watcher->take(events);
            if (mode == Mode::off) {
                EXPECT_EQ(validation_lines(logs), 0) << logs.text();
                EXPECT_EQ(validation::seen_total(), 0u);
                EXPECT_EQ(events, "");
                EXPECT_EQ(validation::exit_status(0), 0);
                continue;
            }
            EXPECT_EQ(validation_lines(logs), 1) << logs.text();
            EXPECT_EQ(logs.count(signature_of(text.function), message_of(c.check, detail)), 1)
                << logs.text();
            // The count has only a lower bound, although the line must come exactly once. Equality
            // with the total then shows that the misuse set off no other check.
            EXPECT_GE(validation::seen(c.check), 1u);
            EXPECT_EQ(validation::seen_total(), validation::seen(c.check)) << "no other check";
            // Each event is one line, so counting line feeds counts events.
            EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
            EXPECT_NE(events.find("\"check\":\"" + std::string(text.name) + "\""),
                      std::string::npos)
                << events;
            EXPECT_NE(events.find("\"function\":\"" + std::string(text.function) + "\""),
                      std::string::npos)
                << events;
            if (mode == Mode::warn) {
                for (int status : {0, 1, 130, 143})
                    EXPECT_EQ(validation::exit_status(status), status);
                continue;
            }
            // Only these statuses give way to kMisuseStatus; a status that already reports a
            // failure, such as 1 or 134, is kept.
            for (int status : {0, 130, 143})
                EXPECT_EQ(validation::exit_status(status), validation::kMisuseStatus) << status;
            for (int status : {1, 2, 77, 134})
                EXPECT_EQ(validation::exit_status(status), status) << status;
            EXPECT_TRUE(logs.contains("trel: validation: "));
        }
    }
}

TEST_F(Checks, TheRightUseTellsNothing) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(validation::text_of(c.check).name);
        validation::reset_for_testing();
        // Error is the strictest mode: a false alarm would show in the log, in the counter and as
        // a changed status.
        validation::set_mode_for_testing(Mode::error);
        test::LogCapture logs;
        {
            World w;
            c.right(w);
        }
        EXPECT_EQ(validation_lines(logs), 0) << logs.text();
        EXPECT_EQ(validation::seen_total(), 0u);
        EXPECT_EQ(validation::exit_status(0), 0);
    }
}

} // namespace
} // namespace trel
