// Every piece against the checklist of its registration (trel_piece in its folder): each part it
// declared is there and is what the rest of the house takes it for, and nothing that names a
// piece is left without one: a folder without a registration, a request family without a name,
// a verb of the page or of a panel that no piece serves, a panel or profile nobody registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/trel_api_list.hpp"
#include "host/pieces.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/core/log_voices.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_checks.hpp"
#include "platform/events/event_kinds.hpp"
#include "services/qorequest/QoRequest.hpp"
#include "support/test_support.hpp"
#include "tools/trelctl/folder_verbs.hpp"
#include "tools/trelctl/inspector_assets.hpp"
#include "tools/trelctl/page_api.hpp"

namespace trel {
namespace {

namespace fs = std::filesystem;
using host::kPieceCount;
using host::kPieces;
using host::Piece;
using platform::control::Verb;
using platform::control::Verbs;

// The root of the checkout, set when the test is built. The tables name folders and files relative
// to it, and many tests read the sources below it, so the source tree has to be present where the
// test runs.
const fs::path kSource = TREL_SOURCE_DIR;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// text rather than an error, so a caller notices it by the text it fails to find.
std::string read_text(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives a pointer into the kPieces table, so it stays valid for the whole run, or null for an
// unknown name. Callers that go on to use the piece assert on it first.
const Piece *piece_named(const std::string &name) {
    for (std::size_t i = 0; i < kPieceCount; ++i)
        if (name == kPieces[i].name)
            return &kPieces[i];
    return nullptr;
}

// The verbs a piece adds, by name.
std::map<std::string, Verb> verbs_of(const Piece &piece) {
    std::map<std::string, Verb> out;
    // A piece without VERBS gives an empty map, so callers can look a verb up without asking first
    // whether the piece adds any.
    if (!piece.add_verbs)
        return out;
    // A registry of its own for each call: what ends up in the list comes from this piece and from
    // no other.
    Verbs verbs;
    piece.add_verbs(verbs);
    // The map's pair copies the name before it takes over the verb, since its first member is
    // initialised first; the verb may therefore be moved in the same call that reads its name.
    for (Verb &verb : verbs.list())
        out.emplace(verb.name, std::move(verb));
    return out;
}

// The request types of api/trel_codes.def: the numbers of the names that end in RequestType.
std::vector<int> request_types() {
    std::vector<int> out;
// The .def file is included as a list of TREL_CODE lines, each of which becomes an if statement in
// this function's body. The test is on the spelling of the name, so a new request type is picked
// up here without a change to the test.
#define TREL_CODE(family, name, number, meaning)                                                   \
    if (std::string_view(#name).ends_with("RequestType"))                                          \
        out.push_back(number);
#include "api/trel_codes.def"
#undef TREL_CODE
    return out;
}

// Paths are compared whole and begin with a slash, as in "/panels.js"; a module name taken from a
// registration needs the slash put in front before it can be found.
const trelctl::Asset *asset(const std::string &path) {
    for (std::size_t i = 0; i < trelctl::kAssetCount; ++i)
        if (path == trelctl::kAssets[i].path)
            return &trelctl::kAssets[i];
    return nullptr;
}

TEST(Pieces, EveryPlatformFolderRegistersOncePieceByPiece) {
    std::set<std::string> registered, names;
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        const Piece &p = kPieces[i];
        // insert().second is false when the value was already in the set, which makes one
        // statement both collect the name and detect a duplicate.
        EXPECT_TRUE(names.insert(p.name).second) << p.name << " is registered twice";
        EXPECT_TRUE(registered.insert(p.folder).second) << p.folder << " registers two pieces";
        EXPECT_TRUE(fs::is_regular_file(kSource / p.folder / "CMakeLists.txt"))
            << p.name << ": its folder " << p.folder << " is not a folder of the build";
    }
    // The other direction, from the disk to the table. Only direct children of src/platform are
    // visited, and a folder counts as part of the build when it has a CMakeLists.txt of its own.
    for (const auto &entry : fs::directory_iterator(kSource / "src" / "platform")) {
        if (!fs::is_regular_file(entry.path() / "CMakeLists.txt"))
            continue;
        // Made relative to the root because that is how a registration spells its folder:
        // src/platform/NAME, not an absolute path.
        const std::string folder = fs::relative(entry.path(), kSource).string();
        EXPECT_TRUE(registered.count(folder))
            << folder << " registers no piece: trel_piece(NAME ... LIBRARY ...) in its "
            << "CMakeLists.txt";
    }
}

TEST(Pieces, EveryRequestFamilyOfTheCodesHasTheNameItsPieceRegistered) {
    std::set<int> used;
    for (int type : request_types()) {
        // The family is the hundred of the number: integer division puts a type of 1203, say, into
        // family 12.
        used.insert(type / 100);
        EXPECT_STRNE(request_family(type), "other")
            << "the request type " << type << " has no family: FAMILY " << type / 100
            << " in the registration of the piece it belongs to";
    }
    std::set<int> families;
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        const Piece &p = kPieces[i];
        // Zero stands for a piece that has no request family.
        if (!p.family)
            continue;
        families.insert(p.family);
        EXPECT_TRUE(used.count(p.family))
            << p.name << " registers FAMILY " << p.family
            << ", but api/trel_codes.def has no request type of that hundred";
        ASSERT_NE(p.family_name, nullptr) << p.name;
        // Any number of the hundred leads to the family's name, so the first after the round one
        // serves as the sample, whether or not the codes define it: family 12 is asked as 1201.
        EXPECT_STREQ(request_family(p.family * 100 + 1), p.family_name) << p.name;
    }
    // Families are held as a set, so two pieces that claim the same hundred count once here. The
    // size has to match the number of names that were generated.
    EXPECT_EQ(families.size(), kRequestFamilyCount);
    // A hundred nobody registered stays "other".
    for (int hundred = 1; hundred < 100; ++hundred)
        if (!families.count(hundred)) {
            EXPECT_STREQ(request_family(hundred * 100 + 1), "other") << hundred;
        }
}

TEST(Pieces, APieceWithVerbsAddsDescribedVerbsThatNoOtherPieceAdds) {
    // Verb name to the first piece seen adding it; it lives across all pieces so that a clash
    // between two of them shows.
    std::map<std::string, std::string> owner;
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        const Piece &p = kPieces[i];
        if (!p.add_verbs)
            continue;
        std::map<std::string, Verb> verbs = verbs_of(p);
        EXPECT_FALSE(verbs.empty()) << p.name << " registers VERBS that add no verb";
        for (const auto &[name, verb] : verbs) {
            // On a clash emplace leaves the map as it was and returns the entry already there,
            // which is how the message can name the earlier owner as well as the present piece.
            auto [it, fresh] = owner.emplace(name, p.name);
            EXPECT_TRUE(fresh) << name << " is added by " << it->second << " and " << p.name
                               << ": the later one replaces the other";
            EXPECT_FALSE(verb.summary.empty()) << p.name << ": " << name << " has no summary";
            // A verb is of use if it runs by itself or has subverbs to hand over to; each of the
            // subverbs must then run something.
            EXPECT_TRUE(verb.run || !verb.subverbs.empty()) << name << " runs nothing";
            for (const auto &sub : verb.subverbs) {
                EXPECT_TRUE(sub.run) << name << " " << sub.name << " runs nothing";
                // A single subverb may go without a help line; from two on, each needs one to be
                // told apart.
                if (verb.subverbs.size() > 1) {
                    EXPECT_FALSE(sub.help.empty())
                        << p.name << ": " << name << " " << sub.name << " has no help line";
                }
            }
        }
    }
}

TEST(Pieces, EveryVerbThePageMayCallIsServedByThePieceThatListsIt) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < trelctl::kPageVerbCount; ++i) {
        const trelctl::PageVerb &v = trelctl::kPageVerbs[i];
        EXPECT_TRUE(seen.insert(v.verb).second) << v.verb << " is on the page's list twice";
        EXPECT_NE(std::string(v.action), "") << v.verb;
        const Piece *p = piece_named(v.piece);
        // An assert rather than an expectation, because the next step dereferences the piece: an
        // unknown name ends the whole test here.
        ASSERT_NE(p, nullptr) << v.verb;
        EXPECT_TRUE(verbs_of(*p).count(v.verb))
            << "the page may call " << v.verb << ", which " << v.piece
            << " lists (PAGE_READS, PAGE_CHANGES) but does not add (VERBS)";
    }
}

