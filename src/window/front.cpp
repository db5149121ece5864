/*
 * Each step's result is discarded, so a failed show still lets unminimize and focus run.
 */
#include "window/front.hpp"

namespace quibel::window {

void bring_main_to_front(host::App& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->focus();
}

}  // namespace quibel::window
