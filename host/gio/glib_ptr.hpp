// Owners for the GLib values of the GIO backends.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace host::gio {

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// Takes a gpointer so that one deleter serves ObjectPtr of every GObject type; it drops one
// reference.
struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectDeleter>;

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// For buffers the caller must release with g_free, such as strings GLib returns.
struct FreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using CharsPtr = std::unique_ptr<gchar, FreeDeleter>;

}  // namespace host::gio