// The verbs a panel's module names: api.verb('NAME', ...) and serviceState({verb: 'NAME'}).
std::set<std::string> verbs_named_in(const std::string &module) {
    // Both patterns take a name written as a literal in single quotes, with optional white space
    // before it. They are static, so they are compiled once and not for each panel.
    static const std::regex kCall(R"(verb\(\s*'([^']+)')");
    static const std::regex kField(R"(verb:\s*'([^']+)')");
    std::set<std::string> out;
    for (const std::regex *pattern : {&kCall, &kField})
        for (std::sregex_iterator it(module.begin(), module.end(), *pattern), end; it != end; ++it)
            out.insert((*it)[1]);
    return out;
}

TEST(Pieces, EveryPanelIsRegisteredLoadedAndCallsOnlyTheVerbsThePageMayCall) {
    const fs::path page = kSource / "tools" / "trelctl" / "inspector";
    std::set<std::string> registered;
    for (std::size_t i = 0; i < trelctl::kPagePanelCount; ++i) {
        const trelctl::PagePanel &panel = trelctl::kPagePanels[i];
        EXPECT_TRUE(registered.insert(panel.module).second) << panel.module << " twice";
        ASSERT_NE(piece_named(panel.piece), nullptr) << panel.module;
        // The registration says panels/NAME.js and the page's files are listed as /panels/NAME.js,
        // hence the slash.
        EXPECT_NE(asset("/" + std::string(panel.module)), nullptr)
            << panel.module << " is not among the page's files";
        const fs::path source = kSource / panel.source;
        // Two steps up from the module's file: src/platform/NAME/panels/x.js leads to
        // src/platform/NAME, which must be the folder of the piece that registers the panel.
        EXPECT_EQ(fs::path(panel.source).parent_path().parent_path(),
                  fs::path(piece_named(panel.piece)->folder))
            << panel.module << " is not in " << panel.piece << "'s folder";
        const std::string text = read_text(source);
        // This also catches a registered source that is not there, since a file that cannot be
        // read comes back as an empty text.
        EXPECT_NE(text.find("registerPanel("), std::string::npos)
            << panel.piece << "'s panel " << panel.module << " registers no panel";
        for (const std::string &verb : verbs_named_in(text))
            EXPECT_NE(trelctl::find_page_verb(verb), nullptr)
                << panel.module << " calls " << verb
                << ", which no piece lets the page call (PAGE_READS, PAGE_CHANGES)";
    }
    // A panel module nobody registered would never be loaded: the page's shared modules and
    // every piece's panels/ folder.
    std::vector<fs::path> folders = {page / "panels"};
    // A panels folder is optional for a piece, and iterating over a directory that does not exist
    // would throw, so it is checked first.
    for (std::size_t i = 0; i < kPieceCount; ++i)
        if (fs::is_directory(kSource / kPieces[i].folder / "panels"))
            folders.push_back(kSource / kPieces[i].folder / "panels");
    for (const fs::path &folder : folders)
        for (const auto &entry : fs::directory_iterator(folder)) {
            // Modules share one namespace on the page whatever folder they come from: the key is
            // panels/ and the file name, without the piece. Two pieces therefore cannot both have
            // a panel file of the same name.
            const std::string module = "panels/" + entry.path().filename().string();
            // The brace asks for a call that passes an object literal; a file that merely imports
            // registerPanel or defines it with a plainly named parameter is not taken for a panel.
            if (read_text(entry.path()).find("registerPanel({") != std::string::npos) {
                EXPECT_TRUE(registered.count(module))
                    << entry.path() << " registers a panel, but no piece names it (PAGE)";
            }
        }
    // The page loads exactly the registered modules.
    const trelctl::Asset *loader = asset("/panels.js");
    ASSERT_NE(loader, nullptr);
    // An asset is a block of bytes with a size, so the text is built from both instead of relying
    // on a terminating zero.
    const std::string imports(reinterpret_cast<const char *>(loader->data), loader->size);
    std::set<std::string> loaded;
    static const std::regex kImport(R"(import '\./([^']+)';)");
    for (std::sregex_iterator it(imports.begin(), imports.end(), kImport), end; it != end; ++it)
        loaded.insert((*it)[1]);
    // Equality of the sets checks both directions at once: an import without a registration fails
    // as does a registration without an import. The pattern leaves out the leading ./ so that both
    // sides are spelled alike.
    EXPECT_EQ(loaded, registered);
    // The loader is itself loaded by app.js; without this import none of the panels above would
    // reach the page.
    EXPECT_NE(read_text(page / "app.js").find("import './panels.js';"), std::string::npos);
}

