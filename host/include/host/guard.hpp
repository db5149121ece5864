// The boundary no exception may cross: a GLib, WebKit or curl callback, a task of a pool, a command.
//
//   if (auto failure = host::guarded(kTarget, "page-load handler", [&] { handler(url); })) ...
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/log.hpp"

namespace host {

// Runs `fn`, catching whatever it throws. Logs the failure at error level under `target`, naming
// `what`, and returns its text: the exception's own for a std::exception, "<what> failed" for
// anything else. nullopt when `fn` ran through.
template <class F>
std::optional<std::string> guarded(std::string_view target, std::string_view what, F&& fn) {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (const std::exception& e) {
    QLOG_ERROR(target, "{} failed: {}", what, e.what());
    return std::string(e.what());
  } catch (...) {
    QLOG_ERROR(target, "{} failed with an exception of unknown type", what);
    return std::string(what) + " failed";
  }
}

}  // namespace host
