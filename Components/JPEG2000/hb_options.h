#pragma once
// The codec drivers' option strings: whitespace-separated items name=value (a
// bare name is an item with an empty value); names are letters, digits and
// underscores, values run to the next white space. Parsing stops quietly at
// the first malformed item.
#include <functional>
#include <string>

namespace pelmora {

void hb_parse_options(
    const char* Options,
    const std::function<void(const std::string& name, const std::string& value)>& item);

} // namespace pelmora
