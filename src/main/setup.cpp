#include "main/setup.hpp"

#include "boot.hpp"
#include "bundle/protocol.hpp"
#include "coding_tools/commands.hpp"
#include "host/thread_check.hpp"
#include "i18n/commands.hpp"

namespace quibel::shell {

Result<void, std::string> setup(host::App& app) {
  QASSERT_MAIN_THREAD(app);
  // 1. The shell language: the stored setting, else the system's.
  i18n::init(app.paths().config);

  // 4-6. The bundle cache, and from now on the `app` scheme serves its current version.
  auto cache = bundle::BundleCache::open(boot::cache_root(app));
  if (!cache) return err(cache.error().message);
  app.manage(std::make_shared<bundle::ProtocolState>(*cache));

  // 10. The coding-tool launcher's rate limit and login-PATH cache.
  app.manage(std::make_shared<coding_tools::CodingToolsState>());
  return {};
}

}  // namespace quibel::shell
