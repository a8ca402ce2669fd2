// 1,000 GETs of 1 KiB over loopback TLS, through the exported qohttps_ functions and through
// the curl command-line tool (--parallel), against the same local server in the same run;
// and the memory that one stored response holds.
//
// Usage: https_bench [rounds=3] [requests=1000]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/trel_api.h"
#include "tls_test_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char **environ;

namespace {

constexpr size_t kBodySize = 1024;

struct Run {
    double seconds = 0;
    double serverCpu = 0;
    int ok = 0;
    size_t connections = 0; // opened during the run
    double clientCpu = 0;   // CPU time of the client: the curl process, or this process
                            // without the server's threads
};

double seconds(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

std::string body_bytes() {
    std::string body(kBodySize, '\0');
    for (size_t i = 0; i < kBodySize; ++i)
        body[i] = static_cast<char>(i * 13);
    return body;
}

// The scripts' way: create every request, then poll them once per "frame" (1 ms here),
// reading each body as it finishes.
Run run_qohttps(trel::test::TlsTestServer &server, int requests, std::vector<int> &ids) {
    const std::string url = server.url("/kib");
    const std::string expect = body_bytes();
    Run run;
    double cpu0 = server.cpuSeconds();
    size_t conn0 = server.connectionsAccepted();
    double self0 = process_cpu();
    auto t0 = Clock::now();
    ids.clear();
    for (int i = 0; i < requests; ++i)
        ids.push_back(qohttps_create_request_https(nullptr, url.c_str(), ""));
    std::vector<int> open = ids;
    auto deadline = t0 + std::chrono::seconds(120);
    while (!open.empty() && Clock::now() < deadline) {
        size_t before = open.size();
        std::erase_if(open, [&](int id) {
            int status = qohttps_get_request_status(id);
            if (status == 1)
                return false;
            size_t length = 0;
            const void *p = qohttps_get_https_response_data(id, &length);
            if (status == 0 && length == kBodySize && std::memcmp(p, expect.data(), length) == 0)
                ++run.ok;
            return true;
        });
        if (open.size() == before)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.serverCpu = server.cpuSeconds() - cpu0;
    run.connections = server.connectionsAccepted() - conn0;
    run.clientCpu = process_cpu() - self0 - run.serverCpu;
    return run;
}

Run run_curl(trel::test::TlsTestServer &server, int requests, const std::string &caFile,
             const fs::path &out, int parallelMax) {
    std::string glob = server.url("/kib?[1-" + std::to_string(requests) + "]");
    std::string max = std::to_string(parallelMax);
    std::vector<std::string> args = {"curl",      "--parallel", "--parallel-max",
                                     max,         "-s",         "-o",
                                     "/dev/null", "-w",         "%{http_code} %{size_download}\\n",
                                     "--cacert",  caFile,       glob};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Its progress meter (shown in parallel mode even with -s) and any error go here.
    std::string errors = out.string() + ".err";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    Run run;
    double cpu0 = server.cpuSeconds();
    size_t conn0 = server.connectionsAccepted();
    auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start curl\n");
        std::exit(1);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    run.clientCpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.serverCpu = server.cpuSeconds() - cpu0;
    run.connections = server.connectionsAccepted() - conn0;
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(out);
    std::string line;
    const std::string good = "200 " + std::to_string(kBodySize);
    while (std::getline(in, line))
        run.ok += line == good;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_run(const char *who, int round, const Run &r, int requests) {
    std::printf("  %-26s round %d: %6.0f req/s  %.3f s  %d/%d ok  %3zu new conn.  client CPU "
                "%3.0f us/req  server CPU %3.0f us/req (busy %2.0f%% of a core)\n",
                who, round, requests / r.seconds, r.seconds, r.ok, requests, r.connections,
                r.clientCpu * 1e6 / requests, r.serverCpu * 1e6 / requests,
                100 * r.serverCpu / r.seconds);
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (rounds < 1 || requests < 1)
        return 2;

    fs::path dir = fs::temp_directory_path() / ("trel-https-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    trel::test::Certificates certs = trel::test::make_certificates("trel bench authority");
    std::string caFile = (dir / "ca.pem").string();
    std::ofstream(caFile) << certs.caPem;
    std::ofstream(dir / "device.json") << R"({"https": {"ca_file": ")" << caFile << "\"}}";
    setenv("TREL_DEVICE", dir.c_str(), 1);

    const std::string body = body_bytes();
    trel::test::TlsTestServer server(certs, [&](const trel::test::HttpRequest &) {
        trel::test::HttpReply reply;
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        reply.body = body;
        return reply;
    });
    qohttps_init_service();

    std::printf("%d GETs of %zu bytes over loopback TLS (HTTP/1.1 keep-alive, TLS 1.3, P-256), "
                "%u cores\n",
                requests, kBodySize, std::thread::hardware_concurrency());
    std::vector<double> q, c, c6, qCpu, cCpu, c6Cpu; // rates, client CPU us/req
    std::vector<int> ids;
    long long heldBytes = 0;
    for (int round = 1; round <= rounds; ++round) {
        Run cr = run_curl(server, requests, caFile, dir / "curl.out", 50);
        print_run("curl --parallel (max 50)", round, cr, requests);
        Run cr6 = run_curl(server, requests, caFile, dir / "curl.out", 6);
        print_run("curl --parallel (max 6)", round, cr6, requests);
        Run qr = run_qohttps(server, requests, ids);
        print_run("Qohttps (qohttps_*)", round, qr, requests);
        if (cr.ok != requests || cr6.ok != requests || qr.ok != requests) {
            std::printf("FAILED: not every request came back whole\n");
            return 1;
        }
        c.push_back(requests / cr.seconds);
        c6.push_back(requests / cr6.seconds);
        q.push_back(requests / qr.seconds);
        cCpu.push_back(cr.clientCpu * 1e6 / requests);
        c6Cpu.push_back(cr6.clientCpu * 1e6 / requests);
        qCpu.push_back(qr.clientCpu * 1e6 / requests);

        // What the stored responses hold: the heap that forgetting them gives back.
        long long before = static_cast<long long>(mallinfo2().uordblks);
        for (int id : ids)
            qohttps_delete_https_response(id);
        long long after = static_cast<long long>(mallinfo2().uordblks);
        heldBytes = (before - after) / requests;
        for (int id : ids)
            qohttps_delete_request(id);
    }
    double qm = median(q), cm = median(c), cm6 = median(c6);
    std::printf("median: Qohttps %.0f req/s, curl --parallel %.0f req/s (max 6: %.0f req/s)\n", qm,
                cm, cm6);
    std::printf("ratio Qohttps / curl --parallel: %.2f  (against max 6: %.2f)\n", qm / cm,
                qm / cm6);
    std::printf("median client CPU per request: Qohttps %.0f us, curl --parallel %.0f us (max 6: "
                "%.0f us)\n",
                median(qCpu), median(cCpu), median(c6Cpu));
    std::printf("memory held per stored response (%zu-byte body, its header fields, table "
                "entries): %lld bytes\n",
                kBodySize, heldBytes);
    std::printf("server: %zu connections accepted, %zu requests served\n",
                server.connectionsAccepted(), server.requestsServed());
    server.stop();
    fs::remove_all(dir);
    return 0;
}
