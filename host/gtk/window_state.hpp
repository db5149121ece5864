// The window-state service's part in a window's life: a window is put back as it was saved when it
// is created, and saved when it closes and when the application ends. Internal to host/gtk.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace host::gtk {
class GtkApp;
}

namespace host::gtk::window_state {

// Main thread, before the window is first shown: its size, place and states as saved under `label`,
// held to the screens. Nothing when the application has no window-state service or no state is saved.
void restore_created(GtkApp& app, const std::string& label, GtkWindow* window);

// Main thread: saves the state of each window as it is now, the other windows' saved states kept.
// A failure is logged.
void save(GtkApp& app, const std::vector<std::pair<std::string, GtkWindow*>>& windows);

}  // namespace host::gtk::window_state
