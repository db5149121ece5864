// The tests' temporary folder is the shared one.
#pragma once

#include "unit/support/temp_dir.hpp"

namespace quibel::coding_tools::test_support {

using quibel::testing::TempDir;

}  // namespace quibel::coding_tools::test_support
