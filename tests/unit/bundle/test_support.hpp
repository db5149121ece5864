// Small helpers shared by the bundle tests: the shared temporary folder and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

#include "unit/support/temp_dir.hpp"

namespace bundle_test {

using quibel::testing::TempDir;

inline std::string slurp(const std::filesystem::path& p) { return quibel::testing::read_bytes(p); }

// Writes the file, making its folders first.
inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  quibel::testing::write_bytes(p, bytes);
}

}  // namespace bundle_test
