#include "tray/commands.hpp"

#include "tray/tray.hpp"

namespace quibel::tray {
namespace {

ipc::Prepared set_unread_badge(const ipc::Request& q) {
  QTRY(auto count, q.args.get<std::int64_t>("count"));
  return ipc::answer_with([&app = q.app, count]() -> ipc::Answer { return cmd_set_unread_badge(app, count); });
}

}  // namespace

ipc::Commands commands() { return {{"cmd_set_unread_badge", ipc::Kind::Sync, set_unread_badge}}; }

}  // namespace quibel::tray
