// Writes trel_ffi.lua, the module through which a game binds every exported function:
//   local C = require("trel_ffi")
#include <cstdio>
#include <fstream>

#include "api/trel_api_list.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <trel_ffi.lua>\n", argc > 0 ? argv[0] : "trel_ffi_gen");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "-- Generated from the API list of trel; do not edit.\n"
           "-- local C = require(\"trel_ffi\") binds every function the executable exports.\n"
           "local ffi = require(\"ffi\")\n"
           "ffi.cdef[[\n"
        << trel::api::cdef_text()
        << "]]\n"
           "return ffi.C\n";
    out.close();
    return out ? 0 : 1;
}
