// A transaction that rolls back unless committed.
#pragma once

#include "platform/sqlite/database.hpp"

namespace trel::platform::sqlite {

class Transaction {
  public:
    enum class Mode {
        Deferred,  // takes locks as the statements need them (a read)
        Immediate, // takes the write lock at once, so a write cannot meet a busy database later
    };

    explicit Transaction(Database &db) : db_(db) {}
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    bool begin(Mode mode = Mode::Immediate);
    // False when the commit failed; the transaction is then still open, and rolls back
    // when it goes.
    bool commit();
    bool active() const { return active_; }

  private:
    Database &db_;
    bool active_ = false;
};

} // namespace trel::platform::sqlite