TEST(Pieces, TrelctlsFolderVerbsAreThoseOfTheRunningTrel) {
    std::set<std::string> folder_pieces;
    for (std::size_t i = 0; i < trelctl::kFolderPieceCount; ++i) {
        const trelctl::FolderPiece &f = trelctl::kFolderPieces[i];
        folder_pieces.insert(f.piece);
        const Piece *p = piece_named(f.piece);
        ASSERT_NE(p, nullptr) << f.piece;
        EXPECT_TRUE(p->folder_verbs) << f.piece;
        Verbs verbs;
        // The test lists the verbs and does not run them, so nothing is set up at this path:
        // adding verbs must not depend on a device being there.
        f.add_verbs(verbs, fs::temp_directory_path() / "trel-pieces-test-no-such-device");
        EXPECT_FALSE(verbs.list().empty()) << f.piece << " registers FOLDER_VERBS that add none";
        const std::map<std::string, Verb> live = verbs_of(*p);
        // The comparison goes one way. Each folder verb and subverb must exist in the running
        // trel, while the running trel may have more than can be answered from a folder.
        for (const Verb &verb : verbs.list()) {
            auto it = live.find(verb.name);
            ASSERT_NE(it, live.end())
                << f.piece << "'s folder verb " << verb.name << " is no verb of the running trel";
            for (const auto &sub : verb.subverbs) {
                bool live_has = false;
                for (const auto &other : it->second.subverbs)
                    live_has = live_has || other.name == sub.name;
                EXPECT_TRUE(live_has)
                    << verb.name << " " << sub.name << " is answered from the folder only";
            }
        }
    }
    std::set<std::string> base_pieces;
    for (std::size_t i = 0; i < trelctl::kBasePieceCount; ++i)
        base_pieces.insert(trelctl::kBasePieces[i].piece);
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        // Both sides are truth values, so this fails either way round: for a piece that claims
        // folder verbs but is not in trelctl's table, and for one in the table that does not claim
        // them. The base pieces are compared in the same manner.
        EXPECT_EQ(folder_pieces.count(kPieces[i].name) == 1, kPieces[i].folder_verbs)
            << kPieces[i].name;
        EXPECT_EQ(base_pieces.count(kPieces[i].name) == 1, kPieces[i].base) << kPieces[i].name;
    }
}

