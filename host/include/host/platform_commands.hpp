// Platform commands: what pages call as "service.command" ("window.show", "fs.exists"), once the
// access-control capability has granted the command to the calling page. docs/bridge.md lists them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "host/fs_scope.hpp"

namespace host {

// The limits the capability puts on a granted command's arguments. The service parses its
// arguments and asks here before it acts. Thread: any.
class CommandScope {
 public:
  virtual ~CommandScope() = default;
  // Whether "opener.open_url" may open `url`.
  virtual bool allows_url(std::string_view url) const = 0;
  // Where `command` may reach `path` (absolute, with no "." or ".." part): the granted root it lies
  // under, beneath which the command resolves it (open_scoped). None where it may not.
  virtual std::optional<ScopedPath> scoped_path(std::string_view command, const std::filesystem::path& path) const = 0;
};

}  // namespace host
