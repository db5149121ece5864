// Folder work in the cache that never follows a link (support/beneath.hpp), and names for what is
// made there.
#pragma once

#include <string>
#include <string_view>

#include "support/beneath.hpp"

namespace quibel::bundle {

using support::open_beneath;
using support::open_folder;
using support::open_folder_beneath;

// `prefix` followed by eight random hexadecimal characters.
std::string random_name(std::string_view prefix);

}  // namespace quibel::bundle