// The sources of a piece's folder that run work of their own: a thread, a queue of threads, or a
// timer on the device clock. Fakes are the tests'.
std::vector<std::string> threads_or_timers_in(const fs::path &folder) {
    // The two literals join into one pattern. Its last alternative wants a call of at or after on
    // the clock, such as device_clock().after( or clock_.at(, so that merely reading the clock
    // does not count as a timer.
    static const std::regex kWork(R"(std::thread\b|BackgroundQueue|global_queue\(\)|TaskQueue|)"
                                  R"((device_clock\(\)|\bclock_?)\s*\.\s*(at|after)\()");
    std::vector<std::string> out;
    // The folder's own files and not those of its subfolders, in whatever order the system lists
    // them.
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("fake_") || !(name.ends_with(".cpp") || name.ends_with(".hpp")))
            continue;
        if (std::regex_search(read_text(entry.path()), kWork))
            out.push_back(name);
    }
    return out;
}

TEST(Pieces, EveryPieceWithThreadsOrTimersAnswersWhetherItHasSettled) {
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        const Piece &p = kPieces[i];
        // The two exclude each other: a piece either has a function that answers or a text that
        // says why there is nothing to answer.
        EXPECT_FALSE(p.settle && p.settle_none) << p.name;
        if (p.settle_none) {
            // More than ten characters, so that an empty or token word does not pass for a reason.
            EXPECT_GT(std::string(p.settle_none).size(), 10u)
                << p.name << ": SETTLE_NONE says why it has nothing to answer";
        }
        const std::vector<std::string> work = threads_or_timers_in(kSource / p.folder);
        if (!work.empty()) {
            // The search only decides who must answer. A piece in which it finds nothing may still
            // register a settle function, and that is no failure.
            EXPECT_TRUE(p.settle || p.settle_none)
                << p.name << " runs threads or timers (" << work.front()
                << ") but answers nothing to settle: SETTLE <function> in its registration";
        }
    }
}

