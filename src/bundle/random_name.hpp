// Names for what the bundle code makes beside a file or folder before moving it into place.
#pragma once

#include <string>
#include <string_view>

namespace quibel::bundle {

// `prefix` followed by eight random hexadecimal characters.
std::string random_name(std::string_view prefix);

}  // namespace quibel::bundle
