// C++ callables as GLib callbacks. The callback owns the callable and GLib destroys it, once, through
// the destroy notify it was given (the handler is disconnected, the instance finalized, the source
// destroyed, ...). Each call runs through guarded(), so nothing thrown reaches C; a callback that
// returns a value returns R{} after a throw.
//
//   connect<void(GtkMenuItem*)>(item, "activate", kTarget, "menu item", [this, id](GtkMenuItem*) { choose(id); });
//
//   auto expire = callback<gboolean()>(kTarget, "expiry", [this] { ...; return G_SOURCE_REMOVE; });
//   g_source_set_callback(source, expire.call, expire.data, expire.destroy);
//
// `target` and `what` name the callback in the log; they must outlive it (string literals).
#pragma once

#include <glib-object.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "host/core/glib_ref.hpp"
#include "host/guard.hpp"

namespace host {

namespace detail {

template <class F>
struct GuardedCall {
  std::string_view target;
  std::string_view what;
  F fn;
};

template <class Sig>
struct Trampoline;

template <class R, class... Args>
struct Trampoline<R(Args...)> {
  template <class F>
  static R call(Args... args, gpointer data) {
    auto* held = static_cast<GuardedCall<F>*>(data);
    if constexpr (std::is_void_v<R>) {
      (void)guarded(held->target, held->what, [&] { held->fn(args...); });
    } else {
      R result{};
      (void)guarded(held->target, held->what, [&] { result = held->fn(args...); });
      return result;
    }
  }
};

template <class T>
void delete_as_closure_data(gpointer p, GClosure*) {
  delete_as<T>(p);
}

}  // namespace detail

// A GLib callback `R (*)(Args..., gpointer data)` with its data and destroy notify. Pass all three to
// the API in the same statement: from then on it owns the callable.
template <class Sig>
struct Callback;

template <class R, class... Args>
struct Callback<R(Args...)> {
  R (*call)(Args..., gpointer);
  gpointer data;
  GDestroyNotify destroy;
};

// `fn(args...)` as a callback of type Sig, for g_source_set_callback, g_idle_add_full,
// webkit_web_context_register_uri_scheme and the like.
template <class Sig, class F>
[[nodiscard]] Callback<Sig> callback(std::string_view target, std::string_view what, F&& fn) {
  using Held = detail::GuardedCall<std::decay_t<F>>;
  auto held = hand_over(Held{target, what, std::forward<F>(fn)});
  return {&detail::Trampoline<Sig>::template call<std::decay_t<F>>, held.data, held.destroy};
}

// Connects `signal` of `instance` to `fn`, whose signature Sig is the handler's without the trailing
// data pointer (the instance first). The handler's id, for g_signal_handler_disconnect.
template <class Sig, class F>
gulong connect(gpointer instance, const char* signal, std::string_view target, std::string_view what, F&& fn,
               GConnectFlags flags = G_CONNECT_DEFAULT) {
  using Held = detail::GuardedCall<std::decay_t<F>>;
  auto handler = callback<Sig>(target, what, std::forward<F>(fn));
  return g_signal_connect_data(instance, signal, G_CALLBACK(handler.call), handler.data,
                               detail::delete_as_closure_data<Held>, flags);
}

}  // namespace host
