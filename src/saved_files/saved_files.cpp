#include "saved_files/saved_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quibel::saved_files {

Result<void, std::string> cmd_reveal_saved_file(const host::FsScope* scope, host::FileManager& files,
                                                const std::string& path) {
  const auto scoped = scope != nullptr ? scope->find(path) : std::nullopt;
  if (!scoped) return err(std::string(kOutsideScope));
  // Links are followed only as far as they stay beneath the root the path lies under.
  const auto file = host::open_scoped(*scoped, O_PATH);
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return err(std::string(kOutsideScope));
  return files.reveal(scoped->path());
}

}  // namespace quibel::saved_files
