/*
 * Reveals a saved file in the system file manager only when its normalized absolute path is an
 * existing regular file inside the allowed scope; every refusal returns the same kOutsideScope
 * message.
 */
#include "desktop/saved_files.hpp"

#include <sys/stat.h>

namespace quibel::saved_files {

Result<void, std::string> cmd_reveal_saved_file(const host::FsScope* scope, host::FileManager& files,
                                                const std::string& path) {
  const auto normal = host::normal_absolute_path(path);
  struct stat st {};
  if (!normal || ::stat(normal->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || scope == nullptr ||
      !scope->is_allowed(normal->native())) {
    return err(std::string(kOutsideScope));
  }
  return files.reveal(*normal);
}

}  // namespace quibel::saved_files
