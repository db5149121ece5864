// Downloads of the webviews. Left alone, WebKit saves what any document of any webview downloads
// into the Downloads folder; here only the shell's own pages may download, right after the user
// acted in their window (as dialogs need), one download at a time per window, up to a size, and
// under a name in the Downloads folder that no file has yet.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "gtk_app.hpp"
#include "host/core/base_dirs.hpp"
#include "host/core/origin.hpp"
#include "host/guard.hpp"
#include "host/log.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

constexpr const char* kTarget = "quibel_desktop::download";
constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;
constexpr int kMaxNameTries = 1000;

std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// What a shell page downloads is its own: a file of its origin or an object it made ("blob:" and
// the origin). Other URLs, data: ones included, may come from any frame inside the page.
bool from_shell_page(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  return is_shell_origin(uri);
}

// The suggested name as one plain file name: no folder, no control character, not hidden.
std::string plain_file_name(const char* suggested) {
  std::string name = suggested != nullptr ? suggested : "";
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  return name.empty() ? "download" : name;
}

bool taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;  // a dangling link is a name too
}

// "name.ext", else "name (1).ext", "name (2).ext", ...: the first one free in `folder`.
std::optional<std::filesystem::path> free_name(const std::filesystem::path& folder, const std::string& name) {
  const auto dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 0; n < kMaxNameTries; ++n) {
    auto path = folder / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

Downloads::Downloads(GtkApp& app, const Input& input) : app_(app), input_(input) {
  g_signal_connect(app_.web_context(), "download-started", G_CALLBACK(on_started), this);
}

Downloads::~Downloads() {
  g_signal_handlers_disconnect_by_data(app_.web_context(), this);
  for (auto& [download, window] : live_) g_signal_handlers_disconnect_by_data(download.get(), this);
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  (void)guarded(kTarget, "download", [&] { static_cast<Downloads*>(self)->started(download); });
}

void Downloads::started(WebKitDownload* download) {
  // Every download is held until it ends, so that WebKit never chooses a destination on its own.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), this);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), this);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), this);
  const std::string uri = request_uri(download);
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWindow* window = top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const char* refused = nullptr;
  if (window == nullptr || page == nullptr || !is_shell_origin(page)) {
    refused = "only the shell's own pages may download";
  } else if (!from_shell_page(uri)) {
    refused = "a page downloads only its own files";
  } else if (!input_.recently_used(window)) {
    refused = "a download needs a user action in the window first";
  } else if (std::ranges::any_of(live_, [window](const auto& d) { return d.second == window; })) {
    refused = "the window is downloading already";
  }
  live_.emplace_back(GObjectPtr<WebKitDownload>::ref(download), refused == nullptr ? window : nullptr);
  if (refused != nullptr) {
    QLOG_WARN(kTarget, "download of {} refused: {}", uri, refused);
    webkit_download_cancel(download);
    return;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  (void)guarded(kTarget, "download destination", [&] { static_cast<Downloads*>(self)->decide(download, suggested); });
  return TRUE;  // WebKit's own choice never runs
}

void Downloads::decide(WebKitDownload* download, const char* suggested) {
  const std::string uri = request_uri(download);
  const bool accepted = std::ranges::any_of(live_, [download](const auto& d) {
    return d.first.get() == download && d.second != nullptr;
  });
  if (!accepted) {
    webkit_download_cancel(download);
    return;
  }
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response != nullptr && webkit_uri_response_get_content_length(response) > kMaxBytes) {
    QLOG_WARN(kTarget, "download of {} refused: larger than {} bytes", uri, kMaxBytes);
    webkit_download_cancel(download);
    return;
  }
  auto folder = base_directory(static_cast<int>(BaseDirectory::Download), app_.paths());
  auto path = folder ? free_name(*folder, plain_file_name(suggested)) : std::nullopt;
  if (!path) {
    QLOG_WARN(kTarget, "download of {} refused: {}", uri,
              folder ? "no free name in " + folder->string() : std::string("this user has no Downloads folder"));
    webkit_download_cancel(download);
    return;
  }
  GCharPtr destination(g_filename_to_uri(path->c_str(), nullptr, nullptr));
  if (!destination) {
    webkit_download_cancel(download);
    return;
  }
  QLOG_INFO(kTarget, "downloading {} to {}", uri, path->string());
  webkit_download_set_destination(download, destination.get());
}

void Downloads::on_received_data(WebKitDownload* download, guint64, gpointer) {
  if (webkit_download_get_received_data_length(download) <= kMaxBytes) return;
  QLOG_WARN(kTarget, "download of {} stopped: larger than {} bytes", request_uri(download), kMaxBytes);
  webkit_download_cancel(download);
}

// After "failed" too: WebKit ends every download, a cancelled or failed one included, with it.
void Downloads::on_finished(WebKitDownload* download, gpointer self) {
  auto* downloads = static_cast<Downloads*>(self);
  g_signal_handlers_disconnect_by_data(download, self);
  std::erase_if(downloads->live_, [download](const auto& d) { return d.first.get() == download; });
}

}  // namespace host::gtk::platform
