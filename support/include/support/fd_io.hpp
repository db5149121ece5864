// Whole-buffer writes to a descriptor.
#pragma once

#include <string_view>

namespace quibel::support {

// Writes all of `bytes`, going on after short writes and interruptions; false (errno set) on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace quibel::support
