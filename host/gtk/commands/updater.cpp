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

Result<std::shared_ptr<PendingUpdate>, std::string> pending(Request& q) {
  QTRY(auto rid, q.args.get<std::int64_t>("rid"));
  return q.services.resources.get<PendingUpdate>(static_cast<std::uint32_t>(rid));
}

VoidResult download(PendingUpdate& u) {
  std::lock_guard lock(u.mutex);
  if (u.bytes) return {};
  auto bytes = u.updater->download(u.release);
  if (!bytes) return err(bytes.error());
  u.bytes = std::move(*bytes);
  return {};
}

VoidResult install(PendingUpdate& u) {
  std::lock_guard lock(u.mutex);
  if (!u.bytes) return err("updater.install: the update has not been downloaded");
  if (auto installed = u.updater->install(u.release, *u.bytes); !installed) return err(installed.error());
  return {};
}

// A body that runs `steps` on the pending update, in order, on the blocking pool.
Handler on_pending(std::vector<VoidResult (*)(PendingUpdate&)> steps) {
  return [steps = std::move(steps)](Request& q) -> VoidResult {
    QTRY(auto u, pending(q));
    q.blocking([u, steps]() -> Answer {
      for (auto step : steps) {
        if (auto done = step(*u); !done) return err(done.error());
      }
      return nullptr;
    });
    return {};
  };
}

}  // namespace

void add_updater_commands(Registry& r) {
  // {rid, currentVersion, version} of a newer release, or null.
  r["updater.check"] = [](Request& q) -> VoidResult {
    q.blocking([&app = q.app, &services = q.services]() -> Answer {
      auto updater = app.updater();
      if (!updater) return err(updater.error());
      auto found = (*updater)->check();
      if (!found) return err(found.error());
      if (!*found) return nullptr;
      auto u = std::make_shared<PendingUpdate>();
      u->updater = *updater;
      u->release = **found;
      host::Json out = {{"currentVersion", u->release.current_version}, {"version", u->release.version}};
      out["rid"] = services.resources.add(std::move(u));
      return out;
    });
    return {};
  };
  r["updater.download"] = on_pending({download});
  r["updater.install"] = on_pending({install});
  r["updater.download_and_install"] = on_pending({download, install});
}

}  // namespace host::gtk::platform
