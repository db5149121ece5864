// What a person sees of the shell on the virtual display: its top-level X windows, and the texts and
// buttons of its pages as the accessibility bus presents them to a screen reader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A top-level window as the X server has it. With no window manager on the display, its place is
// on the screen itself (no frame holds it).
struct TopWindow {
  unsigned long id = 0;
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;   // mapped: shown on the screen
  bool maximized = false;  // its _NET_WM_STATE holds both maximized states
};

// The top-level windows of process `pid` (by their _NET_WM_PID) on the display named by DISPLAY.
std::vector<TopWindow> windows_of(pid_t pid);

// Asks the window to close (WM_DELETE_WINDOW), as a window manager's close button does.
bool request_close(unsigned long window);

// Moves and resizes the window, as a window manager does when the user drags its frame.
bool move_resize(unsigned long window, int x, int y, int width, int height);

// Maximizes the window as a window manager does: marks it maximized in its _NET_WM_STATE and makes
// it as large as the screen.
bool maximize(unsigned long window);

// Waits up to `limit` (a deadline) until the session bus's accessibility bus (org.a11y.Bus) answers with its
// address and its registry is up; returns the address ("" on timeout) and makes it this process's
// AT_SPI_BUS_ADDRESS. A process given that address never takes the one a launcher of another test
// left on the shared X display's root window, which is where the address is looked up otherwise.
std::string accessibility_bus_address(std::chrono::milliseconds limit);

struct Accessible {
  std::string role;  // AT-SPI's role name, for example "push button"
  std::string name;
  std::string text;  // the text it shows, if it has any
  std::optional<double> value;  // the current value of a progress bar, if it has one
};

// Every accessible object in the windows of process `pid`, read afresh; empty while the process is
// not (yet) on the accessibility bus.
std::vector<Accessible> accessibles_of(pid_t pid);

// Presses the push button named `name` in the windows of process `pid`; false when there is none or
// it could not be pressed.
bool press_button(pid_t pid, const std::string& name);

}  // namespace e2e
