// The user-defaults property list as it is read back (XML or binary): lookups, the XML
// writer over what was read, and a write that keeps the file's other keys.
#include <string>

#include "platform/device/user_defaults.hpp"
#include "platform/plist/plist_xml.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto file = fuzz::scratch() / "trel.plist";
    fuzz::write_file(file, fuzz::as_text(data, size));
    Plist whole = parse_plist(fuzz::as_text(data, size));
    if (whole) {
        std::optional<std::string> xml = plist_to_xml(whole.get());
        if (xml) {
            Plist again = parse_plist(*xml);
            if (!again || plist_get_node_type(again.get()) != plist_get_node_type(whole.get()))
                fuzz::broken("the XML written of a list does not read back");
        }
    }
    FileUserDefaults defaults(file);
    for (const char *key : {"highscore", "name", "", "trel.settings", "\xff"})
        if (Plist value = defaults.objectForKey(key))
            (void)plist_to_xml(value.get());
    Plist value(plist_new_string("v"));
    if (defaults.setObject("fuzz.key", value.get())) {
        Plist back = defaults.objectForKey("fuzz.key");
        if (!back || plist_get_node_type(back.get()) != PLIST_STRING)
            fuzz::broken("a stored value that does not read back");
    }
    return 0;
}
