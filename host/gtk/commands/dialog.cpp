// dialog: messages and file choosers, modal to the calling window. A dialog opens only shortly after
// the user acted in that window, one at a time; what the user picks joins the run-time file scope.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "host/fs_scope.hpp"
#include "host/guard.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

namespace fs = std::filesystem;

// The calling window, once the user has acted in it and it shows no other dialog.
Result<GtkWindow*, std::string> dialog_parent(Request& q) {
  auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(q.caller));
  if (!w || w->gtk_window() == nullptr) return err("window not found: " + q.caller);
  if (!q.services.input.recently_used(w->gtk_window())) return err(q.command + " needs a user action in the window first");
  if (!q.services.open_dialogs.insert(q.caller).second) return err("a dialog is already open in this window");
  return w->gtk_window();
}

// One dialog waiting for the user; freed with its dialog's signal handler.
struct Pending {
  Services& services;
  std::string label;
  std::shared_ptr<Responder> responder;
  std::function<host::Json(GObject* dialog, int response)> result;
  bool answered = false;
};

void on_response(GObject* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->answered) return;
  p->answered = true;
  p->services.open_dialogs.erase(p->label);
  host::Json value;
  if (auto failure = guarded(kPlatformTarget, "dialog answer", [&] { value = p->result(dialog, response); })) {
    p->responder->reject(*failure);
  } else {
    p->responder->resolve(std::move(value));
  }
  if (GTK_IS_NATIVE_DIALOG(dialog)) {
    const GObjectPtr<GObject> taken(dialog);  // the reference the command took, given back here
  } else {
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
}

void await_response(Request& q, gpointer dialog, std::function<host::Json(GObject*, int)> result) {
  auto* p = new Pending{q.services, q.caller, q.responder, std::move(result)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), p,
      [](gpointer data, GClosure*) {
        // Destroyed unanswered (with its window): the window may open a dialog again.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        if (!pending->answered) pending->services.open_dialogs.erase(pending->label);
      },
      G_CONNECT_DEFAULT);
}

struct Button {
  const char* role;  // what the page gets back when the label is the standard one
  int response;
  std::string label;
  bool custom;
};

// "Ok" (the default), "OkCancel", "YesNo", "YesNoCancel", or an object of custom labels
// {ok, cancel} / {yes, no, cancel}; "okButtonLabel" and "cancelButtonLabel" rename those two.
Result<std::vector<Button>, std::string> buttons(const Args& args) {
  QTRY(auto asked, args.get_or<host::Json>("buttons", "Ok"));
  QTRY(auto ok_label, args.optional<std::string>("okButtonLabel"));
  QTRY(auto cancel_label, args.optional<std::string>("cancelButtonLabel"));
  auto make = [](const char* role, int response, std::optional<std::string> label, const char* standard) {
    return Button{role, response, label.value_or(standard), label.has_value()};
  };
  auto custom = [&](const char* key) -> std::optional<std::string> {
    if (asked.is_object() && asked.contains(key) && asked[key].is_string()) return asked[key].get<std::string>();
    return std::nullopt;
  };
  std::string kind = asked.is_string() ? asked.get<std::string>() : "";
  if (asked.is_object()) kind = asked.contains("yes") ? (asked.contains("cancel") ? "YesNoCancel" : "YesNo")
                                                    : (asked.contains("cancel") ? "OkCancel" : "Ok");
  if (kind == "Ok") return std::vector<Button>{make("Ok", GTK_RESPONSE_OK, custom("ok") ? custom("ok") : ok_label, "_OK")};
  if (kind == "OkCancel") {
    return std::vector<Button>{
        make("Cancel", GTK_RESPONSE_CANCEL, custom("cancel") ? custom("cancel") : cancel_label, "_Cancel"),
        make("Ok", GTK_RESPONSE_OK, custom("ok") ? custom("ok") : ok_label, "_OK")};
  }
  if (kind == "YesNo" || kind == "YesNoCancel") {
    std::vector<Button> b;
    if (kind == "YesNoCancel") b.push_back(make("Cancel", GTK_RESPONSE_CANCEL, custom("cancel"), "_Cancel"));
    b.push_back(make("No", GTK_RESPONSE_NO, custom("no"), "_No"));
    b.push_back(make("Yes", GTK_RESPONSE_YES, custom("yes"), "_Yes"));
    return b;
  }
  return err(args.error("buttons", "expected Ok, OkCancel, YesNo, YesNoCancel or labels"));
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};

