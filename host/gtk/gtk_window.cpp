#include <future>
#include <variant>

#include "gtk_app.hpp"
#include "host/core/bridge_protocol.hpp"
#include "host/core/origin.hpp"
#include "host/core/thread_check.hpp"
#include "host/guard.hpp"
#include "host/log.hpp"
#include "main_thread.hpp"
#include "window_state.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::window";
constexpr const char* kChannel = "quibel";

using ScriptReplyPtr =
    RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref, webkit_script_message_reply_ref>;
using UserScriptPtr = RefPtr<WebKitUserScript, webkit_user_script_unref, webkit_user_script_ref>;

// Answers one page call; the first answer wins, later ones are dropped, and so is an answer that
// arrives once the page's window has closed. WebKit's references go on the main thread only.
class ScriptReply final : public Responder {
 public:
  ScriptReply(GtkApp& app, std::weak_ptr<GtkWebWindow> window, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(app),
        window_(std::move(window)),
        reply_(ScriptReplyPtr::ref(reply)),
        context_(GObjectPtr<JSCContext>::ref(context)) {}
  ~ScriptReply() override {
    // Never answered: the reply is dropped on the main thread, where WebKit wants it.
    if (reply_) app_.post_to_main_or_keep([reply = std::move(reply_), context = std::move(context_)] {});
  }
  void resolve(host::Json value) override {
    if (!value.is_binary()) return answer(bridge_reply(true, value));
    // Bytes go by the byte channel; they are not copied on the way.
    answer(bytes_taking(std::move(static_cast<host::Json::binary_t::container_type&>(value.get_binary()))));
  }
  void reject(host::Json error) override { answer(bridge_reply(false, error)); }

 private:
  // The reply's text, or bytes for the byte channel, whose token the page is then answered.
  using Reply = std::variant<std::string, GBytesPtr>;

  void answer(Reply what) {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> context;
    {
      std::lock_guard lock(mutex_);
      reply = std::move(reply_);
      context = std::move(context_);
    }
    if (!reply) return;
    auto send = [&app = app_, reply = std::move(reply), context = std::move(context), window = window_,
                 what = std::move(what)]() mutable {
      auto w = window.lock();
      if (!w || !w->is_open()) {
        QLOG_DEBUG(kTarget, "answer for a closed window dropped");
        return;
      }
      std::string text;
      if (auto* bytes = std::get_if<GBytesPtr>(&what)) {
        const std::size_t size = g_bytes_get_size(bytes->get());
        auto token = app.byte_channel().hold(w, std::move(*bytes));
        text = token ? bytes_reply(*token, size) : bridge_reply(false, token.error());
      } else {
        text = std::move(std::get<std::string>(what));
      }
      GObjectPtr<JSCValue> v(jsc_value_new_string(context.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply.get(), v.get());
    };
    // Through the main loop: the answers of a burst of calls go out in batches, faster than one
    // by one inside their messages. A lone answer on the main thread goes out at once.
    if (app_.on_main_thread()) {
      app_.run_on_main_or_keep(std::move(send));
    } else {
      app_.post_to_main_or_keep(std::move(send));
    }
  }

  GtkApp& app_;
  const std::weak_ptr<GtkWebWindow> window_;
  std::mutex mutex_;
  ScriptReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

}  // namespace

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowOptions options)
    : app_(app), label_(options.label), options_(std::move(options)) {}

// Still connected only when the application ends with this window open, on the main thread.
GtkWebWindow::~GtkWebWindow() { disconnect(); }

void GtkWebWindow::build() {
  QASSERT_MAIN_THREAD(app_);
  content_ = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = content_.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::quibel", G_CALLBACK(on_message), this);
  add_script(app_.bridge_script());

  // A related view's pages run in that view's web process; its own content manager still holds
  // this window's bridge and scripts.
  WebKitWebView* related = nullptr;
  if (!options_.share_process_with.empty()) {
    if (auto other = std::dynamic_pointer_cast<GtkWebWindow>(app_.window(options_.share_process_with))) {
      related = other->webview();
    }
  }
  webview_ = WEBKIT_WEB_VIEW(related != nullptr
                                 ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                ucm, nullptr)
                                 : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                                "user-content-manager", ucm, nullptr));
  // Not yet one of the application's windows: a prepared window keeps no application running.
  window_ = GTK_WINDOW(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  gtk_window_set_resizable(window_, options_.resizable);
  gtk_window_set_decorated(window_, options_.decorations);
  if (options_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // The sizes are the page's: the minimum is the webview's, and a menu bar adds to the window.
  if (options_.min_width > 0 || options_.min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(webview_), options_.min_width > 0 ? options_.min_width : -1,
                                options_.min_height > 0 ? options_.min_height : -1);
  }
  if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(window_), options_.width, options_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (app_.definition().default_icon.width > 0) {
    (void)set_icon(app_.definition().default_icon);  // on the main thread: runs inline
  }
  gtk_widget_show(GTK_WIDGET(webview_));
  window_state::restore_created(app_, label_, window_);
}

