// The user-defaults property list as it is read back (XML or binary): the XML writer over what
// was read, every value as a lookup hands it out, and a write that keeps the file's other keys,
// then a lookup of what it wrote.
//
// A lookup reads and parses the whole file (edits made while the game runs are seen), so the
// same bytes parsed once more tell the fuzzer nothing new: the input goes through the
// defaults' own reading once, and the values of every key of the list read here are handed
// out as a lookup hands one out (a copy of the value, which the target writes as XML).
#include <cstdlib>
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
    if (whole && plist_get_node_type(whole.get()) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(whole.get(), &it);
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(whole.get(), it, &key, &item);
            std::free(key);
            if (!item)
                break;
            Plist value(plist_copy(item));
            (void)plist_to_xml(value.get());
        }
        std::free(it);
    }
    // The write reads the file first, as every lookup does (the input, through the defaults'
    // own reading), and keeps its other keys; the lookup after it reads what was written.
    FileUserDefaults defaults(file);
    Plist value(plist_new_string("v"));
    if (defaults.setObject("fuzz.key", value.get())) {
        Plist back = defaults.objectForKey("fuzz.key");
        if (!back || plist_get_node_type(back.get()) != PLIST_STRING)
            fuzz::broken("a stored value that does not read back");
    }
    return 0;
}
