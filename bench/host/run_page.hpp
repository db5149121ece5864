// Runs a benchmark's application with one window on `url`, its command line left to the bench.
#pragma once

#include <string>
#include <utility>

#include "host/gtk/run.hpp"

namespace bench {

inline int run_page(host::AppDefinition definition, const std::string& label, const std::string& url, char* program) {
  host::WindowOptions window;
  window.label = label;
  window.url = url;
  window.width = 480;
  window.height = 320;
  definition.windows.push_back(window);
  char* only_program[] = {program, nullptr};
  return host::run(std::move(definition), 1, only_program);
}

}  // namespace bench