void GtkWebWindow::open(const WindowOptions& page) {
  QASSERT_MAIN_THREAD(app_);
  options_.url = page.url;
  options_.init_scripts = page.init_scripts;
  options_.visible = page.visible;
  options_.focus = page.focus;
  for (const auto& s : options_.init_scripts) add_script(s);
  gtk_window_set_application(window_, app_.gtk_application());
  {
    std::lock_guard lock(url_mutex_);
    url_ = options_.url;
  }
  load(options_.url);
  if (options_.visible) {
    if (options_.focus) {
      gtk_window_present(window_);
    } else {
      gtk_widget_show(GTK_WIDGET(window_));
    }
  }
}

void GtkWebWindow::add_script(const std::string& source) {
  UserScriptPtr s(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content_.get(), s.get());
}

VoidResult GtkWebWindow::with_window(std::function<void(GtkWindow*, WebKitWebView*)> op) {
  auto self = shared_from_this();
  return call_on_main(app_, [self, op = std::move(op)]() -> VoidResult {
    if (self->window_ == nullptr) return quibel::err(std::string("window not found: ") + self->label_);
    op(self->window_, self->webview_);
    return {};
  });
}

VoidResult GtkWebWindow::show() {
  return with_window([](GtkWindow* w, WebKitWebView*) { gtk_widget_show(GTK_WIDGET(w)); });
}
VoidResult GtkWebWindow::hide() {
  return with_window([](GtkWindow* w, WebKitWebView*) { gtk_widget_hide(GTK_WIDGET(w)); });
}
VoidResult GtkWebWindow::unminimize() {
  return with_window([](GtkWindow* w, WebKitWebView*) { gtk_window_deiconify(w); });
}
VoidResult GtkWebWindow::focus() {
  return with_window([](GtkWindow* w, WebKitWebView*) { gtk_window_present(w); });
}
VoidResult GtkWebWindow::close() {
  return with_window([this](GtkWindow* w, WebKitWebView*) {
    window_state::save(app_, {{label_, w}});
    gtk_widget_destroy(GTK_WIDGET(w));
  });
}

VoidResult GtkWebWindow::set_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4) {
    return quibel::err(std::string("invalid icon"));
  }
  std::vector<std::uint8_t> pixels(icon.rgba.begin(), icon.rgba.end());
  int w = icon.width, h = icon.height;
  return with_window([pixels = std::move(pixels), w, h](GtkWindow* win, WebKitWebView*) {
    GObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
                                                      nullptr, nullptr));
    GObjectPtr<GdkPixbuf> copy(gdk_pixbuf_copy(pb.get()));  // own the pixels beyond this call
    gtk_window_set_icon(win, copy.get());
  });
}

