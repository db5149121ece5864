// The bare WebKitGTK side of the host benchmarks: one GtkWindow holding one WebKitWebView, without
// the host layer, so the shell's cost shows as a ratio against it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/gtk/gobject.hpp"

namespace bench {

using MessageHandler = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);

// Opens a shown 480 by 320 window whose page may post to window.webkit.messageHandlers[channel] with
// a reply; closing the window ends the main loop. The window owns the webview.
inline WebKitWebView* open_bare_window(const char* channel, MessageHandler on_message, gpointer data) {
  host::gtk::GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), channel, nullptr);
  host::gtk::GCharPtr signal(g_strconcat("script-message-with-reply-received::", channel, nullptr));
  g_signal_connect(ucm.get(), signal.get(), G_CALLBACK(on_message), data);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm.get(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  return view;
}

// Answers a page's message with null.
inline void reply_null(WebKitScriptMessageReply* reply, JSCValue* message) {
  host::gtk::GObjectPtr<JSCValue> null_value(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null_value.get());
}

}  // namespace bench
