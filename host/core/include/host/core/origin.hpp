// Which pages are the shell's own: the bundle on app://localhost and the embedded pages on
// shell://localhost. Checked on the parsed URL, never by string prefix.
#pragma once

#include <string>
#include <string_view>

namespace host {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kEmbeddedScheme = "shell";

// A page's URL, parsed once for every check made of it. The origins count with host exactly
// "localhost", no user info and no port.
class PageUrl {
 public:
  explicit PageUrl(std::string_view url);
  // Scheme "app".
  bool is_app() const { return origin_ == Origin::App; }
  // Any page of the embedded origin.
  bool is_embedded() const { return origin_ == Origin::Embedded; }
  // Either origin. Events go to these pages only.
  bool is_shell() const { return origin_ != Origin::Other; }
  // The embedded page `path` ("/splash.html"), ignoring query and fragment.
  bool is_embedded_page(std::string_view path) const { return is_embedded() && path == path_; }
  // Whether both are of the same one of the two origins.
  bool same_origin(const PageUrl& other) const { return is_shell() && origin_ == other.origin_; }

 private:
  enum class Origin { Other, App, Embedded };
  Origin origin_ = Origin::Other;
  std::string path_;  // of an embedded page only
};

// One check of a URL, each parsing it: PageUrl when a URL is checked more than once.
bool is_app_origin(std::string_view url);
bool is_embedded_page(std::string_view url, std::string_view path);
bool is_embedded_origin(std::string_view url);
bool is_shell_origin(std::string_view url);

// Whether the page shown at `from` may take its window to `to`: any address of the shell's two
// schemes is the shell's to open, so only its own pages may go there (`from` "" when none is shown).
bool may_navigate(std::string_view from, std::string_view to);

}  // namespace host