VoidResult GtkWebWindow::navigate(const std::string& url) {
  return with_window([this, url](GtkWindow*, WebKitWebView*) { load(url); });
}
VoidResult GtkWebWindow::reload() {
  return with_window([](GtkWindow*, WebKitWebView* v) { webkit_web_view_reload(v); });
}

std::string GtkWebWindow::url() const {
  std::lock_guard lock(url_mutex_);
  return url_;
}

void GtkWebWindow::evaluate_script(const std::string& script, ScriptDone done) {
  auto self = shared_from_this();
  app_.post_to_main([self, script, done = std::move(done)]() mutable {
    if (self->webview_ == nullptr) {
      if (done) done(quibel::err(std::string("window not found: ") + self->label_));
      return;
    }
    self->run_script(script, std::move(done));
  });
}

void GtkWebWindow::deliver_event(const std::string& script) {
  QASSERT_MAIN_THREAD(app_);
  if (webview_ == nullptr) return;
  const char* uri = webkit_web_view_get_uri(webview_);
  if (uri != nullptr && is_shell_origin(uri)) run_script(script, {});
}

void GtkWebWindow::run_script(const std::string& script, ScriptDone done) {
  QASSERT_MAIN_THREAD(app_);
  auto* holder = new ScriptDone(std::move(done));
  webkit_web_view_evaluate_javascript(
      webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<ScriptDone> cb(static_cast<ScriptDone*>(data));
        GError* raw = nullptr;
        GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &raw));
        GErrorPtr error(raw);
        if (!*cb) return;
        (void)guarded(kTarget, "script result handler", [&] {
          if (error) {
            (*cb)(quibel::err(std::string(error->message)));
            return;
          }
          host::Json result;  // undefined and null are both null
          if (value && !jsc_value_is_undefined(value.get())) {
            GCharPtr text(jsc_value_to_json(value.get(), 0));
            if (text) result = host::Json::parse(text.get(), nullptr, false);
          }
          (*cb)(std::move(result));
        });
      },
      holder);
}

void GtkWebWindow::on_close_requested(std::function<bool()> handler) {
  auto self = shared_from_this();
  app_.post_to_main([self, handler = std::move(handler)]() mutable { self->close_handler_ = std::move(handler); });
}

void GtkWebWindow::on_page_load(std::function<void(const std::string&)> handler) {
  auto self = shared_from_this();
  app_.post_to_main([self, handler = std::move(handler)]() mutable { self->load_handler_ = std::move(handler); });
}

void GtkWebWindow::handle_message(WebKitScriptMessageReply* reply, JSCValue* value) {
  QASSERT_MAIN_THREAD(app_);
  Call call;
  call.window_label = label_;
  const char* uri = webkit_web_view_get_uri(webview_);
  call.url = uri != nullptr ? uri : "";
  call.responder = std::make_shared<ScriptReply>(app_, weak_from_this(), reply, jsc_value_get_context(value));
  // The bridge script posts one JSON text. Anything else, or a text without the key (a frame, or a
  // page that posts by hand), is refused like an unknown name.
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  auto msg = text ? parse_bridge_message(text.get(), app_.bridge_key()) : std::nullopt;
  if (!msg) {
    call.responder->reject(unknown_command_error(""));
    return;
  }
  call.command = std::move(msg->command);
  call.args = std::move(msg->args);
  const auto& handler = app_.definition().commands;
  bool handled = false;
  auto failure = guarded(kTarget, "command " + call.command, [&] { handled = handler && handler(app_, call); });
  if (failure) {
    call.responder->reject(*failure);
  } else if (!handled) {
    call.responder->reject(unknown_command_error(call.command));
  }
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  (void)guarded(kTarget, "page call", [&] { static_cast<GtkWebWindow*>(self)->handle_message(reply, value); });
  return TRUE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  bool keep = false;
  // Saved as the user leaves it, before a close handler hides it.
  (void)guarded(kTarget, "window-state save", [&] { window_state::save(w->app_, {{w->label_, w->window_}}); });
  (void)guarded(kTarget, "close handler", [&] { keep = w->close_handler_ && !w->close_handler_(); });
  return keep ? TRUE : FALSE;  // TRUE: refused, the window stays
}

