// Copies of stores taken together, through SQLite's backup interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace trel::platform::sqlite {

struct StoreCopy {
    std::filesystem::path from; // a store, maybe open in this process or another
    std::filesystem::path to;   // a new file: it must not exist
};

// Copies every store at one moment: each store's write lock is taken and all are held at once
// while each is copied, so the copies are the state that a process ended at that moment would
// leave (which every store survives), whatever commits went on around it. A copy holds every
// committed row, those still in the store's write-ahead log too, and is one file alone (mode
// 0600), with nothing beside it. The stores are not changed.
//
// A lock another connection holds is waited for, all locks given up and taken again while
// it is held, for at most `patience`. A store that nobody can write (in a read-only folder)
// is copied as it is, without a lock. False, with "<file>: <reason>", when a
// store cannot be read or a copy made; copies made by then are left for the caller to remove.
bool copy_stores_together(const std::vector<StoreCopy> &copies, std::chrono::milliseconds patience,
                          std::string *error);

} // namespace trel::platform::sqlite
