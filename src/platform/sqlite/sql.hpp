// SQL text written in the program: made only from a literal, at compile time, so values only
// ever go in as bound parameters and no outside text can become SQL.
#pragma once

namespace trel::platform::sqlite {

class Sql {
  public:
    consteval Sql(const char *text) : text_(text) {}
    const char *text() const { return text_; }

  private:
    const char *text_;
};

} // namespace trel::platform::sqlite
