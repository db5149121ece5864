/*
 * Registers the desktop's two page commands with the IPC layer. Each handler first reads its
 * arguments and returns early through QTRY when one is missing or has the wrong type. It then
 * hands back a closure that does the work: revealing a file is registered as Blocking and the
 * badge as Sync.
 */
#include "desktop/commands.hpp"

#include "saved_files/saved_files.hpp"
#include "desktop/tray.hpp"
#include "host/file_manager.hpp"
#include "host/fs_scope.hpp"

namespace quibel::desktop {
namespace {

ipc::Prepared reveal_saved_file(const ipc::Request& q) {
  QTRY(auto path, q.args.get<std::string>("path"));
  QTRY(auto files, q.state<host::FileManager>("fileManager"));
  return ipc::answer_with([&app = q.app, files, path] {
    return ipc::done(saved_files::cmd_reveal_saved_file(app.state<host::FsScope>().get(), *files, path));
  });
}

ipc::Prepared set_unread_badge(const ipc::Request& q) {
  QTRY(auto count, q.args.get<std::int64_t>("count"));
  return ipc::answer_with([&app = q.app, count]() -> ipc::Answer { return tray::cmd_set_unread_badge(app, count); });
}

}  // namespace

ipc::Commands commands() {
  return {
      {"cmd_reveal_saved_file", ipc::Kind::Blocking, reveal_saved_file},
      {"cmd_set_unread_badge", ipc::Kind::Sync, set_unread_badge},
  };
}

}  // namespace quibel::desktop
