// The page's command for revealing a saved file.
#pragma once

#include "ipc/command.hpp"

namespace quibel::saved_files {

// cmd_reveal_saved_file.
ipc::Commands commands();

}  // namespace quibel::saved_files
