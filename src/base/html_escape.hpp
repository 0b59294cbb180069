#pragma once
#include <string>
#include <string_view>

namespace palaverly::base {

// Text made safe inside HTML elements and quoted attribute values: & < > " ' as entities.
std::string escapeHtml(std::string_view text);

}  // namespace palaverly::base
