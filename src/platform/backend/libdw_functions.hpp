// elfutils' libdw, which the crash reports' reader opens when it first names a frame, and the
// functions it looks up in it (libdw_library.cpp). The package's dependency on libdw is made
// from the same list (cmake/packaging.cmake), so a function added here is one the package's
// libdw must have.
#pragma once

#define TREL_LIBDW_LIBRARY "libdw.so.1"

// clang-format off
#define TREL_LIBDW_FUNCTIONS(X) \
    X(dwfl_begin) \
    X(dwfl_end) \
    X(dwfl_report_begin) \
    X(dwfl_report_elf) \
    X(dwfl_report_end) \
    X(dwfl_build_id_find_elf) \
    X(dwfl_standard_find_debuginfo) \
    X(dwfl_offline_section_address) \
    X(dwfl_module_build_id) \
    X(dwfl_module_addrinfo) \
    X(dwfl_module_getsrc) \
    X(dwfl_lineinfo) \
    X(dwfl_module_addrdie) \
    X(dwfl_module_getdwarf) \
    X(dwarf_getscopes) \
    X(dwarf_getscopes_die) \
    X(dwarf_offdie) \
    X(dwarf_dieoffset) \
    X(dwarf_tag) \
    X(dwarf_diename) \
    X(dwarf_attr) \
    X(dwarf_attr_integrate) \
    X(dwarf_formstring) \
    X(dwarf_formudata) \
    X(dwarf_getsrcfiles) \
    X(dwarf_filesrc)
// clang-format on
