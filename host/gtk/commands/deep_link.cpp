// deep-link: the links of the shell's schemes this process was started with.
#include "gtk_app.hpp"
#include "platform.hpp"

namespace host::gtk::platform {

void add_deep_link_commands(Registry& r) {
  // Null when there were none. Later launches hand their links to the running shell instead.
  r["deep-link.get_current"] = answer([](Request& q) -> host::Json {
    std::vector<std::string> schemes;
    for (const auto& p : q.app.definition().plugins) {
      if (p.name != "deep-link") continue;
      auto s = p.settings.value("/desktop/schemes"_json_pointer, host::Json::array());
      for (const auto& scheme : s) {
        if (scheme.is_string()) schemes.push_back(scheme.get<std::string>() + "://");
      }
    }
    const auto& args = q.app.launch_args();
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i) {
      for (const auto& prefix : schemes) {
        if (args[i].starts_with(prefix)) links.push_back(args[i]);
      }
    }
    if (links.empty()) return nullptr;
    return links;
  });
}

}  // namespace host::gtk::platform
