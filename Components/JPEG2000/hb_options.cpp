/*
 * Splits an option string into name and value items and calls item for each, in order; it stops
 * without a call at an item whose name is empty or is followed by anything but '=', white space or
 * the end.
 */
#include "Components/JPEG2000/hb_options.h"

#include <cctype>

namespace pelmora {

void hb_parse_options(
    const char* Options,
    const std::function<void(const std::string& name, const std::string& value)>& item) {
    const char* p = Options ? Options : "";
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (;;) {
        while (space(*p))
            ++p;
        if (!*p) return;
        const char* nameStart = p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')
            ++p;
        if (p == nameStart) return; // malformed item
        const std::string name(nameStart, p);
        std::string value;
        // The value runs from after '=' to the next white space, so "a=b=c" gives name a and value
        // "b=c", and "rate=" gives an empty value, like a bare name.
        if (*p == '=') {
            const char* v = ++p;
            while (*p && !space(*p))
                ++p;
            value.assign(v, p);
        } else if (*p && !space(*p)) {
            return;
        }
        item(name, value);
    }
}

} // namespace pelmora
