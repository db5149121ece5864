// Links of the shell's scheme "quibel". A sign-in callback (quibel://auth/callback?code=…&state=…
// [&workspace_slug=…]) is matched to its pending attempt and starts the code exchange; a used state
// is a duplicate and dropped; an unknown or expired one fails the sign-in for the page. Any other link
// is parked for the page and announced as "deep-link".
//
// On Linux each link arrives once, as an argument of a launch of the executable: of this process
// (dispatch_startup_urls, from setup) or of a later one (the second-instance handler). The link is
// parsed once, into a DeepLink, and every step reads that parse.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/services.hpp"
#include "auth/url.hpp"
#include "support/result.hpp"

namespace quibel::auth {

struct AuthCallback {
  std::string code;   // exactly as decoded (may be empty)
  std::string state;  // exactly as decoded (may be empty)
  std::optional<std::string> workspace_slug;  // trimmed and lower-cased; none when blank
};

struct DeepLinkError {
  enum class Kind { BadUrl, MissingParameter };
  Kind kind;
  std::string detail;  // the URL problem, or the missing parameter's name
  std::string text() const;
};

// A link exactly as received, with its parse by the URL Standard.
class DeepLink {
 public:
  explicit DeepLink(std::string text);
  const std::string& text() const { return text_; }
  // The URL, or the parser's message when the text is no URL.
  const Result<Url, std::string>& url() const { return url_; }

 private:
  std::string text_;
  Result<Url, std::string> url_;
};

Result<AuthCallback, DeepLinkError> parse_auth_callback(const DeepLink& link);
// The link without user information, query and fragment, for diagnostics; "<unparseable-url>" when
// it is no URL.
std::string scrub_query(const DeepLink& link);
// The same for any URL text, such as one the shell built.
std::string scrub_query(std::string_view url);
// The state's last 6 characters after trimming, for diagnostics.
std::string state_suffix(std::string_view state);

// The newest link that was no sign-in callback, until the page takes it.
class DeepLinkNavState {
 public:
  void remember(std::string link);
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> link_;
};

// Handles one link; never fails. `nav` may be null (no parking).
void dispatch_url(const Env& env, DeepLinkNavState* nav, const DeepLink& link);
// The same with the managed state; nothing happens before setup registered it.
void dispatch_url(host::App& app, const DeepLink& link);
// Parses and dispatches each link in order.
void dispatch_startup_urls(host::App& app, const std::vector<std::string>& links);

}  // namespace quibel::auth
