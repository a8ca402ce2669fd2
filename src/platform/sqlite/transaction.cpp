#include "platform/sqlite/transaction.hpp"

#include <string>
#include <utility>

namespace trel::platform::sqlite {

Transaction::~Transaction() {
    if (!active_)
        return;
    // The failure that made us roll back is the one worth reporting, not the rollback's own.
    std::string reason = db_.error();
    if (!db_.exec("ROLLBACK") && !reason.empty())
        db_.recordError(std::move(reason));
}

bool Transaction::begin(Mode mode) {
    active_ = db_.exec(mode == Mode::Immediate ? Sql("BEGIN IMMEDIATE") : Sql("BEGIN"));
    return active_;
}

bool Transaction::commit() {
    if (!active_)
        return false;
    if (!db_.exec("COMMIT"))
        return false;
    active_ = false;
    return true;
}

} // namespace trel::platform::sqlite
