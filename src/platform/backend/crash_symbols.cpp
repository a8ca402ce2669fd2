#include "platform/backend/crash_symbols.hpp"

#include <cxxabi.h>
#include <dwarf.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/backend/libdw_library.hpp"

namespace trel::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string demangled(const char *name) {
    if (!name)
        return {};
    int status = 0;
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    return out;
}

std::string hex_of(const unsigned char *bits, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
        out += "0123456789abcdef"[bits[i] >> 4];
        out += "0123456789abcdef"[bits[i] & 15];
    }
    return out;
}

std::string hex_text(unsigned long long v) {
    char digits[20];
    auto r = std::to_chars(digits, digits + sizeof digits, v, 16);
    return "0x" + std::string(digits, r.ptr);
}

// One module as the reports name it (path and build id), open for reading once.
struct Module {
    explicit Module(const Libdw &library) : dw(library) {}
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    const Libdw &dw;
    Dwfl_Callbacks callbacks{};
    std::string searchPath; // the debug-information folders, as libdwfl reads them
    char *searchPathText = nullptr;
    Dwfl *dwfl = nullptr;
    Dwfl_Module *module = nullptr;
    std::string why; // when `module` is null: why the frames cannot be named
    std::string debugFile;

    ~Module() {
        if (dwfl)
            dw.dwfl_end(dwfl);
    }
};

// The folders that may hold the module's debug information by build id or debug link.
std::vector<fs::path> debug_roots(const fs::path &module) {
    std::vector<fs::path> roots;
    std::error_code ec;
    fs::path dir = module.parent_path();
    std::string last = dir.filename().string();
    if (last == "bin" || last == "lib" || last == "sbin" || last == "libexec") {
        fs::path root = dir.parent_path() / "lib" / "debug";
        if (fs::is_directory(root, ec) && root != "/usr/lib/debug")
            roots.push_back(root);
    }
    roots.emplace_back("/usr/lib/debug");
    return roots;
}

// The module's file reported into a Dwfl of its own at its own addresses; null when it does not
// read as an ELF file.
Dwfl_Module *report(Module &m, const fs::path &file) {
    const Libdw &dw = m.dw;
    if (m.dwfl)
        dw.dwfl_end(m.dwfl);
    m.dwfl = dw.dwfl_begin(&m.callbacks);
    if (!m.dwfl)
        return nullptr;
    dw.dwfl_report_begin(m.dwfl);
    // Base 0 with p_vaddr added: a module's addresses are its own, as the report's offsets are.
    Dwfl_Module *mod =
        dw.dwfl_report_elf(m.dwfl, file.filename().c_str(), file.c_str(), -1, 0, true);
    dw.dwfl_report_end(m.dwfl, nullptr, nullptr);
    return mod;
}

std::string build_id_of(const Libdw &dw, Dwfl_Module *mod) {
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    int n = dw.dwfl_module_build_id(mod, &bits, &vaddr);
    return n > 0 ? hex_of(bits, n) : std::string();
}

std::unique_ptr<Module> open_module(const Libdw &dw, const std::string &path,
                                    const std::string &buildId) {
    auto m = std::make_unique<Module>(dw);
    std::vector<fs::path> roots = debug_roots(path);
    m->searchPath = ":.debug";
    for (const fs::path &r : roots)
        m->searchPath += ":" + r.string();
    m->searchPathText = m->searchPath.data();
    m->callbacks.find_elf = dw.dwfl_build_id_find_elf;
    m->callbacks.find_debuginfo = dw.dwfl_standard_find_debuginfo;
    m->callbacks.section_address = dw.dwfl_offline_section_address;
    m->callbacks.debuginfo_path = &m->searchPathText;

    std::error_code ec;
    std::string found;
    if (fs::is_regular_file(path, ec)) {
        if (Dwfl_Module *mod = report(*m, path)) {
            found = build_id_of(dw, mod);
            if (buildId.empty() || found == buildId) {
                m->module = mod;
                return m;
            }
        }
    }
    // The file is gone or is another build now: only a debug file of the crash's build id
    // names its frames.
    if (buildId.size() > 2)
        for (const fs::path &r : roots) {
            fs::path debug =
                r / ".build-id" / buildId.substr(0, 2) / (buildId.substr(2) + ".debug");
            if (!fs::is_regular_file(debug, ec))
                continue;
            if (Dwfl_Module *mod = report(*m, debug); mod && build_id_of(dw, mod) == buildId) {
                m->module = mod;
                m->debugFile = debug.string();
                return m;
            }
        }
    if (!fs::exists(path, ec))
        m->why = "the module's file is gone and no debug file of its build id is installed";
    else if (!found.empty())
        m->why = "the module's file is another build now (build id " + found +
                 ") and no debug file of the crash's build id is installed";
    else
        m->why = "the module's file cannot be read as an ELF file";
    return m;
}

// A function's name from its DWARF entry: the linkage name demangled, else its own name.
std::string die_function(const Libdw &dw, Dwarf_Die *die) {
    Dwarf_Attribute attr;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
        if (dw.dwarf_attr_integrate(die, name, &attr))
            if (const char *text = dw.dwarf_formstring(&attr))
                return demangled(text);
    const char *name = dw.dwarf_diename(die);
    return name ? name : "";
}

