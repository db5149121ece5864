// path: path text the page composes, and the folders it may start from. No file is touched.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "host/base_dirs.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

namespace fs = std::filesystem;

// Path commands only work on text, so any string is taken as it is.
fs::path path_arg(Request& q) { return fs::path(q.args.get<std::string>("path")); }

fs::path joined(Request& q) {
  fs::path out;
  // For example, ["a", "/b", "c"] joins to "/b/c".
  for (const auto& part : q.args.get<std::vector<std::string>>("paths")) out /= part;  // an absolute part restarts
  return out;
}

std::string normal(const fs::path& p) {
  auto n = p.lexically_normal().string();
  // Lexical normalising can yield an empty path, which is answered as ".". "a/./b/../c" becomes
  // "a/c".
  return n.empty() ? "." : n;
}

}  // namespace

void add_path_commands(Registry& r) {
  r["path.is_absolute"] = answer([](Request& q) -> host::Json { return path_arg(q).is_absolute(); });
  r["path.normalize"] = answer([](Request& q) -> host::Json { return normal(path_arg(q)); });
  r["path.join"] = answer([](Request& q) -> host::Json { return normal(joined(q)); });
  // Relative parts resolve against the process's working folder. An absolute part replaces that
  // base entirely.
  r["path.resolve"] = answer([](Request& q) -> host::Json {
    std::error_code ec;
    fs::path base = fs::current_path(ec);
    if (ec) throw Failure("path.resolve: the working folder is not available");
    return normal(base / joined(q));
  });
  r["path.dirname"] = answer([](Request& q) -> host::Json {
    fs::path p = path_arg(q);
    // "/" has no relative part and "file" has no parent, so both are refused. "/a" gives "/".
    if (!p.has_relative_path() || !p.has_parent_path()) throw Failure("path.dirname: the path has no parent");
    return p.parent_path().string();
  });
  r["path.basename"] = answer([](Request& q) -> host::Json {
    std::string name = path_arg(q).filename().string();
    if (name.empty()) throw Failure("path.basename: the path has no file name");
    // The suffix is cut only when the name ends with it and is not the whole name: "x.txt" with
    // ".txt" gives "x", but ".txt" stays ".txt".
    if (auto ext = q.args.optional<std::string>("ext"); ext && name.ends_with(*ext) && name != *ext) {
      name.resize(name.size() - ext->size());
    }
    return name;
  });
  r["path.extname"] = answer([](Request& q) -> host::Json {
    std::string ext = path_arg(q).extension().string();
    // `extension()` keeps the dot, so a lone "." from "a." counts as none. "a.tar.gz" answers
    // "gz".
    if (ext.size() < 2) throw Failure("path.extname: the path has no extension");
    return ext.substr(1);
  });
  r["path.resolve_directory"] = answer([](Request& q) -> host::Json {
    auto number = q.args.get<std::int64_t>("directory");
    auto dir = base_directory(static_cast<int>(number), q.app.paths());
    if (!dir) throw Failure(fmt::format("base folder {} is not available", number));
    auto rest = q.args.get_or<std::string>("path", "");
    // Without "path", the base folder itself is answered.
    return normal(rest.empty() ? *dir : *dir / rest);
  });
}

}  // namespace host::gtk::platform
