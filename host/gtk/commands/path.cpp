// path: path text the page composes, and the folders it may start from. No file is touched.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "host/core/base_dirs.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

namespace fs = std::filesystem;

Result<fs::path, std::string> path_arg(Request& q) {
  QTRY(auto path, q.args.get<std::string>("path"));
  return fs::path(path);
}

// Appends each part with /=, so an absolute part drops everything before it: ["a", "/b", "c"]
// gives "/b/c". An empty list gives an empty path.
Result<fs::path, std::string> joined(Request& q) {
  QTRY(auto parts, q.args.get<std::vector<std::string>>("paths"));
  fs::path out;
  for (const auto& part : parts) out /= part;  // an absolute part restarts
  return out;
}

// Collapses "." and ".." as text only, without touching the disk. An empty result, such as from
// "a/.." or an empty join, becomes ".".
std::string normal(const fs::path& p) {
  auto n = p.lexically_normal().string();
  return n.empty() ? "." : n;
}

}  // namespace

void add_path_commands(Registry& r) {
  r["path.is_absolute"] = answer([](Request& q) -> Answer {
    QTRY(auto p, path_arg(q));
    return p.is_absolute();
  });
  r["path.normalize"] = answer([](Request& q) -> Answer {
    QTRY(auto p, path_arg(q));
    return normal(p);
  });
  r["path.join"] = answer([](Request& q) -> Answer {
    QTRY(auto p, joined(q));
    return normal(p);
  });
  // An absolute joined path replaces the working folder in base / p, so the working folder applies
  // only to relative input.
  r["path.resolve"] = answer([](Request& q) -> Answer {
    std::error_code ec;
    fs::path base = fs::current_path(ec);
    if (ec) return err("path.resolve: the working folder is not available");
    QTRY(auto p, joined(q));
    return normal(base / p);
  });
  r["path.dirname"] = answer([](Request& q) -> Answer {
    QTRY(auto p, path_arg(q));
    // Refuses a root alone, such as "/", which has no relative part, and a bare name, such as "a",
    // which has no parent.
    if (!p.has_relative_path() || !p.has_parent_path()) return err("path.dirname: the path has no parent");
    return p.parent_path().string();
  });
  r["path.basename"] = answer([](Request& q) -> Answer {
    QTRY(auto p, path_arg(q));
    std::string name = p.filename().string();
    if (name.empty()) return err("path.basename: the path has no file name");
    QTRY(auto ext, q.args.optional<std::string>("ext"));
    // Strips `ext` only when the name is more than `ext` itself: "a.txt" with ".txt" gives "a",
    // but ".txt" stays ".txt".
    if (ext && name.ends_with(*ext) && name != *ext) name.resize(name.size() - ext->size());
    return name;
  });
  r["path.extname"] = answer([](Request& q) -> Answer {
    QTRY(auto p, path_arg(q));
    std::string ext = p.extension().string();
    // extension() keeps its dot, so a size under 2 means no extension or a trailing "." alone.
    // "a.tar.gz" gives "gz".
    if (ext.size() < 2) return err("path.extname: the path has no extension");
    return ext.substr(1);
  });
  r["path.resolve_directory"] = answer([](Request& q) -> Answer {
    QTRY(auto number, q.args.get<std::int64_t>("directory"));
    auto dir = base_directory(static_cast<int>(number), q.app.paths());
    if (!dir) return err(fmt::format("base folder {} is not available", number));
    QTRY(auto rest, q.args.get_or<std::string>("path", ""));
    // An empty `path` answers with the base folder itself, normalized.
    return normal(rest.empty() ? *dir : *dir / rest);
  });
}

}  // namespace host::gtk::platform
