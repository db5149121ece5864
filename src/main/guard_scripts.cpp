#include "main/guard_scripts.hpp"

#include <nlohmann/json.hpp>

#include "guard_scripts_js.hpp"

namespace quibel::shell {
namespace {

// Each guard is the common start and its own part, in one function of its timers.
std::string wrap(std::string_view body, const nlohmann::json& times) {
  return "(function (times) {\n" + std::string(scripts::kGuardCommon) + std::string(body) + "})(" + times.dump() +
         ");\n";
}

}  // namespace

std::string blank_guard_script(const GuardTimes& t) {
  return "\n" + wrap(scripts::kBlankGuard, {{"check", t.blank_check}, {"pickerClosed", t.picker_closed}});
}

std::string stale_picker_guard_script(const GuardTimes& t) {
  return wrap(scripts::kStalePickerGuard, {{"legacyWatch", t.legacy_watch}, {"poll", t.poll}});
}

}  // namespace quibel::shell
