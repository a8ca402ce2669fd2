// The list of request types and error codes against what is made from it and what tells a
// person about it: the README's table of codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"

namespace trel {
namespace {

// What the README says of one constant; the constant's name is the key of the map that holds it.
struct Row {
    int number;
    std::string meaning;
};

// The rows "| number | `constant` | meaning |" of the README's section on codes, by constant.
std::map<std::string, Row> readme_rows(std::string *problems) {
    // A README that cannot be opened gives an empty text, which is then reported as the missing
    // section.
    std::ifstream in(TREL_README);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // The newline at the front ties the heading to the start of a line, so the same words inside a
    // paragraph do not match.
    const std::string heading = "\n## Request types and error codes\n";
    std::size_t begin = text.find(heading);
    if (begin == std::string::npos) {
        *problems += "the README has no section \"Request types and error codes\"\n";
        return {};
    }
    begin += heading.size();
    // When this is the last section, end is npos and the length below becomes very large; substr
    // cuts it off at the end of the text.
    std::size_t end = text.find("\n## ", begin);
    std::istringstream section(text.substr(begin, end - begin));
    std::map<std::string, Row> rows;
    const std::regex row(R"(^\| (\d+) \| `(\w+)` \| (.+) \|$)");
    std::string line;
    for (std::smatch m; std::getline(section, line);) {
        // Lines of another shape, such as the table's heading and its rule of dashes, have no
        // number in the first column and are passed over.
        if (!std::regex_match(line, m, row))
            continue;
        // emplace keeps the first row of a repeated constant, so the later one is reported and
        // dropped.
        if (!rows.emplace(m[2], Row{std::stoi(m[1]), m[3]}).second)
            *problems += "the README names " + std::string(m[2]) + " twice\n";
    }
    return rows;
}

TEST(Codes, TheReadmeTableHoldsTheListRowForRow) {
    // Differences are gathered into one text and compared once at the end, so a single run names
    // all the rows to mend.
    std::string problems;
    std::map<std::string, Row> rows = readme_rows(&problems);
    for (const codes::Entry &e : codes::entries) {
        std::string name = codes::script_name(e);
        std::string want = "| " + std::to_string(e.number) + " | `" + name + "` | " +
                           std::string(e.meaning) + " |";
        auto it = rows.find(name);
        if (it == rows.end()) {
            problems += "the README has no row for " + name + ": " + want + "\n";
            continue;
        }
        if (it->second.number != e.number || it->second.meaning != e.meaning)
            problems += "the README's row for " + name + " differs from the list: " + want + "\n";
        // Taken out even when it differs, so it is not reported again below. Whatever is left
        // names a constant that the list does not have.
        rows.erase(it);
    }
    for (const auto &[name, row] : rows)
        problems += "the README names " + name + " (" + std::to_string(row.number) +
                    "), which is not in api/trel_codes.def\n";
    EXPECT_EQ(problems, "");
}

// A family is the prefix of functions that make requests; its constants carry their numbers.
TEST(Codes, EachFamilyMakesRequestsAndNamesItsNumbers) {
    for (const codes::Entry &e : codes::entries) {
        // The underscore keeps a family from matching a longer name that merely begins with the
        // same letters.
        std::string prefix = std::string(e.family) + "_";
        bool found = false;
        for (const api::Entry &f : api::entries)
            found = found || (f.name.starts_with(prefix) &&
                              f.name.find("_create_request_") != std::string_view::npos);
        EXPECT_TRUE(found) << e.family << " makes no requests: " << e.name;
    }
    // Numbers written out by hand, so renumbering the list by accident fails here even if the
    // README is changed along with it.
    struct Case {
        int constant, number;
    } cases[] = {
        {codes::gkw::kSyncRequestType, 101},          {codes::qohttps::kErrorCode, 9201},
        {codes::qocloud::kWriteRequestType, 302},     {codes::skw::kRestoreErrorCode, 9608},
        {codes::qoadmob::kEarlyCloseErrorCode, 9702}, {codes::qogump::kConsentFormRequestType, 802},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.constant, c.number);
}

TEST(Codes, TheFfiTextDeclaresEachAsAConstant) {
    std::string cdef = codes::cdef_text();
    for (const char *line : {"static const int qohttps_kErrorCode = 9201;\n",
                             "static const int skw_kPurchaseRequestType = 602;\n"})
        EXPECT_NE(cdef.find(line), std::string::npos) << line;
    // One newline for each entry, so no declaration is missing or doubled. ssize is signed, as the
    // result of count is.
    EXPECT_EQ(std::count(cdef.begin(), cdef.end(), '\n'), std::ssize(codes::entries));
}

} // namespace
} // namespace trel
