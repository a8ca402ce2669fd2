// A store's schema, as the ordered steps that made it: step N takes a store from version N - 1
// to version N, and a store records the version it is at in PRAGMA user_version. Opening a
// store runs the steps it has not had yet, all in one transaction; a store that records a
// version above the last step is from a newer trel and is refused, never altered.
//
// Version 1 is each store's first schema, made with CREATE ... IF NOT EXISTS, so a store of
// version 0 (new, or from before stores carried a version) takes step 1 alike. Later steps
// are plain statements that change the tables (ALTER TABLE ..., CREATE TABLE ..., UPDATE ...
// to fill a new column). A step, once released, is never edited: a change is a new step at the
// end of the list.
#pragma once

#include <span>

#include "platform/sqlite/sql.hpp"

namespace trel::platform::sqlite {

class Database;

struct SchemaStep {
    std::span<const Sql> statements; // run in order
    // What SQL alone cannot say (values re-encoded row by row), run after the statements;
    // false fails the step, with the reason recorded on the database.
    bool (*code)(Database &) = nullptr;
};

struct Schema {
    std::span<const SchemaStep> steps; // version 1 first
    int version() const { return static_cast<int>(steps.size()); }
};

} // namespace trel::platform::sqlite
