// fs: files within the scope the capability and the user's dialog choices give, each path resolved
// beneath the granted root it lies under (open_scoped), so no link leads out of it. All file work
// runs on the blocking pool; only regular files are read or written, so a FIFO or device never holds
// a worker.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform.hpp"
#include "support/atomic_file.hpp"
#include "support/small_file.hpp"
#include "support/unique_fd.hpp"

namespace host::gtk::platform {
namespace {

using quibel::support::UniqueFd;

// Whole files are read into memory: more than this is refused.
constexpr std::size_t kMaxRead = std::size_t{64} << 20;

// A path that leads out of its root (EXDEV from open_scoped) is refused as the scope refuses it.
std::string failure(const char* what, const ScopedPath& path, int errnum) {
  if (errnum == EXDEV) return "forbidden path: " + path.path().string();
  return fmt::format("failed to {} {}: {}", what, path.path().string(), std::strerror(errnum));
}

Result<ScopedPath, std::string> path_arg(Request& q) {
  QTRY(std::string path, q.args.get<std::string>("path"));
  QTRY(Args options, q.args.object("options"));
  QTRY(auto base, options.optional<std::int64_t>("baseDir"));
  return q.scoped(path, base);
}

Result<UniqueFd, std::string> open_in_scope(const ScopedPath& path, int flags, const char* what, mode_t mode = 0) {
  auto fd = open_scoped(path, flags, mode);
  if (!fd) return err(failure(what, path, fd.error()));
  return std::move(*fd);
}

// The folder holding `entry`, for making `entry` in it on the way to `path`.
Result<UniqueFd, std::string> parent_of(const ScopedPath& entry, const ScopedPath& path) {
  auto fd = open_scoped({entry.root, entry.relative.parent_path()}, O_PATH | O_DIRECTORY);
  if (!fd) return err(failure("create", path, fd.error()));
  return std::move(*fd);
}

// Permission bits only: a page never makes a set-user-id, set-group-id or sticky file or folder.
Result<mode_t, std::string> mode_arg(const Args& options, mode_t fallback) {
  QTRY(auto mode, options.get_or<std::int64_t>("mode", fallback));
  if (mode < 0 || mode > 0777) {
    return err(options.error("mode", "expected permission bits 0 to 0777 (no set-user-id, set-group-id or sticky bit)"));
  }
  return static_cast<mode_t>(mode);
}

// As text, or as Bytes, the array the bridge answers bytes from, read into it with no copy.
template <class Container = std::string>
Result<Container, std::string> read_all(const ScopedPath& path) {
  using Kind = quibel::support::SmallFileError::Kind;
  QTRY(UniqueFd fd, open_in_scope(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, "read"));
  auto text = quibel::support::read_small_file<Container>(fd.get(), kMaxRead);
  if (text) return std::move(*text);
  switch (text.error().kind) {
    case Kind::not_regular: return err(fmt::format("failed to read {}: not a regular file", path.path().string()));
    case Kind::too_large: return err(fmt::format("failed to read {}: larger than 64 MiB", path.path().string()));
    case Kind::system: break;
  }
  return err(failure("read", path, text.error().errnum));
}

// Opens without blocking and keeps the descriptor only for a regular file.
Result<UniqueFd, std::string> open_regular(const ScopedPath& path, int flags, mode_t mode) {
  QTRY(UniqueFd fd, open_in_scope(path, flags | O_NONBLOCK | O_NOCTTY, "open", mode));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(failure("open", path, errno));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("failed to open {}: not a regular file", path.path().string()));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

VoidResult write_all(int fd, const Bytes& data, const std::string& what) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("failed to write {}: {}", what, std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct OpenFile {
  std::mutex mutex;
  UniqueFd fd;
  std::string path;
};

// A text file read line by line; the whole file is read once, within the same limit.
struct Lines {
  std::mutex mutex;
  std::string text;
  std::size_t at = 0;
};

}  // namespace

void add_fs_commands(Registry& r) {
  r["fs.exists"] = [](Request& q) -> VoidResult {
    QTRY(ScopedPath path, path_arg(q));
    q.blocking([path]() -> Answer {
      auto fd = open_scoped(path, O_PATH);
      if (!fd && fd.error() == EXDEV) return err(failure("open", path, EXDEV));
      return static_cast<bool>(fd);
    });
    return {};
  };
  r["fs.mkdir"] = [](Request& q) -> VoidResult {
    QTRY(Args o, q.args.object("options"));
    QTRY(bool recursive, o.get_or<bool>("recursive", false));
    QTRY(mode_t mode, mode_arg(o, 0777));
    QTRY(ScopedPath path, path_arg(q));
    q.blocking([path, recursive, mode]() -> Answer {
      if (path.relative.empty()) {
        // The picked path itself, made as the user named it.
        if (recursive) {
          if (auto made = quibel::support::create_dirs(path.root, mode); !made) {
            return err(failure("create", path, made.error().value()));
          }
        } else if (::mkdir(path.root.c_str(), mode) != 0) {
          return err(failure("create", path, errno));
        }
        return nullptr;
      }
      // Beneath the root one folder at a time, each found again from the root: a link made on the
      // way leads nowhere outside.
      ScopedPath made{path.root, {}};
      for (const auto& part : path.relative) {
        made.relative /= part;
        const bool last = made.relative == path.relative;
        if (!recursive && !last) continue;
        QTRY(const UniqueFd parent, parent_of(made, path));
        if (::mkdirat(parent.get(), part.c_str(), mode) != 0 && (errno != EEXIST || !recursive)) {
          return err(failure("create", path, errno));
        }
      }
      if (auto folder = open_in_scope(path, O_PATH | O_DIRECTORY, "create"); !folder) return err(std::move(folder).error());
      return nullptr;
    });
    return {};
  };
  r["fs.read_dir"] = [](Request& q) -> VoidResult {
    QTRY(ScopedPath path, path_arg(q));
    q.blocking([path]() -> Answer {
      QTRY(UniqueFd fd, open_in_scope(path, O_RDONLY | O_DIRECTORY, "read"));
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
      if (!dir) return err(failure("read", path, errno));
      (void)fd.release();  // the DIR owns it now
      std::vector<host::Json> entries;
      while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        const bool link = S_ISLNK(st.st_mode);
        // What a link leads to counts only as far as it stays beneath the root.
        if (link) {
          auto target = open_scoped({path.root, path.relative / name}, O_PATH);
          if (!target || ::fstat(target->get(), &st) != 0) st.st_mode = 0;
        }
        entries.push_back({{"name", name},
                           {"isDirectory", S_ISDIR(st.st_mode)},
                           {"isFile", S_ISREG(st.st_mode)},
                           {"isSymlink", link}});
      }
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a["name"] < b["name"]; });
      return entries;
    });
    return {};
  };
  r["fs.read_file"] = [](Request& q) -> VoidResult {
    QTRY(ScopedPath path, path_arg(q));
    // As bytes, which the bridge hands the page as a response body of its byte channel.
    q.blocking([path]() -> Answer {
      QTRY(Bytes bytes, read_all<Bytes>(path));
      return host::Json::binary(std::move(bytes));
    });
    return {};
  };
  // Bytes that are not UTF-8 reach the page as U+FFFD.
  r["fs.read_text_file"] = [](Request& q) -> VoidResult {
    QTRY(ScopedPath path, path_arg(q));
    q.blocking([path]() -> Answer {
      QTRY(std::string text, read_all(path));
      return host::Json(std::move(text));
    });
    return {};
  };
  r["fs.read_text_file_lines"] = [](Request& q) -> VoidResult {
    QTRY(ScopedPath path, path_arg(q));
    q.blocking([path, &services = q.services]() -> Answer {
      auto lines = std::make_shared<Lines>();
      QTRY(lines->text, read_all(path));
      return services.resources.add(std::move(lines));
    });
    return {};
  };
  // The next line without its line break; null at the end, which also closes the reader.
  r["fs.read_text_file_lines_next"] = answer([](Request& q) -> Answer {
    QTRY(auto rid, q.args.get<std::int64_t>("rid"));
    QTRY(auto lines, q.services.resources.get<Lines>(static_cast<std::uint32_t>(rid)));
    std::lock_guard lock(lines->mutex);
    if (lines->at >= lines->text.size()) {
      q.services.resources.close(static_cast<std::uint32_t>(rid));
      return nullptr;
    }
    std::size_t end = lines->text.find('\n', lines->at);
    if (end == std::string::npos) end = lines->text.size();
    std::string line = lines->text.substr(lines->at, end - lines->at);
    if (line.ends_with('\r')) line.pop_back();
    lines->at = end + 1;
    return host::Json(std::move(line));
  });
  r["fs.open"] = [](Request& q) -> VoidResult {
    QTRY(Args o, q.args.object("options"));
    QTRY(bool append, o.get_or<bool>("append", false));
    QTRY(bool write_option, o.get_or<bool>("write", false));
    const bool write = write_option || append;
    QTRY(bool read, o.get_or<bool>("read", !write));
    QTRY(bool create_new, o.get_or<bool>("createNew", false));
    QTRY(bool create_option, o.get_or<bool>("create", false));
    const bool create = create_option || create_new;
    QTRY(bool truncate, o.get_or<bool>("truncate", false));
    if ((create || truncate) && !write) return err(std::string("fs.open: creating or truncating a file needs write or append"));
    int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (append) flags |= O_APPEND;
    if (truncate) flags |= O_TRUNC;
    if (create) flags |= O_CREAT;
    if (create_new) flags |= O_EXCL;
    QTRY(mode_t mode, mode_arg(o, 0666));
    QTRY(ScopedPath path, path_arg(q));
    q.blocking([path, flags, mode, &services = q.services]() -> Answer {
      auto file = std::make_shared<OpenFile>();
      QTRY(file->fd, open_regular(path, flags, mode));
      file->path = path.path().string();
      return services.resources.add(std::move(file));
    });
    return {};
  };
  r["fs.write"] = [](Request& q) -> VoidResult {
    QTRY(auto rid, q.args.get<std::int64_t>("rid"));
    QTRY(auto file, q.services.resources.get<OpenFile>(static_cast<std::uint32_t>(rid)));
    QTRY(Bytes data, q.args.get<Bytes>("data"));
    q.blocking([file, data = std::move(data)]() -> Answer {
      std::lock_guard lock(file->mutex);
      if (auto written = write_all(file->fd.get(), data, file->path); !written) return err(std::move(written).error());
      return data.size();
    });
    return {};
  };
  r["fs.write_file"] = [](Request& q) -> VoidResult {
    QTRY(Args o, q.args.object("options"));
    QTRY(bool append, o.get_or<bool>("append", false));
    QTRY(bool create_new, o.get_or<bool>("createNew", false));
    QTRY(bool create_option, o.get_or<bool>("create", true));
    const bool create = create_option || create_new;
    int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC) | (create ? O_CREAT : 0) | (create_new ? O_EXCL : 0);
    QTRY(mode_t mode, mode_arg(o, 0666));
    QTRY(ScopedPath path, path_arg(q));
    QTRY(Bytes data, q.args.get<Bytes>("data"));
    q.blocking([path, data = std::move(data), flags, mode]() -> Answer {
      QTRY(UniqueFd fd, open_regular(path, flags, mode));
      if (auto written = write_all(fd.get(), data, path.path().string()); !written) return err(std::move(written).error());
      return nullptr;
    });
    return {};
  };
}

}  // namespace host::gtk::platform
