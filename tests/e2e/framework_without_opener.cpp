// A shared library with the framework's version query and no module opener: a framework
// library that the host must refuse.
extern "C" __attribute__((visibility("default"))) const char *love_version(void) {
    return "0.10.2";
}
