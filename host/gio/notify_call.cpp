/*
 * Helpers for the Notify call: UTF-8 checks, reading a capability list and packing the call's
 * parameters. `notify_parameters` escapes the body only when `body_markup` says the service reads
 * markup.
 */
#include "host/gio/notify_call.hpp"

#include <algorithm>

#include "host/core/glib_ref.hpp"

namespace host::gio {

bool is_dbus_text(const std::vector<const std::string*>& texts) {
  for (const std::string* t : texts) {
    // With an explicit length, an embedded NUL byte also fails validation.
    if (!g_utf8_validate(t->data(), static_cast<gssize>(t->size()), nullptr)) return false;
  }
  return true;
}

std::vector<std::string> string_list(GVariant* reply) {
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* capability = nullptr;
  while (g_variant_iter_next(iter, "&s", &capability)) out.emplace_back(capability);
  g_variant_iter_free(iter);
  return out;
}

bool reads_body_markup(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
}

GVariant* notify_parameters(const NotifyCall& call) {
  // A null `escaped` means the raw body is sent unchanged.
  GCharPtr escaped(call.body_markup ? g_markup_escape_text(call.body.data(), static_cast<gssize>(call.body.size())) : nullptr);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& a : call.actions) g_variant_builder_add(&actions, "s", a.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(call.desktop_entry.c_str()));
  // The desktop entry also fills the app icon field, and -1 leaves the expiry to the service.
  return g_variant_new("(susssasa{sv}i)", call.app_name.c_str(), call.replaces_id, call.desktop_entry.c_str(),
                       call.title.c_str(), escaped ? escaped.get() : call.body.c_str(), &actions, &hints, -1);
}

}  // namespace host::gio
