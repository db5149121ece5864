// The bare WebKitGTK side of the host benchmarks: one GtkWindow holding one WebKitWebView, without
// the host layer, so the shell's cost shows as a ratio against it.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "host/core/glib_ref.hpp"

namespace bench {

// Milliseconds since the kernel started this process (its start time has clock-tick resolution,
// 10 ms here); 0 when it cannot be read.
inline double ms_since_process_start() {
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  // Fields after the command name start with the third; the start time is the twenty-second.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return 0;
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  return now_ms - static_cast<double>(start_ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using MessageHandler = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);

// Opens a shown window (480 by 320 unless given) whose page may post to
// window.webkit.messageHandlers[channel] with a reply; closing the window ends the main loop. The
// window owns the webview.
inline WebKitWebView* open_bare_window(const char* channel, MessageHandler on_message, gpointer data, int width = 480,
                                       int height = 320) {
  host::GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), channel, nullptr);
  host::GCharPtr signal(g_strconcat("script-message-with-reply-received::", channel, nullptr));
  g_signal_connect(ucm.get(), signal.get(), G_CALLBACK(on_message), data);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm.get(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  return view;
}

// Answers a page's message with null.
inline void reply_null(WebKitScriptMessageReply* reply, JSCValue* message) {
  host::GObjectPtr<JSCValue> null_value(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null_value.get());
}

}  // namespace bench
