// A new file in a folder of the staging that has no name of its own until it is placed: it is made
// under a temporary name holding "..", which no manifest path may, so it never meets a bundle file,
// and a file dropped before it is placed is removed. (No unnamed O_TMPFILE file: every one joins the
// file system's orphan list, whose one lock all the pool's writers would wait for.)
#pragma once

#include <string>

#include "bundle/manifest.hpp"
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

  // Closes the file, which keeps its temporary name until it is placed.
  Result<void, IoError> park();
  // Gives the file its name, replacing what stands there.
  Result<void, IoError> place(const std::string& name);

 private:
  NewFile(support::UniqueFd dir, support::UniqueFd fd, std::string temp);
  Result<void, IoError> close_file();

  support::UniqueFd dir_;
  support::UniqueFd fd_;
  std::string temp_;
};

}  // namespace quibel::bundle
