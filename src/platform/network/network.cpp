#include "platform/network/network.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/core/log.hpp"
#include "platform/device/profile_problems.hpp"

namespace trel::platform {

namespace {

std::atomic<bool> g_online{true};
std::once_flag g_read;

// The switch's lock: a change and its observers' calls are one step, so observers see the
// changes in the order they were made. Both live to the process's end (never destroyed, so a
// thread still switching while the process exits finds them).
std::mutex &switch_mutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}
std::map<int, std::function<void(bool)>> &observers() {
    static auto *table = new std::map<int, std::function<void(bool)>>;
    return *table;
}
int g_nextObserver = 1;

void read_profile() {
    std::call_once(g_read, [] {
        // Read where the folder is, without making it: a process with no device (a unit
        // test of a piece) is online. A bad value is said at start (check_network_profile).
        g_online.store(profile_network_online(DeviceProfile(default_device_folder()), nullptr));
    });
}

} // namespace

bool profile_network_online(const DeviceProfile &profile, std::string *problem) {
    const nlohmann::json &json = profile.json();
    auto it = json.find("network");
    if (it == json.end() || it->is_null())
        return true;
    if (it->is_string() && (*it == "online" || *it == "offline"))
        return *it == "online";
    note_profile_problem(problem,
                         "network must be \"online\" or \"offline\"; the device is online");
    return true;
}

void check_network_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    std::string problem;
    (void)profile_network_online(profile, &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

bool device_network_online() {
    read_profile();
    return g_online.load(std::memory_order_relaxed);
}

bool set_device_network_online(bool online) {
    read_profile();
    std::lock_guard lock(switch_mutex());
    bool was = g_online.exchange(online);
    if (was == online)
        return false;
    log_plain("network: the device is %s", online ? "online" : "offline");
    for (auto &[key, observer] : observers())
        observer(online);
    return true;
}

int add_device_network_observer(std::function<void(bool online)> observer) {
    std::lock_guard lock(switch_mutex());
    int key = g_nextObserver++;
    observers().emplace(key, std::move(observer));
    return key;
}

void remove_device_network_observer(int key) {
    std::lock_guard lock(switch_mutex());
    observers().erase(key);
}

} // namespace trel::platform
