// A new file in a folder of the staging that has no name of its own until it is placed, so it never
// meets a bundle file and a file dropped before it is placed is gone. It is an unnamed O_TMPFILE
// file linked in by its name once placed: the folder's lock is taken once per file, where a
// temporary name takes it twice (made, renamed), and the pool's writers all write into the same
// folder. Where no unnamed file can be made it has a temporary name holding "..", which no
// manifest path may; a parked file is given one too.
#pragma once

#include <string>

#include "bundle/io_error.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quibel::bundle {

// Links the open file `fd` in as `name` of the folder `dir`; 0 or the errno. Linking the open file
// rather than a path makes the name that of the very file that was checked.
int link_fd(int fd, int dir, const std::string& name);

class NewFile {
 public:
  // In the folder `folder`, which the file keeps open until it is placed.
  static Result<NewFile, IoError> create(int folder);
  // The open file `src` (a previous version's copy) under a temporary name in `folder`.
  static Result<NewFile, IoError> link_of(int folder, int src);
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  int fd() const { return fd_.get(); }

  // Closes the file, which keeps a temporary name until it is placed.
  Result<void, IoError> park();
  // Gives the file its name, replacing what stands there.
  Result<void, IoError> place(const std::string& name);

 private:
  NewFile(support::UniqueFd dir, support::UniqueFd fd, std::string temp);
  // An unnamed file linked in under a temporary name; nothing for a named one.
  Result<void, IoError> take_temp_name();
  Result<void, IoError> close_file();

  support::UniqueFd dir_;
  support::UniqueFd fd_;
  std::string temp_;
};

}  // namespace quibel::bundle