TEST(Pieces, InAnIdleProcessEveryPiecesSettleAnswerHasNothingInFlight) {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        if (!kPieces[i].settle)
            continue;
        ++answered;
        // A new report for each piece, so work noted by one is not blamed on the next.
        platform::SettleReport report;
        kPieces[i].settle(report);
        // The message is evaluated only when the expectation fails, which means that busy has an
        // entry by the time front() is called.
        EXPECT_TRUE(report.busy.empty()) << kPieces[i].name << ": " << report.busy.front();
        EXPECT_TRUE(report.timers.empty()) << kPieces[i].name;
        EXPECT_TRUE(report.waiting.empty()) << kPieces[i].name;
    }
    // A floor on the count keeps the test from passing with nothing checked, as it would if the
    // settle functions dropped out of the table.
    EXPECT_GE(answered, 8u) << "the pieces with timers and threads answer";
}

// Every source of a folder, as one text.
std::string sources_of(const fs::path &folder) {
    // The files are joined in directory order, which is not fixed, so a search in the result may
    // ask whether something occurs but not where. Unlike the search for threads, this one reads
    // the fakes too.
    std::string out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".cpp") || name.ends_with(".hpp"))
            out += read_text(entry.path());
    }
    return out;
}

TEST(Pieces, EveryScreenKindIsRegisteredByThePieceThatShowsItWithItsButtons) {
    std::map<std::string, std::string> kinds; // kind -> piece
    for (std::size_t i = 0; i < platform::kScreenKindCount; ++i) {
        const platform::ScreenKind &k = platform::kScreenKinds[i];
        EXPECT_TRUE(kinds.emplace(k.kind, k.piece).second) << k.kind << " is registered twice";
        const Piece *p = piece_named(k.piece);
        ASSERT_NE(p, nullptr) << k.kind;
        const std::string text = sources_of(kSource / p->folder);
        // The quotes belong to the search: without them a kind would also be found inside a longer
        // one or in an ordinary word of a comment.
        EXPECT_NE(text.find("\"" + std::string(k.kind) + "\""), std::string::npos)
            << k.piece << " registers the screen " << k.kind << ", which its sources never name";
        EXPECT_TRUE(k.anyButton() || !k.buttonNames().empty()) << k.kind;
        // A button is looked for as the first member of a braced initialiser, {"NAME", so its
        // label must stand in the piece's sources as a literal and match letter for letter.
        for (const std::string &button : k.buttonNames())
            EXPECT_NE(text.find("{\"" + button + "\""), std::string::npos)
                << k.kind << "'s button " << button << " is no button its piece makes";
    }
    // Where a screen is made, its kind is named: each such kind is its folder's piece's.
    static const std::regex kMade(
        R"re((?:SystemScreen>?\(|setKind\(|present\(self, root,)\s*"([a-z-]+)")re");
    std::size_t made = 0;
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        const std::string text = sources_of(kSource / kPieces[i].folder);
        // Each match is a place that makes a screen with a literal kind: SystemScreen("x"), a
        // template call that ends in SystemScreen>("x"), setKind("x") or present(self, root, "x").
        // A kind passed in a variable does not match.
        for (std::sregex_iterator it(text.begin(), text.end(), kMade), end; it != end; ++it) {
            ++made;
            const std::string kind = (*it)[1];
            auto known = kinds.find(kind);
            ASSERT_NE(known, kinds.end())
                << kPieces[i].name << " shows the screen " << kind
                << ", which it does not register: SCREENS " << kind << " \"BUTTON|...\"";
            // Being registered is not enough: the piece whose folder makes the screen must be the
            // one that registered the kind.
            EXPECT_EQ(known->second, kPieces[i].name) << kind;
        }
    }
    EXPECT_GE(made, kinds.size()) << "every kind is made somewhere";
}

