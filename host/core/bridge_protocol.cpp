#include "host/core/bridge_protocol.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <stdexcept>

#include "bridge_js.hpp"
#include "host/core/origin.hpp"
#include "support/text.hpp"

namespace host {

std::string make_bridge_key() {
  auto key = quibel::support::random_hex(16);
  if (!key) throw std::runtime_error("no random source for the bridge key");
  return std::move(*key);
}

namespace {

std::string dump(const host::Json& j) { return j.dump(-1, ' ', false, host::Json::error_handler_t::replace); }

// True in the top document of one of the shell's own pages. Only unforgeable parts of the page are
// read (its location and the top-frame test), so a foreign page cannot make it true.
std::string own_page_condition() {
  return fmt::format(R"JS((window.top === window && window.location.host === "localhost" && )JS"
                     R"JS((window.location.protocol === "{}:" || window.location.protocol === "{}:")))JS",
                     kAppScheme, kEmbeddedScheme);
}

}  // namespace

std::string bridge_script(std::string_view key) {
  // The script is a function expression; its values are JSON texts, and the own-page test is read
  // at document start, before the function runs.
  return fmt::format("{}({}, {}, {}, {}, {}, {});", scripts::kBridge, own_page_condition(), dump(std::string(key)),
                     dump(kBytesPath), dump(kBytesHeader), dump(kBytesHeaderValue), kBytesPiece);
}

std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text, std::string_view key) {
  auto msg = host::Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return std::nullopt;
  auto k = msg.find("key");
  auto cmd = msg.find("cmd");
  if (k == msg.end() || !k->is_string() || cmd == msg.end() || !cmd->is_string()) return std::nullopt;
  const auto& given = k->get_ref<const std::string&>();
  if (given.size() != key.size() || CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0) return std::nullopt;
  BridgeMessage out{std::move(cmd->get_ref<std::string&>()), host::Json::object()};
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) out.args = std::move(*a);
  return out;
}

std::string bridge_reply(bool ok, const host::Json& value) {
  // Written around the value's own text: the value is not copied into a reply object first.
  return (ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + dump(value) + "}";
}

std::string bytes_reply(std::string_view token, std::size_t size) { return fmt::format("#{}:{}", token, size); }

std::string event_script(const std::string& event, const host::Json& payload) {
  // The document may have changed since the native side checked the page: a foreign document that
  // defines its own __QUIBEL_IPC__ is never called. In the shell's own pages the bridge object is
  // the one installed at document start, which no page script can replace.
  return fmt::format("{} && window.__QUIBEL_IPC__ && window.__QUIBEL_IPC__.__emit({}, {})", own_page_condition(),
                     dump(event), dump(payload));
}

}  // namespace host
