// Start-up of the web bundle behind the splash window.
#pragma once

#include <filesystem>

#include "host/app.hpp"

namespace quibel::boot {

// The bundle cache: the application's data folder joined with "bundles". The data folder is fixed
// when the application is built (its absence stops the process before setup), so this cannot fail.
std::filesystem::path cache_root(const host::App& app);

}  // namespace quibel::boot
