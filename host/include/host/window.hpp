// Windows by label, each holding one webview.
#pragma once

#include "host/json.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace host {

using VoidResult = quibel::Result<void, std::string>;

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, kept alive by the caller
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool center = false;
  bool visible = true;
  bool focus = true;
  // Run at document start, in the top frame only, before any page script.
  std::vector<std::string> init_scripts;
  // The label of an open window whose web process this window's pages share; "" or a window that
  // is gone: a process of its own. For windows of the shell's own pages alike, whose memory and
  // start-up a second process would double.
  std::string share_process_with;
};

// Thread: every method may be called from any thread; GTK work is marshalled to the main thread.
// Operations on a window that has been closed fail with a text.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual VoidResult show() = 0;
  virtual VoidResult hide() = 0;
  virtual VoidResult unminimize() = 0;
  virtual VoidResult focus() = 0;
  virtual VoidResult close() = 0;
  virtual VoidResult set_icon(const Icon& icon) = 0;

  virtual VoidResult navigate(const std::string& url) = 0;
  virtual VoidResult reload() = 0;
  // The URL of the top document, "" when the window is gone.
  virtual std::string url() const = 0;

  using ScriptDone = std::function<void(quibel::Result<host::Json, std::string>)>;
  // Evaluates `script` in the top frame; `done` (optional) gets the JSON value of its result, on the
  // main thread.
  virtual void evaluate_script(const std::string& script, ScriptDone done = {}) = 0;

  // Called on the main thread when a user asks to close the window; return false to refuse.
  virtual void on_close_requested(std::function<bool()> handler) = 0;
  // Called on the main thread when a page finished loading, with its URL.
  virtual void on_page_load(std::function<void(const std::string& url)> handler) = 0;
};

}  // namespace host