// Each log line speaks for one voice whatever order the pieces registered in: every exported
// function's signature holds exactly one signature mark, and no plain line's mark begins
// another's.
TEST(Pieces, EveryLogLineSpeaksForOneRegisteredVoice) {
    std::vector<const LogVoice *> signature_marks, line_marks;
    for (std::size_t i = 0; i < kLogVoiceCount; ++i) {
        const LogVoice &v = kLogVoices[i];
        ASSERT_NE(piece_named(v.piece), nullptr) << v.mark;
        (v.signature ? signature_marks : line_marks).push_back(&v);
    }
    for (const api::Entry &e : api::entries) {
        // All the marks found are kept, not just their number, so the failure message can show
        // which voices compete for the function. No mark at all is a failure too.
        std::vector<std::string> holds;
        for (const LogVoice *v : signature_marks)
            if (e.signature.find(v->mark) != std::string_view::npos)
                holds.push_back(std::string(v->mark) + " (" + v->voice + ")");
        EXPECT_EQ(holds.size(), 1u)
            << e.signature << " holds the marks " << testing::PrintToString(holds)
            << ": LOG_SIGNATURES of the piece it speaks for";
    }
    // Plain lines are matched by how they begin. With the marks "ab" and "abc", a line "abcd"
    // would fit both and the order of the table would decide. Entries are compared by address, so
    // two voices with the same mark fail as well.
    for (const LogVoice *a : line_marks)
        for (const LogVoice *b : line_marks)
            EXPECT_TRUE(a == b || !std::string_view(b->mark).starts_with(a->mark))
                << "\"" << b->mark << "\" begins with \"" << a->mark << "\"";
    // A signature, when there is one, decides alone: the third case has a line that begins like
    // the store's and still speaks for core. Only a null signature lets the line decide, and then
    // only by its beginning.
    const struct {
        const char *signature;
        const char *line;
        const char *voice;
    } cases[] = {
        {"-[QoStore paymentQueue:updatedTransactions:]", "", "store"},
        {"int qohttps_create_request(const char *)", "", "https"},
        {"void something_else(void)", "store: not a plain line", "core"},
        {nullptr, "store: the renewal failed", "store"},
        {nullptr, "the store: not at the beginning", "core"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(log_voice_of(c.signature, c.line), c.voice) << c.line;
}

TEST(Pieces, EveryProfileFileIsRegisteredAndGathered) {
    std::set<std::string> gathered;
    for (std::size_t i = 0; i < platform::kProfileDefaultsCount; ++i)
        gathered.insert(platform::kProfileDefaults[i].source);
    std::set<std::string> declared;
    for (std::size_t i = 0; i < kPieceCount; ++i)
        if (kPieces[i].profile)
            declared.insert(kPieces[i].profile);
    // The defaults gathered into the program and the files the pieces declare must be the same
    // set, so neither a forgotten file nor a leftover one goes unnoticed.
    EXPECT_EQ(gathered, declared);
    for (const auto &entry : fs::directory_iterator(kSource / "src" / "platform")) {
        // Entries that are plain files need no test of their own: a path below a file does not
        // exist, so they fall out at the next line.
        const fs::path file = entry.path() / "profile.json";
        if (fs::exists(file)) {
            EXPECT_TRUE(declared.count(fs::relative(file, kSource).string()))
                << file << " is no piece's PROFILE: its keys would be unknown to every device";
        }
    }
}

// The dotted names of a profile's keys down to its leaves: an empty object is a leaf (its
// names are the developer's own).
void leaf_keys(const nlohmann::json &value, const std::string &prefix,
               std::vector<std::string> &out) {
    // {"a": {"b": 1, "c": {}}, "d": [2]} gives a.b, a.c and d. Arrays are leaves whatever they
    // hold, and names are joined with dots, which the caller later turns into a path.
    for (const auto &[key, inner] : value.items()) {
        if (inner.is_object() && !inner.empty())
            leaf_keys(inner, prefix + key + ".", out);
        else
            out.push_back(prefix + key);
    }
}

// A piece that reads keys checks every one of them: its defaults pass, and each key given a
// value no key can use is said in a line that names it, by that piece's check alone.
TEST(Pieces, EveryPieceThatReadsKeysChecksEachOfTheirValues) {
    std::map<std::string, platform::ProfileCheckFunction> checks;
    for (std::size_t i = 0; i < platform::kProfileCheckCount; ++i)
        EXPECT_TRUE(
            checks.emplace(platform::kProfileChecks[i].piece, platform::kProfileChecks[i].check)
                .second)
            << platform::kProfileChecks[i].piece << " checks twice";
    for (std::size_t i = 0; i < kPieceCount; ++i) {
        const Piece &piece = kPieces[i];
        auto found = checks.find(piece.name);
        // Both sides must agree: a profile without a check fails, and so does a check without a
        // profile.
        EXPECT_EQ(found != checks.end(), piece.profile != nullptr)
            << piece.name
            << ": a piece with a PROFILE gives a PROFILE_CHECK, and only such a piece";
        // The expectation above does not stop the test, so a piece that has only one of the two is
        // passed over here before the missing one is used.
        if (!piece.profile || found == checks.end())
            continue;
        const nlohmann::json defaults = nlohmann::json::parse(read_text(kSource / piece.profile));
        test::TempDir device;
        device.write("device.json", defaults.dump());
        std::vector<std::string> problems;
        found->second(platform::DeviceProfile(device.path()), problems);
        EXPECT_TRUE(problems.empty()) << piece.name << "'s own defaults: " << problems.front();

        std::vector<std::string> keys;
        leaf_keys(defaults, "", keys);
        for (const std::string &key : keys) {
            // Each round starts from the untouched defaults, so exactly one key is wrong at a time
            // and a problem reported can come from that key alone.
            nlohmann::json profile = defaults;
            // The dotted name becomes a JSON pointer: gamecenter.player.alias is set through
            // /gamecenter/player/alias. The value is an array inside an array, so it is no text,
            // number, truth value or object, and no list of such values either.
            profile[nlohmann::json::json_pointer("/" +
                                                 std::regex_replace(key, std::regex("\\."), "/"))] =
                nlohmann::json::array({nlohmann::json::array()});
            device.write("device.json", profile.dump());
            // The same vector serves all rounds and checks append to it; without this the count
            // below would include earlier keys.
            problems.clear();
            found->second(platform::DeviceProfile(device.path()), problems);
            const std::string said = problems.empty() ? "" : problems.front();
            EXPECT_EQ(problems.size(), 1u) << piece.name << ": " << key << " as [[]]";
            // The key, or the object of two names or more that holds it ("gamecenter.player"
            // for its alias).
            std::string named = key;
            // Shortens the name from the right until the message contains it, but keeps two parts:
            // gamecenter.player.alias may become gamecenter.player and no less. When the first and
            // last dot coincide, or there is none, the loop ends and the next line decides.
            while (said.find(named) == std::string::npos && named.rfind('.') != named.find('.'))
                named.erase(named.rfind('.'));
            EXPECT_NE(said.find(named), std::string::npos)
                << piece.name << ": " << key << " as [[]] is said as: " << said;
        }
    }
}

// What trel says at start and trelctl profile prints: the keys no piece knows first, then each
// piece's line, each prefixed with the file and kept to one line whatever a key holds.
TEST(Pieces, TheProblemsOfAProfileAreOneLineEachUnknownKeysFirst) {
    test::TempDir device;
    // In the raw string \n reaches the JSON parser as an escape, so these keys hold real line
    // breaks. The expected lines show them written as a backslash and an n again, which keeps each
    // problem on one line.
    device.write("device.json", R"({"network": "off", "scr\neens": 1, "screens": {"a\nb": 5}})");
    const std::string file = (device.path() / "device.json").string();
    EXPECT_EQ(platform::profile_problems(platform::DeviceProfile(device.path())),
              (std::vector<std::string>{
                  file + ": unknown key \"scr\\neens\" at the top level (nearest known key: "
                         "\"screens\")",
                  file + ": screens.a\\nb is not {\"button\": text, \"after_ms\": "
                         "milliseconds}; it gets its default answer",
                  file + ": network must be \"online\" or \"offline\"; the device is online"}));
}

// Every kind of event a source publishes is registered by a piece (so watch and wait take it),
// and every registered kind is published somewhere.
TEST(Pieces, EveryKindOfEventPublishedIsRegisteredAndEveryRegisteredOneIsPublished) {
    // The hub's own calls (a piece's helper of its own, `publish("refunded", ...)`, names an
    // event of a kind, not a kind).
    const std::regex publishing(
        R"re((?:events::publish|events::Hub::shared\(\)\.deliver_members)\("([a-z][a-z0-9_-]*)",)re");
    // A kind published from several files keeps the first one found; the file is there for the
    // message only.
    std::map<std::string, std::string> published; // kind, a file that publishes it
    // Recursive over all of src, unlike the tests that look at one folder, because any source may
    // publish an event.
    for (const auto &entry : fs::recursive_directory_iterator(kSource / "src")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp"))
            continue;
        const std::string text = read_text(entry.path());
        // The pattern wants a literal kind in lower case followed by a comma, that is, a call with
        // further arguments.
        for (std::sregex_iterator it(text.begin(), text.end(), publishing), end; it != end; ++it)
            published.emplace((*it)[1], fs::relative(entry.path(), kSource).string());
    }
    EXPECT_GE(published.size(), 10u); // the search finds the publishers
    for (const auto &[kind, file] : published)
        EXPECT_TRUE(platform::events::find_event_kind(kind))
            << file << " publishes the kind " << kind << ", which no piece registers (EVENTS)";
    for (std::size_t i = 0; i < platform::events::kEventKindCount; ++i) {
        const platform::events::EventKind &k = platform::events::kEventKinds[i];
        // The piece named by the registration must exist, whether or not the kind is one the hub
        // writes itself.
        EXPECT_TRUE(piece_named(k.piece)) << k.kind;
        // The hub writes "dropped" itself.
        if (std::string_view(k.kind) != "dropped") {
            EXPECT_TRUE(published.count(k.kind))
                << k.piece << " registers the kind " << k.kind << ", which nothing publishes";
        }
    }
}

} // namespace
} // namespace trel
