// GETs of 1 KiB over loopback TLS against one local server, in one process, through:
// - the service: the exported qohttps_ functions over the shared session (warm: its
//   connections kept between rounds), and a private session made anew each round (cold);
// - a bare libcurl client written for this benchmark, the best this stack allows (warm and
//   cold, with libcurl's default upload buffer and with a 16 KiB one), and the same client
//   with the transfer options the service sets (what its behaviour costs inside libcurl);
// - the curl command-line tool (--parallel), a new process and new connections per run.
// The contenders take turns within a round, in an order that flips every round, so that each
// round pairs the service with the bare client under the same machine load. Also measured:
// the memory that one stored response holds.
//
// Usage: https_bench [rounds=20] [requests=1000] [only]
// `only` runs just the contenders whose name holds that text (for a profiler), e.g. "bare".
#include <curl/curl.h>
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/trel_api.h"
#include "platform/network/network.hpp"
#include "platform/urlloading/curl_url_session.hpp"
#include "services/qohttps/Qohttps.hpp"
#include "services/qorequest/QoRequestManager.hpp"
#include "tls_test_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char **environ;

namespace {

constexpr size_t kBodySize = 1024;
constexpr int kInFlight = 6; // the session's limit per origin over HTTP/1.x
constexpr auto kRunLimit = std::chrono::seconds(120);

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

// Times `work` (which returns the number of whole answers) in this process.
Run measure_in_process(trel::test::TlsTestServer &server, const std::function<int()> &work) {
    Run run;
    double cpu0 = server.cpuSeconds();
    size_t conn0 = server.connectionsAccepted();
    double self0 = process_cpu();
    auto t0 = Clock::now();
    run.ok = work();
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.serverCpu = server.cpuSeconds() - cpu0;
    run.connections = server.connectionsAccepted() - conn0;
    run.clientCpu = process_cpu() - self0 - run.serverCpu;
    return run;
}

// The scripts' way: create every request, then poll them once per "frame" (1 ms here),
// reading each body as it finishes. The three calls are the exported functions or a private
// service's methods.
struct ServiceCalls {
    std::function<int(const char *)> create;
    std::function<int(int)> status;
    std::function<const void *(int, size_t *)> data;
};

int fetch_through_service(const ServiceCalls &calls, const std::string &url, int requests,
                          const std::string &expect, std::vector<int> &ids) {
    int ok = 0;
    auto t0 = Clock::now();
    ids.clear();
    for (int i = 0; i < requests; ++i)
        ids.push_back(calls.create(url.c_str()));
    std::vector<int> open = ids;
    // A pass over the open requests every millisecond, as a game polls once a frame; a loop
    // that polled again at once while answers kept coming would spin on a core that the
    // network thread and the server need.
    while (!open.empty() && Clock::now() - t0 < kRunLimit) {
        std::erase_if(open, [&](int id) {
            int status = calls.status(id);
            if (status == 1)
                return false;
            size_t length = 0;
            const void *p = calls.data(id, &length);
            if (status == 0 && length == expect.size() &&
                std::memcmp(p, expect.data(), length) == 0)
                ++ok;
            return true;
        });
        if (!open.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ok;
}

const ServiceCalls kExported = {
    [](const char *url) { return qohttps_create_request_https(nullptr, url, ""); },
    [](int id) { return qohttps_get_request_status(id); },
    [](int id, size_t *length) { return qohttps_get_https_response_data(id, length); },
};

// A service over a session of its own, made for one round: every connection new.
Run run_service_cold(trel::test::TlsTestServer &server, const std::string &caFile, int requests) {
    const std::string url = server.url("/kib");
    const std::string expect = body_bytes();
    return measure_in_process(server, [&] {
        trel::platform::UrlSessionOptions options;
        options.caFile = caFile;
        trel::QoRequestManager registry;
        trel::platform::CurlUrlSession session(options);
        trel::Qohttps https(session, registry);
        https.initService();
        ServiceCalls calls = {
            [&](const char *u) { return https.createRequestHttps(u, ""); },
            [&](int id) { return registry.getRequestStatus(id); },
            [&](int id, size_t *length) { return https.responseData(id, length); },
        };
        std::vector<int> ids;
        return fetch_through_service(calls, url, requests, expect, ids);
    });
}

// The best client this stack allows, written for this benchmark: libcurl's multi interface
// driven by one thread; connections, DNS answers and TLS sessions shared; at most kInFlight
// transfers at once; each easy handle made once and used again with its options as they are;
// bodies into buffers that are kept. Certificates are checked as the service checks them:
// peer and host name verified, the test authority trusted beside the system's CA directory.
// It does no more than fetch: no header lines kept, cookies, redirects, content decoding or
// time limits, unless asked for the service's options (then it sets what the session sets,
// keeps the header lines and looks at the network switch as transfers progress, but still has
// no queue per origin and no completion handler).
class BareClient {
  public:
    BareClient(const std::string &caFile, bool smallUploadBuffer, bool serviceOptions = false) {
        share_ = curl_share_init();
        if (serviceOptions)
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        multi_ = curl_multi_init();
        const char *caPath = curl_version_info(CURLVERSION_NOW)->capath;
        for (Slot &s : slots_) {
            s.easy = curl_easy_init();
            curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
            curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &BareClient::on_body);
            curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
            curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(s.easy, CURLOPT_CAINFO, caFile.c_str());
            if (caPath)
                curl_easy_setopt(s.easy, CURLOPT_CAPATH, caPath);
            curl_easy_setopt(s.easy, CURLOPT_SHARE, share_);
            if (smallUploadBuffer) // libcurl's least; nothing is ever uploaded
                curl_easy_setopt(s.easy, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
            if (serviceOptions)
                set_service_options(s);
        }
    }
    ~BareClient() {
        for (Slot &s : slots_)
            curl_easy_cleanup(s.easy);
        curl_multi_cleanup(multi_);
        curl_share_cleanup(share_);
    }
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;

    // GETs `url` `requests` times, kInFlight at once; returns how many gave 200 and `expect`.
    int fetch(const std::string &url, int requests, const std::string &expect) {
        int started = 0, done = 0, ok = 0;
        auto launch = [&](Slot &s) {
            s.body.clear();
            curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
            curl_multi_add_handle(multi_, s.easy);
            ++started;
        };
        for (Slot &s : slots_)
            if (started < requests)
                launch(s);
        auto t0 = Clock::now();
        while (done < started && Clock::now() - t0 < kRunLimit) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                CURL *easy = msg->easy_handle;
                CURLcode result = msg->data.result;
                Slot *s = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &s);
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                ok += result == CURLE_OK && status == 200 && s->body == expect;
                ++done;
                curl_multi_remove_handle(multi_, easy);
                if (started < requests)
                    launch(*s);
            }
            if (done < started)
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (Slot &s : slots_) // a run cut off by the limit leaves nothing behind
            curl_multi_remove_handle(multi_, s.easy);
        return ok;
    }

  private:
    struct Slot {
        CURL *easy = nullptr;
        std::string body;
        std::string headerLines;
    };
    static size_t on_body(char *data, size_t size, size_t count, void *slot) {
        static_cast<Slot *>(slot)->body.append(data, size * count);
        return size * count;
    }
    // As the session's: a transfer is cut when the device goes offline.
    static int on_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return trel::platform::device_network_online() ? 0 : 1;
    }
    static size_t on_header(char *data, size_t size, size_t count, void *slot) {
        auto &s = *static_cast<Slot *>(slot);
        std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0)
            s.headerLines.clear();
        else
            s.headerLines.append(line);
        return size * count;
    }
    static void set_service_options(Slot &s) {
        CURL *e = s.easy;
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 60L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT, 604800L);
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(64) << 20);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &BareClient::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &BareClient::on_progress);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }

    CURLM *multi_ = nullptr;
    CURLSH *share_ = nullptr;
    Slot slots_[kInFlight];
};

