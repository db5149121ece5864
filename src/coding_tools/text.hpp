// The UTF-8 helpers of the launcher rules are the shared ones.
#pragma once

#include "support/text.hpp"

namespace quibel::coding_tools {

using support::cut_on_char_boundary;
using support::has_control_chars;
using support::is_valid_utf8;
using support::lossy_utf8;
using support::trim_white_space;

}  // namespace quibel::coding_tools
