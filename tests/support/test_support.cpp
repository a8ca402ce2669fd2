/*
 * Gives tests a self-removing folder and a recorder that takes the place of the log sink while it
 * lives. The recorder's queries each work on a copy of the lines taken under the mutex, so threads
 * may go on logging during a search.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace trel::test {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside `pattern` itself, which then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string &relative, std::string_view contents) const {
    std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
}

namespace {
// The length of a leading "(<seconds with six decimals>) ", or 0 when the line has none.
std::size_t time_head_length(std::string_view line) {
    std::size_t i = 0;
    if (line.size() < 2 || line[i++] != '(')
        return 0;
    if (line[i] == '-')
        ++i;
    std::size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i, ++digits;
    if (digits == 0 || i >= line.size() || line[i++] != '.')
        return 0;
    for (int d = 0; d < 6; ++d, ++i)
        if (i >= line.size() || line[i] < '0' || line[i] > '9')
            return 0;
    // For "(1.234567) x" `i` is 9 here, so the result is 11.
    if (line.substr(i, 2) != ") ")
        return 0;
    return i + 2;
}
} // namespace

LogCapture::LogCapture() {
    // The sink holds `this`, and the destructor puts the previous one back, so nested captures
    // must end in reverse order of their creation.
    previous_ = set_log_sink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    set_log_sink(std::move(previous_));
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string LogCapture::text() const {
    std::string all;
    // lines() locks and releases the mutex itself; holding it here as well would deadlock.
    for (const std::string &line : lines())
        all.append(line).push_back('\n');
    return all;
}

bool LogCapture::contains(std::string_view part) const {
    for (const std::string &line : lines())
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

int LogCapture::count(std::string_view signature, std::string_view message, bool block) const {
    std::string tail =
        std::string(signature) + (block ? "_block_invoke" : "") + " - " + std::string(message);
    int n = 0;
    // A line without a time head never counts, even if the rest matches.
    for (const std::string &line : lines())
        if (time_head_length(line) > 0 && line.substr(time_head_length(line)) == tail)
            ++n;
    return n;
}

bool LogCapture::wait_for(std::string_view part, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    // Looking comes before the deadline check, so even a zero limit gets one look.
    while (!contains(part)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace trel::test
