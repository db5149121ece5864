// The main window's two guard scripts, run after the page globals and the recovery words at the
// start of every top-level document:
// - the blank guard turns an "/index.html" that still shows nothing 4 s after it was parsed into a
//   recovery screen (retry, or sign in again);
// - the stale picker guard replaces an old cached workspace picker (its English sentences, no brand
//   image) by a sign-in flow of its own over the session commands.
// Every text comes from window.__QUIBEL_SHELL_TEXT__ when a screen is drawn, always as plain text.
// Their texts are the files of main/scripts/, compiled in by the build.
#pragma once

#include <string>

namespace quibel::shell {

// The scripts' timers, in milliseconds; tests shorten them.
struct GuardTimes {
  int blank_check = 4000;     // after the DOM content is loaded, the blank guard looks once
  int picker_closed = 1500;   // after the picker was asked for, the blank guard looks again
  int legacy_watch = 10000;   // how long the stale picker guard watches for a legacy picker
  int poll = 1000;            // its poll of the session commands once active
};

// Begins with a line feed, so that it starts a line after the words.
std::string blank_guard_script(const GuardTimes& times = {});
std::string stale_picker_guard_script(const GuardTimes& times = {});

}  // namespace quibel::shell
