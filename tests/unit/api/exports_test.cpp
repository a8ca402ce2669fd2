// The executable exports every function of the API list, and nothing else of ours.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "api/trel_api_list.hpp"

namespace {

// Defined, global function symbols of an ELF file's dynamic symbol table.
std::set<std::string> exported_functions(const char *path) {
    std::set<std::string> names;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return names;
    struct stat st {};
    fstat(fd, &st);
    void *map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return names;
    const auto *base = static_cast<const char *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64) {
        const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
        for (int i = 0; i < eh->e_shnum; ++i) {
            if (sh[i].sh_type != SHT_DYNSYM)
                continue;
            const char *strtab = base + sh[sh[i].sh_link].sh_offset;
            const auto *sym = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
            for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k)
                if (sym[k].st_shndx != SHN_UNDEF && ELF64_ST_TYPE(sym[k].st_info) == STT_FUNC &&
                    ELF64_ST_BIND(sym[k].st_info) == STB_GLOBAL)
                    names.insert(strtab + sym[k].st_name);
        }
    }
    munmap(map, st.st_size);
    return names;
}

TEST(Exports, TheExecutableExportsTheApi) {
    std::set<std::string> exported = exported_functions(TREL_EXECUTABLE);
    ASSERT_FALSE(exported.empty()) << "cannot read " << TREL_EXECUTABLE;
    std::set<std::string> listed;
    for (const trel::api::Entry &e : trel::api::entries) {
        listed.emplace(e.name);
        EXPECT_TRUE(exported.count(std::string(e.name))) << e.name << " is not exported";
    }
    // Everything our own code exports is on the list; the rest belong to the libraries the
    // executable carries (the game framework's entry points, the start-up function).
    for (const std::string &name : exported) {
        bool ours = name.rfind("trel_", 0) == 0 || name.rfind("qo", 0) == 0 ||
                    name.rfind("gkw_", 0) == 0 || name.rfind("skw_", 0) == 0;
        if (ours) {
            EXPECT_TRUE(listed.count(name)) << name << " is exported but not on the API list";
        }
    }
}

} // namespace
