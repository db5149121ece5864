// updater: the shell's own updater, for pages. A check gives a release to hold by number; download
// fetches and checks it, install puts it in place (the page then restarts the shell).
#include "gtk_app.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

struct PendingUpdate {
  std::mutex mutex;
  std::shared_ptr<update::Updater> updater;
  update::Release release;
  std::optional<std::string> bytes;  // once downloaded
};

std::shared_ptr<PendingUpdate> pending(Request& q) {
  return q.services.resources.get<PendingUpdate>(static_cast<std::uint32_t>(q.args.get<std::int64_t>("rid")));
}

void download(PendingUpdate& u) {
  std::lock_guard lock(u.mutex);
  if (u.bytes) return;
  auto bytes = u.updater->download(u.release);
  if (!bytes) throw Failure(bytes.error());
  u.bytes = std::move(*bytes);
}

void install(PendingUpdate& u) {
  std::lock_guard lock(u.mutex);
  if (!u.bytes) throw Failure("updater.install: the update has not been downloaded");
  if (auto installed = u.updater->install(u.release, *u.bytes); !installed) throw Failure(installed.error());
}

}  // namespace

void add_updater_commands(Registry& r) {
  // {rid, currentVersion, version} of a newer release, or null.
  r["updater.check"] = [](Request& q) {
    q.blocking([&app = q.app, &services = q.services]() -> host::Json {
      auto updater = app.updater();
      if (!updater) throw Failure(updater.error());
      auto found = (*updater)->check();
      if (!found) throw Failure(found.error());
      if (!*found) return nullptr;
      auto u = std::make_shared<PendingUpdate>();
      u->updater = *updater;
      u->release = **found;
      host::Json out = {{"currentVersion", u->release.current_version}, {"version", u->release.version}};
      out["rid"] = services.resources.add(std::move(u));
      return out;
    });
  };
  r["updater.download"] = [](Request& q) {
    q.blocking([u = pending(q)]() -> host::Json {
      download(*u);
      return nullptr;
    });
  };
  r["updater.install"] = [](Request& q) {
    q.blocking([u = pending(q)]() -> host::Json {
      install(*u);
      return nullptr;
    });
  };
  r["updater.download_and_install"] = [](Request& q) {
    q.blocking([u = pending(q)]() -> host::Json {
      download(*u);
      install(*u);
      return nullptr;
    });
  };
}

}  // namespace host::gtk::platform