// The place an inlined call was made from: its file (by the unit's file table) and line.
void call_site(const Libdw &dw, Dwarf_Die *inlined, Dwarf_Die *unit, json &into) {
    Dwarf_Attribute attr;
    Dwarf_Word file = 0, line = 0;
    Dwarf_Files *files = nullptr;
    std::size_t count = 0;
    into["file"] = nullptr;
    into["line"] = nullptr;
    if (dw.dwarf_formudata(dw.dwarf_attr(inlined, DW_AT_call_file, &attr), &file) == 0 &&
        dw.dwarf_getsrcfiles(unit, &files, &count) == 0 && file < count)
        if (const char *name = dw.dwarf_filesrc(files, file, nullptr, nullptr))
            into["file"] = name;
    if (dw.dwarf_formudata(dw.dwarf_attr(inlined, DW_AT_call_line, &attr), &line) == 0)
        into["line"] = line;
}

void name_frame(const Libdw &dw, Dwfl_Module *mod, GElf_Addr address, json &frame) {
    frame["function"] = nullptr;
    frame["file"] = nullptr;
    frame["line"] = nullptr;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char *symbol =
        dw.dwfl_module_addrinfo(mod, address, &offset, &sym, nullptr, nullptr, nullptr);
    if (Dwfl_Line *line = dw.dwfl_module_getsrc(mod, address)) {
        int lineNo = 0;
        if (const char *file =
                dw.dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr)) {
            frame["file"] = file;
            frame["line"] = lineNo;
        }
    }
    // The scopes at the address, innermost first: inlined calls, then the function they are in.
    std::vector<json> inlined;
    std::string innermost;
    Dwarf_Addr bias = 0;
    if (Dwarf_Die *unit = dw.dwfl_module_addrdie(mod, address, &bias)) {
        Dwarf_Die *scopes = nullptr;
        int n = dw.dwarf_getscopes(unit, address - bias, &scopes);
        // Past an inlined call those are the scopes of its abstract definition; the scopes
        // that hold the innermost one where it was inlined are its parents as DIEs.
        Dwarf_Die innermostDie;
        Dwarf_Addr dwarfBias = 0;
        Dwarf *dwarf = dw.dwfl_module_getdwarf(mod, &dwarfBias);
        if (n > 0 && dwarf &&
            dw.dwarf_offdie(dwarf, dw.dwarf_dieoffset(&scopes[0]), &innermostDie)) {
            std::free(scopes);
            scopes = nullptr;
            n = dw.dwarf_getscopes_die(&innermostDie, &scopes);
        }
        Dwarf_Die *inner = nullptr; // the inlined call the next function made
        for (int i = 0; i < n; ++i) {
            int tag = dw.dwarf_tag(&scopes[i]);
            if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram)
                continue;
            std::string name = die_function(dw, &scopes[i]);
            if (!inner) {
                innermost = name;
            } else {
                json call = {{"function", name}};
                call_site(dw, inner, unit, call);
                inlined.push_back(std::move(call));
            }
            if (tag == DW_TAG_subprogram)
                break;
            inner = &scopes[i];
        }
        std::free(scopes);
    }
    if (!innermost.empty())
        frame["function"] = innermost;
    else if (symbol)
        frame["function"] = demangled(symbol) + (offset ? "+" + hex_text(offset) : std::string());
    if (!inlined.empty())
        frame["inlined_into"] = std::move(inlined);
}

std::optional<GElf_Addr> parse_hex(const json &text) {
    if (!text.is_string())
        return std::nullopt;
    std::string s = text.get<std::string>();
    if (!s.starts_with("0x"))
        return std::nullopt;
    GElf_Addr v = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Module>> &modules() {
    static auto *kept = new std::map<std::string, std::unique_ptr<Module>>();
    return *kept;
}

} // namespace

json symbolize_crash_frames(const json &frames) {
    return symbolize_crash_frames(frames, libdw());
}

json symbolize_crash_frames(const json &frames, const Libdw &dw) {
    json out = json::array();
    if (!frames.is_array())
        return out;
    std::lock_guard lock(g_mutex);
    // Modules read with the process's own libdw are kept; those of another are read for this
    // call only.
    std::map<std::string, std::unique_ptr<Module>> ownModules;
    auto &kept = &dw == &libdw() ? modules() : ownModules;
    for (const json &given : frames) {
        if (!given.is_object())
            continue;
        json frame = {{"address", given.value("address", json())},
                      {"module", given.value("module", json())},
                      {"build_id", given.value("build_id", json())},
                      {"offset", given.value("offset", json())},
                      {"function", nullptr},
                      {"file", nullptr},
                      {"line", nullptr}};
        const bool exact = given.value("exact", false) == true;
        if (exact)
            frame["exact"] = true;
        std::optional<GElf_Addr> offset = parse_hex(frame["offset"]);
        if (!frame["module"].is_string()) {
            frame["why"] = "the address is in no module (code made at run time, or a module "
                           "loaded after the last frame)";
        } else if (!offset) {
            frame["why"] = "the frame has no offset in its module";
        } else if (!dw.usable()) {
            frame["why"] = dw.why;
        } else {
            std::string path = frame["module"].get<std::string>();
            std::string buildId = frame["build_id"].is_string()
                                      ? frame["build_id"].get<std::string>()
                                      : std::string();
            std::unique_ptr<Module> &m = kept[path + '\n' + buildId];
            if (!m)
                m = open_module(dw, path, buildId);
            if (!m->module) {
                frame["why"] = m->why;
            } else {
                // A return address is the instruction after the call: its line is the call's
                // only one byte earlier.
                name_frame(dw, m->module, exact || *offset == 0 ? *offset : *offset - 1, frame);
                if (!m->debugFile.empty())
                    frame["debug_file"] = m->debugFile;
                if (frame["function"].is_null())
                    frame["why"] = "no symbol and no debug information for it in the module";
            }
        }
        out.push_back(std::move(frame));
    }
    return out;
}

} // namespace trel::platform
