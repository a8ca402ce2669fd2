// Until the boot sequence lands, the executable answers the device queries and lists the
// exported interface: the smallest honest main job.
#include <cstdio>

#include "trel_api.h"
#include "trel_api_list.hpp"

int main() {
    char buf[4096];
    trel_get_current_locale(buf, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    std::printf("locale: %s\n", buf);
    trel_get_device_model(buf, sizeof buf - 1);
    std::printf("model: %s\n", buf);
    size_t n = trel_get_nsuserdefaults_data(buf, sizeof buf - 1);
    std::printf("saved defaults (%zu bytes):\n%s", n, buf);
    std::printf("exported functions: %zu\n", trel::api::entries.size());
    return 0;
}