// An application window takes its menu bar when it is realized, as it is first shown: the bar makes
// the window taller by its height, so that the page keeps the window's inner size.
void GtkWebWindow::on_realize(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  (void)guarded(kTarget, "window realize", [w] {
    struct Bar {
      int width;
      int height = 0;
    } bar{w->options_.width};
    // The bar is the application window's own child, reached only with its internal children.
    gtk_container_forall(
        GTK_CONTAINER(w->window_),
        [](GtkWidget* child, gpointer data) {
          auto* b = static_cast<Bar*>(data);
          if (GTK_IS_MENU_BAR(child) && gtk_widget_get_visible(child)) {
            gtk_widget_get_preferred_height_for_width(child, b->width, &b->height, nullptr);
          }
        },
        &bar);
    gtk_window_set_default_size(w->window_, w->options_.width, w->options_.height + bar.height);
  });
}

// What a start-up benchmark times: the X server has the window on the screen.
gboolean GtkWebWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  (void)guarded(kTarget, "window map", [w] { QLOG_DEBUG(kTarget, "window {} mapped", w->label_); });
  return FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  (void)guarded(kTarget, "window teardown", [&] { static_cast<GtkWebWindow*>(self)->destroyed(); });
}

void GtkWebWindow::load(const std::string& url) {
  QASSERT_MAIN_THREAD(app_);
  GObjectPtr<WebKitURIRequest> request(webkit_uri_request_new(url.c_str()));
  shell_load_ = webkit_uri_request_get_uri(request.get());
  webkit_web_view_load_request(webview_, request.get());
}

// Into the shell's own pages only from one of them, or by the shell itself: a foreign page there
// would have the bridge. WebKit does not tell which frame asks, so the document shown speaks for
// it (the bridge is the top frame's alone). A redirect is a server's, never one of the shell's pages.
bool GtkWebWindow::allows(WebKitNavigationAction* action) {
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string to = raw != nullptr ? raw : "";
  const bool redirect = webkit_navigation_action_is_redirect(action) != 0;
  if (!redirect && !shell_load_.empty() && to == shell_load_) {
    shell_load_.clear();
    return true;
  }
  if (may_navigate(redirect ? "" : shown_, to)) return true;
  QLOG_WARN(kTarget, "window {}: a page that is not the shell's may not open the shell's pages", label_);
  return false;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  bool refused = true;  // also when the check itself fails
  (void)guarded(kTarget, "navigation policy", [&] {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    refused = !static_cast<GtkWebWindow*>(self)->allows(webkit_navigation_policy_decision_get_navigation_action(navigation));
  });
  if (!refused) return FALSE;  // WebKit's own handling goes on
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWebWindow::destroyed() {
  QASSERT_MAIN_THREAD(app_);
  // A handler up the stack (a page-load or command handler that closed this window) may still be
  // running in this object: it lives on until the main loop is idle again.
  auto self = shared_from_this();
  disconnect();
  window_ = nullptr;
  webview_ = nullptr;
  {
    std::lock_guard lock(url_mutex_);
    url_.clear();
  }
  app_.forget_window(label_);
  app_.post_to_main([self] {});
}

void GtkWebWindow::disconnect() {
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  if (webview_ != nullptr) g_signal_handlers_disconnect_by_data(webview_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  content_ = {};
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  (void)guarded(kTarget, "page-load handler", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    {
      std::lock_guard lock(w->url_mutex_);
      w->url_ = uri != nullptr ? uri : "";
    }
    if (event == WEBKIT_LOAD_COMMITTED) w->shown_ = uri != nullptr ? uri : "";
    if (event == WEBKIT_LOAD_FINISHED && w->load_handler_) w->load_handler_(uri != nullptr ? uri : "");
  });
}

}  // namespace host::gtk