// Filters [{name, extensions: ["png", "jpg"]}].
Result<std::vector<Filter>, std::string> filters(const Args& options) {
  QTRY(auto given, options.get_or<host::Json>("filters", host::Json::array()));
  const auto bad = err(options.error("filters", "expected [{name, extensions}]"));
  if (!given.is_array()) return bad;
  std::vector<Filter> out;
  for (const auto& f : given) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) return bad;
    Filter filter{f.value("name", ""), {}};
    for (const auto& ext : f["extensions"]) {
      if (!ext.is_string()) return bad;
      filter.patterns.push_back("*." + ext.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// "defaultPath": a folder to start in, a file in a folder, or only a file name (save).
void start_at(GtkFileChooser* chooser, const std::optional<std::string>& given, bool saving) {
  if (!given || given->empty()) return;
  fs::path p(*given);
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (p.is_absolute()) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

std::vector<std::string> chosen(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  const GStringListPtr files(gtk_file_chooser_get_filenames(chooser));
  for (GSList* l = files.get(); l != nullptr; l = l->next) {
    out.push_back(fs::path(static_cast<char*>(l->data)).lexically_normal().string());
  }
  return out;
}

Result<std::shared_ptr<FsScope>, std::string> picked_scope(Request& q) {
  auto scope = q.app.state<FsScope>();
  if (!scope) return err(q.command + ": the file-system service is not installed");
  return scope;
}

// A file chooser modal to the calling window, its filters and start folder set from `options`.
Result<GtkFileChooserNative*, std::string> make_chooser(Request& q, const Args& options, GtkFileChooserAction action,
                                                        const char* default_title) {
  QTRY(auto title, options.get_or<std::string>("title", default_title));
  QTRY(auto start, options.optional<std::string>("defaultPath"));
  QTRY(auto wanted, filters(options));
  QTRY(GtkWindow * parent, dialog_parent(q));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& f : wanted) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  start_at(chooser, start, action == GTK_FILE_CHOOSER_ACTION_SAVE);
  return dialog;
}

}  // namespace

void add_dialog_commands(Registry& r) {
  // Answers the button chosen: "Ok", "Cancel", "Yes", "No", or a custom label; closing the dialog
  // counts as Cancel, else No, else Ok.
  r["dialog.message"] = [](Request& q) -> VoidResult {
    QTRY(auto message, q.args.get<std::string>("message"));
    QTRY(auto title, q.args.optional<std::string>("title"));
    QTRY(auto kind, q.args.get_or<std::string>("kind", "info"));
    QTRY(auto choices, buttons(q.args));
    QTRY(GtkWindow * parent, dialog_parent(q));
    auto type = message_type(kind);
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", message.c_str());
    if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    for (const auto& b : choices) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label.c_str(), b.response);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), choices.back().response);
    await_response(q, dialog, [choices](GObject*, int response) -> host::Json {
      auto pick = [&](int id) -> const Button* {
        for (const auto& b : choices) {
          if (b.response == id) return &b;
        }
        return nullptr;
      };
      const Button* b = pick(response);
      if (b == nullptr) b = pick(GTK_RESPONSE_CANCEL);
      if (b == nullptr) b = pick(GTK_RESPONSE_NO);
      if (b == nullptr) b = &choices.front();
      return b->custom ? b->label : b->role;
    });
    gtk_widget_show(dialog);
    return {};
  };

  // Answers a path, an array of paths ("multiple"), or null when cancelled.
  r["dialog.open"] = [](Request& q) -> VoidResult {
    QTRY(Args o, q.args.object("options"));
    QTRY(bool multiple, o.get_or<bool>("multiple", false));
    QTRY(bool directory, o.get_or<bool>("directory", false));
    QTRY(bool recursive, o.get_or<bool>("recursive", false));
    QTRY(auto scope, picked_scope(q));
    QTRY(GtkFileChooserNative * dialog,
         make_chooser(q, o, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                      directory ? "Open Folder" : "Open File"));
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    await_response(q, dialog, [scope, multiple, directory, recursive](GObject* d, int response) -> host::Json {
      if (response != GTK_RESPONSE_ACCEPT) return nullptr;
      auto paths = chosen(GTK_FILE_CHOOSER(d));
      if (paths.empty()) return nullptr;
      for (const auto& p : paths) {
        scope->allow_file(p);  // a picked folder itself, and then what lies in it
        if (directory) scope->allow_directory(p, recursive);
      }
      if (multiple) return paths;
      return paths.front();
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return {};
  };

  // Answers the path to save to, or null when cancelled.
  r["dialog.save"] = [](Request& q) -> VoidResult {
    QTRY(Args o, q.args.object("options"));
    QTRY(auto scope, picked_scope(q));
    QTRY(GtkFileChooserNative * dialog, make_chooser(q, o, GTK_FILE_CHOOSER_ACTION_SAVE, "Save File"));
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    await_response(q, dialog, [scope](GObject* d, int response) -> host::Json {
      if (response != GTK_RESPONSE_ACCEPT) return nullptr;
      auto paths = chosen(GTK_FILE_CHOOSER(d));
      if (paths.empty()) return nullptr;
      scope->allow_file(paths.front());
      return paths.front();
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return {};
  };
}

}  // namespace host::gtk::platform
