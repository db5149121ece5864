// Callables and values handed to GLib: each is destroyed once, when GLib lets it go, and nothing a
// call throws reaches GLib.
#include "host/core/glib_closure.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "host/log.hpp"

namespace {

using host::GObjectPtr;
using host::GSourcePtr;

// Log target given to every connect and callback call below; the throwing test finds its records
// in stderr by the names passed next to it.
constexpr const char* kTarget = "quibel_desktop::test";

// Counts its own destruction; a moved-from probe does not count.
struct Probe {
  // Points at the test's counter; a move sets the source's pointer to null, so only the last owner
  // of the probe adds one when it goes.
  int* destroyed;
  explicit Probe(int* d) : destroyed(d) {}
  // A lambda capture and its later move into a closure build temporaries; exchanging the pointer
  // keeps those from counting, so a count of 1 means exactly the final probe was destroyed.
  Probe(Probe&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
  // With copying deleted, connect, callback and hand_over can only take the callable by moving it.
  Probe(const Probe&) = delete;
  ~Probe() {
    if (destroyed != nullptr) ++*destroyed;
  }
};

// The action takes an int32 parameter, matching the g_variant_new_int32 values activated below;
// the GObjectPtr holds the test's reference, which reset gives up.
GObjectPtr<GSimpleAction> int_action() {
  return GObjectPtr<GSimpleAction>(g_simple_action_new("act", G_VARIANT_TYPE_INT32));
}

TEST(GlibClosure, SignalHandlerGetsTheArgumentsAndIsDestroyedOnceWhenItsConnectionEnds) {
  struct Case {
    const char* name;
    bool disconnect;  // else the object goes
  } cases[] = {{"object finalized", false}, {"handler disconnected", true}};
  for (const auto& c : cases) {
    int destroyed = 0;
    int got = 0;
    GSimpleAction* seen = nullptr;
    auto action = int_action();
    // The handler id is kept so the disconnect case can end the connection while the object still
    // lives.
    const gulong id = host::connect<void(GSimpleAction*, GVariant*)>(
        action.get(), "activate", kTarget, "test handler",
        [probe = Probe(&destroyed), &got, &seen](GSimpleAction* a, GVariant* parameter) {
          seen = a;
          got = g_variant_get_int32(parameter);
        });
    // The activation reaches the handler synchronously, so got and seen are already set on the
    // next line.
    g_action_activate(G_ACTION(action.get()), g_variant_new_int32(7));
    EXPECT_EQ(got, 7) << c.name;
    EXPECT_EQ(seen, action.get()) << c.name;
    EXPECT_EQ(destroyed, 0) << c.name;
    if (c.disconnect) {
      g_signal_handler_disconnect(action.get(), id);
      EXPECT_EQ(destroyed, 1) << c.name;
    }
    // In the disconnect case this reset must not destroy the handler a second time: the count
    // stays at 1.
    action.reset();
    EXPECT_EQ(destroyed, 1) << c.name;
  }
}

TEST(GlibClosure, SourceCallbackIsDestroyedOnceWhetherItRanOrNot) {
  struct Case {
    const char* name;
    bool run;
  } cases[] = {{"source ran", true}, {"source destroyed unrun", false}};
  for (const auto& c : cases) {
    int destroyed = 0;
    int runs = 0;
    host::GMainContextPtr context(g_main_context_new());
    GSourcePtr source(g_idle_source_new());
    // The returned triple of call, data and destroy matches what g_source_set_callback takes, so
    // GLib owns data from the next line on.
    auto call = host::callback<gboolean()>(kTarget, "test source", [probe = Probe(&destroyed), &runs] {
      ++runs;
      return G_SOURCE_REMOVE;
    });
    g_source_set_callback(source.get(), call.call, call.data, call.destroy);
    g_source_attach(source.get(), context.get());
    if (c.run) {
      while (runs == 0) g_main_context_iteration(context.get(), TRUE);
      EXPECT_EQ(destroyed, 1) << c.name;  // removed by its return: GLib let it go
    }
    source.reset();
    EXPECT_EQ(runs, c.run ? 1 : 0) << c.name;
    EXPECT_EQ(destroyed, 1) << c.name;
  }
}

TEST(GlibClosure, AThrowingCallIsCaughtLoggedAndAnswersTheDefault) {
  // The filter is set here so the failure records are written whatever an earlier test left set.
  host::log::set_filter("info");
  ::testing::internal::CaptureStderr();
  auto action = int_action();
  host::connect<void(GSimpleAction*, GVariant*)>(action.get(), "activate", kTarget, "throwing handler",
                                                 [](GSimpleAction*, GVariant*) { throw std::runtime_error("boom"); });
  g_action_activate(G_ACTION(action.get()), g_variant_new_int32(1));
  // Throwing an int, not a std::exception, gives the record for an exception of unknown type.
  auto call = host::callback<gboolean()>(kTarget, "throwing source", []() -> gboolean { throw 3; });
  // Called by hand the way GLib would call it; the failure yields FALSE instead of escaping.
  const gboolean answer = call.call(call.data);
  // No source owns this data, so the test must release it itself.
  call.destroy(call.data);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("throwing handler failed: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("throwing source failed with an exception of unknown type"), std::string::npos) << log;
  EXPECT_EQ(answer, FALSE);
}

TEST(GlibClosure, HandedOverValueIsDestroyedOnceWithTheObject) {
  int destroyed = 0;
  auto action = int_action();
  // Probe is moved into the held value; data and destroy fit any GLib call that takes a pointer
  // and a GDestroyNotify.
  auto held = host::hand_over(Probe(&destroyed));
  g_object_set_data_full(G_OBJECT(action.get()), "probe", held.data, held.destroy);
  // GLib stores the pointer unchanged, so what it hands back is the very data given.
  EXPECT_EQ(g_object_get_data(G_OBJECT(action.get()), "probe"), held.data);
  EXPECT_EQ(destroyed, 0);
  action.reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
