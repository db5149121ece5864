#include "packaged/policy.hpp"

namespace quibel::packaged {

std::string extend_policy(std::string_view policy, std::string_view directive, std::string_view source) {
  std::string out(policy);
  // Directives start the policy or follow "; "; the name is followed by a space or ends the directive.
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find("; ", start);
    if (end == std::string::npos) end = out.size();
    const std::string_view entry = std::string_view(out).substr(start, end - start);
    if (entry.substr(0, entry.find(' ')) == directive) {
      out.insert(end, " " + std::string(source));
      return out;
    }
    start = end + 2;
  }
  if (!out.empty()) out += "; ";
  out.append(directive).append(" ").append(source);
  return out;
}

}  // namespace quibel::packaged
