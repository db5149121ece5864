// A test's own page among the bundle's: app://localhost/e2e.html answers `html`, every other path
// goes to the shell's own handler.
#pragma once

#include <string>

#include "host/app.hpp"

namespace e2e {

inline void serve_test_page(host::AppDefinition& definition, std::string html) {
  auto serve_app = definition.schemes["app"];
  definition.schemes["app"] = [serve_app, html = std::move(html)](host::App& app, const host::SchemeRequest& r) {
    if (r.path != "/e2e.html") return serve_app(app, r);
    host::SchemeResponse page;
    page.content_type = "text/html";
    page.body = html;
    return page;
  };
}

}  // namespace e2e