// The bare client runs on a thread of its own, as the session's transfers do.
Run run_bare(trel::test::TlsTestServer &server, BareClient &client, int requests) {
    const std::string url = server.url("/kib");
    const std::string expect = body_bytes();
    return measure_in_process(server, [&] {
        int ok = 0;
        std::thread([&] { ok = client.fetch(url, requests, expect); }).join();
        return ok;
    });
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

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    double at = q * static_cast<double>(v.size() - 1);
    auto lo = static_cast<size_t>(at);
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double median(const std::vector<double> &v) {
    return quantile(v, 0.5);
}

struct Contender {
    Contender(const char *n, std::function<Run()> r) : name(n), run(std::move(r)) {}
    const char *name;
    std::function<Run()> run;
    std::vector<double> rates, cpu; // req/s, client CPU us/req, one per round
    Run last;
};

void print_run(const char *who, int round, const Run &r, int requests) {
    std::printf("  %-30s round %2d: %6.0f req/s  %.3f s  %d/%d ok  %3zu new conn.  client CPU "
                "%3.0f us/req  server CPU %3.0f us/req (busy %2.0f%% of a core)\n",
                who, round, requests / r.seconds, r.seconds, r.ok, requests, r.connections,
                r.clientCpu * 1e6 / requests, r.serverCpu * 1e6 / requests,
                100 * r.serverCpu / r.seconds);
}

void print_ratio(const char *what, const std::vector<double> &ratios) {
    std::printf("%s: median %.3f  (quartiles %.3f to %.3f, range %.3f to %.3f, %zu rounds)\n", what,
                median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0),
                quantile(ratios, 1), ratios.size());
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
    std::string only = argc > 3 ? argv[3] : "";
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
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::printf("%d GETs of %zu bytes over loopback TLS (HTTP/1.1 keep-alive, TLS 1.3, P-256), "
                "%d in flight, %u cores, %d rounds\n",
                requests, kBodySize, kInFlight, std::thread::hardware_concurrency(), rounds);
    const std::string url = server.url("/kib");
    std::vector<int> ids;
    long long heldBytes = 0;
    BareClient bareWarm(caFile, true), bareWarmDefault(caFile, false),
        bareWarmService(caFile, true, true);
    auto service = [&] {
        Run r = measure_in_process(
            server, [&] { return fetch_through_service(kExported, url, requests, body, ids); });
        // What the stored responses hold: the heap that forgetting them gives back.
        long long before = static_cast<long long>(mallinfo2().uordblks);
        for (int id : ids)
            qohttps_delete_https_response(id);
        long long after = static_cast<long long>(mallinfo2().uordblks);
        heldBytes = (before - after) / requests;
        for (int id : ids)
            qohttps_delete_request(id);
        return r;
    };
    std::vector<Contender> contenders = {
        {"Qohttps warm (qohttps_*)", service},
        {"bare libcurl warm, 16 KiB", [&] { return run_bare(server, bareWarm, requests); }},
        {"bare libcurl warm, default", [&] { return run_bare(server, bareWarmDefault, requests); }},
        {"bare libcurl warm, its options",
         [&] { return run_bare(server, bareWarmService, requests); }},
        {"Qohttps cold (own session)", [&] { return run_service_cold(server, caFile, requests); }},
        {"bare libcurl cold, 16 KiB",
         [&] {
             BareClient cold(caFile, true);
             return run_bare(server, cold, requests);
         }},
        {"curl --parallel (max 6)",
         [&] { return run_curl(server, requests, caFile, dir / "curl.out", kInFlight); }},
        {"curl --parallel (max 50)",
         [&] { return run_curl(server, requests, caFile, dir / "curl.out", 50); }},
    };
    auto chosen = [&](const Contender &c) {
        return std::string(c.name).find(only) != std::string::npos;
    };
    // The warm contenders (the first four) open their connections before the first round.
    for (size_t i = 0; i < 4; ++i) {
        if (!chosen(contenders[i]))
            continue;
        Run r = contenders[i].run();
        print_run(contenders[i].name, 0, r, requests);
    }

    // Qohttps warm over each bare warm client, per round.
    struct Ratio {
        size_t bare;
        const char *what;
        std::vector<double> perRound;
    };
    std::vector<Ratio> ratios = {{1, "16 KiB upload buffer", {}},
                                 {2, "default upload buffer", {}},
                                 {3, "the service's options", {}}};
    for (int round = 1; round <= rounds; ++round) {
        std::vector<size_t> order(contenders.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = round % 2 ? i : order.size() - 1 - i;
        for (size_t i : order) {
            Contender &c = contenders[i];
            if (!chosen(c))
                continue;
            c.last = c.run();
            print_run(c.name, round, c.last, requests);
            if (c.last.ok != requests) {
                std::printf("FAILED: not every request came back whole\n");
                return 1;
            }
            c.rates.push_back(requests / c.last.seconds);
            c.cpu.push_back(c.last.clientCpu * 1e6 / requests);
        }
        if (!chosen(contenders[0]))
            continue;
        std::printf("  round %2d: Qohttps / bare warm:", round);
        for (Ratio &r : ratios) {
            if (!chosen(contenders[r.bare]))
                continue;
            r.perRound.push_back(contenders[0].rates.back() / contenders[r.bare].rates.back());
            std::printf(" %.3f (%s)", r.perRound.back(), r.what);
        }
        std::printf("\n");
    }

    std::printf("\n%-30s %26s %28s\n", "medians over the rounds", "req/s (min to max)",
                "client CPU us/req (min to max)");
    for (const Contender &c : contenders)
        if (!c.rates.empty())
            std::printf("%-30s %8.0f (%6.0f to %6.0f) %10.1f (%5.1f to %5.1f)\n", c.name,
                        median(c.rates), quantile(c.rates, 0), quantile(c.rates, 1), median(c.cpu),
                        quantile(c.cpu, 0), quantile(c.cpu, 1));
    for (const Ratio &r : ratios)
        if (!r.perRound.empty())
            print_ratio(
                ("paired ratio Qohttps / bare libcurl warm, " + std::string(r.what)).c_str(),
                r.perRound);
    if (!contenders[0].rates.empty())
        std::printf("memory held per stored response (%zu-byte body, its header fields, table "
                    "entries): %lld bytes\n",
                    kBodySize, heldBytes);
    std::printf("server: %zu connections accepted, %zu requests served\n",
                server.connectionsAccepted(), server.requestsServed());
    server.stop();
    fs::remove_all(dir);
    return 0;
}
