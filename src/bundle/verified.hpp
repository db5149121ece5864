// Copies of bundle files this process has checked against their digest, by inode: a previous
// version's copy whose device, inode, size and modification time are those recorded when it was
// checked is taken over without being read again, so a re-sync costs the same whatever the bytes
// of the unchanged files. The change time is not part of it: every link and unlink of a shared
// file (each build and prune makes some) moves it.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace quibel::bundle {

// Thread: any. Records that the file `st` describes holds `sha256` (small letters).
void remember_verified(const struct stat& st, std::string_view sha256);
// Thread: any. True when the file `st` describes is unchanged since it was recorded with `sha256`.
bool known_verified(const struct stat& st, std::string_view sha256);

}  // namespace quibel::bundle
