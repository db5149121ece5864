// The access-control capability compiled into the shell: which platform commands ("service.command")
// the shell's own pages may call, from which windows, and how far their arguments may reach. The
// shell's own "cmd_" commands are not part of it; the dispatcher decides whom they answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "host/fs_scope.hpp"
#include "host/platform_commands.hpp"

namespace quibel::packaged {

// Who calls: the calling window's label, the URL of its page, and whether the call comes from the
// page's top frame.
struct Caller {
  std::string_view window_label;
  std::string_view url;
  bool top_frame;
};

// A name of the form "service.command" that is not one of the shell's own "cmd_" commands.
bool is_platform_command(std::string_view name);

// Every granted command, "service.command", grouped by service.
std::span<const std::string_view> granted_commands();

// Glob match where only "*" is special: it stands for any run of characters, the empty one too.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the capability grants `command` to `caller`: the top frame of a local page (the embedded
// pages or the bundle on app://localhost), in a window whose label matches one of the capability's
// patterns, calling a listed command. Anything else is refused.
bool grants(const Caller& caller, std::string_view command);

// The scopes of the granted commands' arguments.
class CapabilityScope final : public host::CommandScope {
 public:
  // `downloads` is what "$DOWNLOAD" stands for (none: nothing matches it); `picked` holds what the
  // user chose in file dialogs (none: nothing).
  CapabilityScope(std::optional<std::filesystem::path> downloads, std::shared_ptr<const host::FsScope> picked);

  // The opener's global scope (mailto, tel, http and https links) and the coding-tool links.
  bool allows_url(std::string_view url) const override;
  // Paths reach only the file commands, "image.from_path" and "opener.reveal_item_in_dir", and only
  // inside the run-time scope; "fs.exists" also reaches "$DOWNLOAD/*", the entries directly in the
  // Downloads folder whose names do not start with a dot (beneath the Downloads folder as root).
  std::optional<host::ScopedPath> scoped_path(std::string_view command, const std::filesystem::path& path) const override;

 private:
  std::optional<std::filesystem::path> downloads_;
  std::shared_ptr<const host::FsScope> picked_;
};

}  // namespace quibel::packaged
