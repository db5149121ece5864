// opener: links in the user's default application, and files shown in the file manager.
#include <fcntl.h>

#include "host/file_manager.hpp"
#include "host/fs_scope.hpp"
#include "host/gio/opener.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

// One file manager request per file: the desktop's service shows each selected, or opens its folder.
VoidResult reveal(const std::vector<ScopedPath>& paths) {
  const auto file_manager = desktop_file_manager();
  for (const auto& p : paths) {
    if (auto shown = file_manager->reveal(p.path()); !shown) return err(shown.error());
  }
  return {};
}

}  // namespace

void add_opener_commands(Registry& r) {
  r["opener.open_url"] = [](Request& q) -> VoidResult {
    QTRY(auto url, q.args.get<std::string>("url"));
    if (q.args.has("with")) return err("opener.open_url opens links only in the default application");
    if (!q.scope || !q.scope->allows_url(url)) return err("Not allowed to open url " + url);
    q.blocking([url]() -> Answer {
      if (auto opened = open_uri(url); !opened) return err(opened.error());
      return nullptr;
    });
    return {};
  };
  r["opener.reveal_item_in_dir"] = [](Request& q) -> VoidResult {
    QTRY(auto paths_given, q.args.optional<std::vector<std::string>>("paths"));
    std::vector<std::string> given;
    if (paths_given) {
      given = std::move(*paths_given);
    } else {
      QTRY(auto path, q.args.get<std::string>("path"));
      given.push_back(std::move(path));
    }
    if (given.empty()) return err(q.args.error("paths", "expected at least one path"));
    std::vector<ScopedPath> paths;
    for (const auto& p : given) {
      QTRY(ScopedPath scoped, q.scoped(p, std::nullopt));
      paths.push_back(std::move(scoped));
    }
    q.blocking([paths]() -> Answer {
      // Each resolved beneath its root: a link leading out of it shows nothing outside.
      for (const auto& p : paths) {
        auto found = open_scoped(p, O_PATH);
        if (!found && found.error() == EXDEV) return err("forbidden path: " + p.path().string());
        if (!found) return err("no such file: " + p.path().string());
      }
      if (auto shown = reveal(paths); !shown) return err(shown.error());
      return nullptr;
    });
    return {};
  };
}

}  // namespace host::gtk::platform
