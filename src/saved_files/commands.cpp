/*
 * Registers the blocking command cmd_reveal_saved_file. It reads the "path" argument and the
 * file-manager state, then reveals the file against the application's FsScope, which is looked up
 * only when the answer runs.
 */
#include "saved_files/commands.hpp"

#include "host/file_manager.hpp"
#include "host/fs_scope.hpp"
#include "saved_files/saved_files.hpp"

namespace quibel::saved_files {
namespace {

ipc::Prepared reveal_saved_file(const ipc::Request& q) {
  QTRY(auto path, q.args.get<std::string>("path"));
  QTRY(auto files, q.state<host::FileManager>("fileManager"));
  return ipc::answer_with([&app = q.app, files, path] {
    return ipc::done(cmd_reveal_saved_file(app.state<host::FsScope>().get(), *files, path));
  });
}

}  // namespace

ipc::Commands commands() { return {{"cmd_reveal_saved_file", ipc::Kind::Blocking, reveal_saved_file}}; }

}  // namespace quibel::saved_files
