// Prints CLOCK_MONOTONIC in nanoseconds the moment it starts: the command of the exec
// benchmark, whose start is what it times.
#include <cstdio>
#include <ctime>

int main() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::printf("%lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    return 0;
}
