// opener: links in the user's default application, and files shown in the file manager.
#include "host/file_manager.hpp"
#include "host/opener.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

// One file manager request per file: the desktop's service shows each selected, or opens its folder.
void reveal(const std::vector<std::filesystem::path>& paths) {
  const auto file_manager = desktop_file_manager();
  for (const auto& p : paths) {
    if (auto shown = file_manager->reveal(p); !shown) throw Failure(shown.error());
  }
}

}  // namespace

void add_opener_commands(Registry& r) {
  r["opener.open_url"] = [](Request& q) {
    auto url = q.args.get<std::string>("url");
    if (q.args.has("with")) throw Failure("opener.open_url opens links only in the default application");
    if (!q.scope || !q.scope->allows_url(url)) throw Failure("Not allowed to open url " + url);
    q.blocking([url] {
      if (auto opened = open_uri(url); !opened) throw Failure(opened.error());
      return host::Json(nullptr);
    });
  };
  r["opener.reveal_item_in_dir"] = [](Request& q) {
    std::vector<std::string> given;
    if (auto paths = q.args.optional<std::vector<std::string>>("paths")) {
      given = std::move(*paths);
    } else {
      given.push_back(q.args.get<std::string>("path"));
    }
    if (given.empty()) throw Failure(argument_error(q.command, "paths", "expected at least one path"));
    std::vector<std::filesystem::path> paths;
    for (const auto& p : given) paths.push_back(q.scoped_path(p, std::nullopt));
    q.blocking([paths] {
      for (const auto& p : paths) {
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) throw Failure("no such file: " + p.string());
      }
      reveal(paths);
      return host::Json(nullptr);
    });
  };
}

}  // namespace host::gtk::platform
