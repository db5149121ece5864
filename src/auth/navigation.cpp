/*
 * Points the main window at another page of the bundle: reads the address it shows, accepts it
 * only on the bundle's origins, swaps in the checked path with no query or fragment, then
 * navigates, shows and focuses the window, stopping at the first step that fails.
 */
#include "auth/navigation.hpp"

#include "auth/url.hpp"

namespace quibel::auth {
namespace {

bool accepted_origin(const Url& url) {
  if (!url.host) return false;
  return (url.scheme == "app" && *url.host == "localhost") ||
         ((url.scheme == "https" || url.scheme == "http") && *url.host == "app.localhost");
}

}  // namespace

bool is_desktop_entry_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find("..") == std::string_view::npos;
}

Result<void, AuthCommandError> navigate_main_window(host::App& app, std::string_view path) {
  auto main = app.window("main");
  if (!main) return err(AuthCommandError::backend("main window is unavailable"));
  const std::string current = main->url();
  auto url = parse_url(current);
  if (current.empty() || !url)
    return err(AuthCommandError::backend("could not read Quibel URL: " +
                                         (current.empty() ? std::string("the window shows no page") : url.error())));
  if (!is_desktop_entry_path(path)) return err(AuthCommandError::backend("invalid desktop entry path"));
  if (!accepted_origin(*url)) return err(AuthCommandError::backend("unexpected desktop origin: " + url->origin()));

  url->set_path(path);
  // Both are cleared so that the old page's query and fragment do not carry over to the new path.
  url->query.reset();
  url->fragment.reset();
  if (auto r = main->navigate(url->serialize()); !r) return err(AuthCommandError::backend("could not open Quibel: " + r.error()));
  if (auto r = main->show(); !r) return err(AuthCommandError::backend("could not show Quibel: " + r.error()));
  if (auto r = main->focus(); !r) return err(AuthCommandError::backend("could not focus Quibel: " + r.error()));
  return {};
}

}  // namespace quibel::auth
