/*
 * Keeps a table of loaded modules that a crash handler can search by address.
 * refresh_crash_modules does the slow work beforehand, walking the loader's list, copying paths
 * and build ids into static storage; crash_module_at then only reads. An atomic index says which
 * table readers may use, while a mutex keeps refreshes from overlapping. At least one refresh must
 * have run before a lookup can find anything.
 */
#include "platform/backend/crash_modules.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace trel::platform {

namespace {

// Fixed bounds, since the tables are static. Modules beyond either bound are left out, and lookups
// in them give null.
constexpr std::size_t kModules = 512, kPathBytes = 96 * 1024;

struct Table {
    std::size_t count = 0;
    CrashModule modules[kModules];
    // Each module's `path` points into this array of its own table, so filling one table leaves
    // the other's paths intact.
    char paths[kPathBytes];
};

Table g_tables[2];
// -1 until the first table is published, then 0 or 1.
std::atomic<int> g_published{-1};
std::mutex g_refresh;
// The loader's counters as they stood for the published table; read and written under g_refresh.
unsigned long long g_adds = 0, g_subs = 0;

struct Counts {
    unsigned long long adds = 0, subs = 0;
};

int read_counts(dl_phdr_info *info, std::size_t size, void *data) {
    auto *counts = static_cast<Counts *>(data);
    // `size` is how much of the structure the loader filled in; the counters are read only if it
    // reaches past both.
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        counts->adds = info->dlpi_adds;
        counts->subs = info->dlpi_subs;
    }
    return 1; // the counters are the same in every entry: the first is enough
}

// The GNU build id among the module's notes, as they are in memory.
void build_id_of(const dl_phdr_info *info, char *hex) {
    hex[0] = '\0';
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        // Name and descriptor are each padded to this alignment. With 4, a 5-byte name takes 8
        // bytes, and the descriptor starts after those.
        const std::size_t align = ph.p_align == 8 ? 8 : 4;
        auto up = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
        const char *at = reinterpret_cast<const char *>(info->dlpi_addr + ph.p_vaddr);
        const char *end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto *note = reinterpret_cast<const ElfW(Nhdr) *>(at);
            const char *name = at + sizeof *note;
            const char *desc = name + up(note->n_namesz);
            const char *next = desc + up(note->n_descsz);
            // A note whose padded end passes the segment ends the walk of that segment; the next
            // PT_NOTE is still tried.
            if (next > end)
                break;
            // The size 4 counts the terminating zero of "GNU".
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                // Capped at 32 bytes, which gives 64 digits and a terminator: exactly the 65
                // characters of buildId. A 20-byte id gives 40 digits.
                std::size_t n = note->n_descsz < 32 ? note->n_descsz : 32;
                for (std::size_t b = 0; b < n; ++b) {
                    const auto byte = static_cast<unsigned char>(desc[b]);
                    hex[2 * b] = "0123456789abcdef"[byte >> 4];
                    hex[2 * b + 1] = "0123456789abcdef"[byte & 15];
                }
                hex[2 * n] = '\0';
                return;
            }
            at = next;
        }
    }
}

struct Filling {
    Table *table;
    std::size_t pathAt = 0;
    bool first = true;
};

const char *executable_path() {
    static char path[PATH_MAX] = {};
    static const bool read = [] {
        // readlink adds no terminator, so one byte is held back for it; a failed read leaves an
        // empty path.
        ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
        return true;
    }();
    (void)read;
    return path;
}

int add_module(dl_phdr_info *info, std::size_t, void *data) {
    auto *f = static_cast<Filling *>(data);
    Table &t = *f->table;
    const bool first = f->first;
    // Cleared before any return below, so that a later module without a name is never given the
    // executable's path.
    f->first = false;
    if (t.count == kModules)
        return 1;
    CrashModule &m = t.modules[t.count];
    m.bias = info->dlpi_addr;
    // Start values for a minimum and a maximum. Segments at 0x0 (0x200 long) and 0x400 (0x100
    // long) with bias 0x1000 give the span 0x1000 to 0x1500, the gap included.
    m.begin = UINTPTR_MAX;
    m.end = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (begin < m.begin)
            m.begin = begin;
        if (begin + ph.p_memsz > m.end)
            m.end = begin + ph.p_memsz;
    }
    if (m.end == 0)
        return 0; // nothing loaded of it
    // The main program has no name of its own here.
    const char *name =
        first && (!info->dlpi_name || !*info->dlpi_name) ? executable_path() : info->dlpi_name;
    const std::size_t length = name ? std::strlen(name) : 0;
    // A non-zero return stops the walk. `count` has not been raised yet, so the half-filled entry
    // stays out of the table.
    if (f->pathAt + length + 1 > kPathBytes)
        return 1;
    char *path = t.paths + f->pathAt;
    std::memcpy(path, name ? name : "", length);
    path[length] = '\0';
    f->pathAt += length + 1;
    m.path = path;
    build_id_of(info, m.buildId);
    ++t.count;
    return 0;
}

} // namespace

void refresh_crash_modules() {
    std::lock_guard lock(g_refresh);
    Counts counts;
    dl_iterate_phdr(read_counts, &counts);
    const int published = g_published.load(std::memory_order_relaxed);
    // The test for a published table makes the first call fill one even if the counters equal
    // their initial zeros.
    if (published >= 0 && counts.adds == g_adds && counts.subs == g_subs)
        return;
    const int next = published == 0 ? 1 : 0;
    Table &table = g_tables[next];
    table.count = 0;
    Filling filling{&table};
    dl_iterate_phdr(add_module, &filling);
    // These counts were taken before the table was filled. A module loaded in between makes them
    // differ at the next call, which then gathers again.
    g_adds = counts.adds;
    g_subs = counts.subs;
    // Release order makes the filled table visible to a reader that loads the index with acquire.
    g_published.store(next, std::memory_order_release);
}

// The result points into a static table that the second gathering from now overwrites, so it is
// for immediate use. `end` is exclusive.
const CrashModule *crash_module_at(std::uintptr_t address) {
    const int published = g_published.load(std::memory_order_acquire);
    if (published < 0)
        return nullptr;
    const Table &table = g_tables[published];
    for (std::size_t i = 0; i < table.count; ++i)
        if (address >= table.modules[i].begin && address < table.modules[i].end)
            return &table.modules[i];
    return nullptr;
}

} // namespace trel::platform
