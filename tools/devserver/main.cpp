// quibel-devserver: the loopback dev service. Bundle host (manifest and files of a folder), the web
// and API origins of the sign-in (/login, the code exchange and the refresh) on the same port, and
// the report endpoint that test pages post their observations to (reports.hpp), and the shell-update
// feed of development builds, which offers no update (update_feed.hpp).
//
//   quibel-devserver --dir FOLDER [--port N] [--mount /user/stable/] [--version V] [--announce PATH]
//                    [--auto-sign-in] [--fault PATH=404|204|stall|wrong|redirect:URL]...
//   quibel-devserver --generate-manifest --dir FOLDER [--version V]
//
// With --port 0 (the default) a free port is picked; the first line printed is "listening on URL"
// with the manifest's URL. A development build of the shell reaches the sign-in routes and the update
// feed on the origin QUIBEL_DEV_ORIGIN names ("http://127.0.0.1:PORT"), else on its compiled-in
// loopback origin, for which a sign-in needs --port with that origin's port. --announce adds the
// bundle file PATH, a script that tells the pages this service's origin in
// window.__QUIBEL_DEVSERVER_ORIGIN__ (the demo client reports there); with --auto-sign-in the demo's
// workspace picker also starts a browser sign-in as it opens.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "auth_service.hpp"
#include "bundle_host.hpp"
#include "reports.hpp"
#include "update_feed.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "quibel-devserver: " << why << "\n"
            << "usage: quibel-devserver --dir FOLDER [--port N] [--mount PATH] [--version V] [--announce PATH]\n"
            << "                        [--auto-sign-in] [--fault PATH=KIND]...\n"
            << "       quibel-devserver --generate-manifest --dir FOLDER [--version V]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, mount = "/user/stable/", version = "dev", announce;
  int port = 0;
  bool generate = false, auto_sign_in = false;
  std::vector<std::pair<std::string, quibel::devserver::Fault>> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--generate-manifest") {
      generate = true;
      continue;
    }
    if (arg == "--auto-sign-in") {
      auto_sign_in = true;
      continue;
    }
    const char* v = value();
    if (v == nullptr) return usage("missing value for " + arg);
    if (arg == "--dir") dir = v;
    else if (arg == "--mount") mount = v;
    else if (arg == "--version") version = v;
    else if (arg == "--announce") announce = v;
    else if (arg == "--port") port = std::atoi(v);
    else if (arg == "--fault") {
      const std::string text = v;
      const auto eq = text.find('=');
      if (eq == std::string::npos) return usage("--fault wants PATH=KIND");
      auto fault = quibel::devserver::parse_fault(text.substr(eq + 1));
      if (!fault) return usage(fault.error());
      faults.emplace_back(text.substr(0, eq), *fault);
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (dir.empty()) return usage("--dir is required");
  if (mount.empty() || mount.front() != '/' || mount.back() != '/') return usage("--mount must begin and end with /");
  if (auto_sign_in && announce.empty()) return usage("--auto-sign-in needs --announce: the pages learn it there");

  if (generate) {
    auto json = quibel::devserver::generate_manifest(dir, version);
    if (!json) return usage(json.error());
    std::cout << *json << "\n";
    return 0;
  }

  try {
    httplib::Server server;
    const int bound = quibel::devserver::bind_loopback(server, port);
    if (bound < 0) return usage("cannot listen on 127.0.0.1:" + std::to_string(port));
    quibel::devserver::BundleHost::Files generated;
    if (!announce.empty()) {
      generated[announce] = quibel::devserver::origin_script(bound, auto_sign_in);
    }
    quibel::devserver::BundleHost host(dir, mount, version, std::move(generated));
    for (auto& [path, fault] : faults) host.set_fault(path, fault);
    host.install(server);
    quibel::devserver::AuthService auth;
    auth.install(server);
    quibel::devserver::ReportLog reports;
    reports.install(server);
    quibel::devserver::UpdateFeed update_feed;
    update_feed.install(server);
    std::cout << "listening on " << host.manifest_url(bound) << std::endl;
    server.listen_after_bind();
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  return 0;
}
