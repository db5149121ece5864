// The one owner for GLib-family references (GObjects, GVariants, GBytes, sources, WebKit boxed
// types, strings, string vectors, ...) of every backend over GLib, so nothing leaks across an early
// return and nothing is released by hand. RefPtr<T, unref, ref> holds one reference and gives it back with `unref`;
// with a `ref` function it can be copied, without one it can only be moved.
#pragma once

#include <glib-object.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace host {

template <class T, auto Unref, auto Ref = nullptr>
class RefPtr {
  static constexpr bool kShared = !std::is_null_pointer_v<decltype(Ref)>;

 public:
  RefPtr() = default;
  // Takes over one reference.
  explicit RefPtr(T* p) noexcept : p_(p) {}
  RefPtr(const RefPtr& o)
    requires kShared
      : p_(o.p_) {
    if (p_ != nullptr) Ref(p_);
  }
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RefPtr& operator=(const RefPtr& o)
    requires kShared
  {
    RefPtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  RefPtr& operator=(RefPtr&& o) noexcept {
    RefPtr taken(std::move(o));
    std::swap(p_, taken.p_);
    return *this;
  }
  ~RefPtr() { reset(); }

  // Adds a reference of its own to `p`, which the caller keeps.
  static RefPtr ref(T* p)
    requires kShared
  {
    if (p != nullptr) Ref(p);
    return RefPtr(p);
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  // Hands the reference to the caller, who then owns it.
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  // Gives the reference back now and takes over `p`'s, if any.
  void reset(T* p = nullptr) noexcept {
    if (T* old = std::exchange(p_, p)) Unref(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

namespace detail {
// An attached source is taken out of its context before its last reference goes.
inline void destroy_source(GSource* s) {
  g_source_destroy(s);
  g_source_unref(s);
}
// A list of strings the caller owns with its items (gtk_file_chooser_get_filenames).
inline void free_string_list(GSList* l) { g_slist_free_full(l, g_free); }
// The destroy notify of a value made by hand_over.
template <class T>
void delete_as(gpointer p) {
  delete static_cast<T*>(p);
}
}  // namespace detail

template <class T>
using GObjectPtr = RefPtr<T, g_object_unref, g_object_ref>;
using GCharPtr = RefPtr<char, g_free>;
using GStrvPtr = RefPtr<char*, g_strfreev>;
using GErrorPtr = RefPtr<GError, g_error_free>;
using GListPtr = RefPtr<GList, g_list_free>;  // the list only, not its items
using GVariantPtr = RefPtr<GVariant, g_variant_unref, g_variant_ref>;
using GBytesPtr = RefPtr<GBytes, g_bytes_unref, g_bytes_ref>;
using GHashTablePtr = RefPtr<GHashTable, g_hash_table_unref, g_hash_table_ref>;
using GMainContextPtr = RefPtr<GMainContext, g_main_context_unref, g_main_context_ref>;
using GSourcePtr = RefPtr<GSource, detail::destroy_source>;
using GStringListPtr = RefPtr<GSList, detail::free_string_list>;

// A C++ value for a GLib API that keeps "data" and frees it with a GDestroyNotify
// (g_object_set_data_full, g_dbus_connection_add_filter, ...). Pass both to that API in the same
// statement: from then on it owns the value, and `destroy` runs once, when the API lets it go.
template <class T>
struct HandedOver {
  T* data;
  GDestroyNotify destroy;
};

template <class T>
[[nodiscard]] HandedOver<std::remove_cvref_t<T>> hand_over(T&& value) {
  using Held = std::remove_cvref_t<T>;
  return {new Held(std::forward<T>(value)), detail::delete_as<Held>};
}

// GBytes over `data`, moved in and freed with the last reference: the bytes are not copied.
template <class Container>
GBytesPtr bytes_taking(Container&& data) {
  auto held = hand_over(std::forward<Container>(data));
  return GBytesPtr(g_bytes_new_with_free_func(held.data->data(), held.data->size(), held.destroy, held.data));
}

}  // namespace host
