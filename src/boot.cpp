/*
 * Gives the bundle cache's folder, derived from the application's data path.
 */
#include "boot.hpp"

namespace quibel::boot {

// Only joins the paths; nothing on disk is created or checked.
std::filesystem::path cache_root(const host::App& app) { return app.paths().data / "bundles"; }

}  // namespace quibel::boot
