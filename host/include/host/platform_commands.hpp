// Platform commands: what pages call as "service.command" ("window.show", "fs.exists"), once the
// access-control capability has granted the command to the calling page. docs/bridge.md lists them.
#pragma once

#include <filesystem>
#include <string_view>

namespace host {

// The limits the capability puts on a granted command's arguments. The service parses its
// arguments and asks here before it acts. Thread: any.
class CommandScope {
 public:
  virtual ~CommandScope() = default;
  // Whether "opener.open_url" may open `url`.
  virtual bool allows_url(std::string_view url) const = 0;
  // Whether `command` may reach `path`: absolute, with no "." or ".." part.
  virtual bool allows_path(std::string_view command, const std::filesystem::path& path) const = 0;
};

}  // namespace host
