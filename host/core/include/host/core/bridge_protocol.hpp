// The wire format between the page-side bridge script and the native bridge (see docs/bridge.md).
#pragma once

#include "host/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// A new random key, 32 hexadecimal digits; made once per process.
std::string make_bridge_key();

// The script injected at document start into the top frame of every webview. It installs
// window.__QUIBEL_IPC__ only in the shell's own pages.
std::string bridge_script(std::string_view key);

struct BridgeMessage {
  std::string command;
  host::Json args;
};

// Parses one message posted by the bridge script (the JSON text of {"cmd", "key", "args"}); the
// arguments are moved out of it, not copied. nullopt when it is malformed or does not carry `key`
// (compared in constant time).
std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text, std::string_view key);

// The reply the bridge script unwraps: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string bridge_reply(bool ok, const host::Json& value);

// Where a page fetches the bytes of an answer, followed by its token, "/" and the number of the
// piece, on its own origin. A bundle holds no path whose first segment has a ":", so none of its
// files is ever hidden by it.
inline constexpr std::string_view kBytesPath = "/:bytes/";
// The bytes go a piece of this size at a time, each asked for once the one before has arrived: what
// WebKit has on its way to the page at once stays this small, so the messages and script of other
// pages in the same web process are not held up behind a large answer.
inline constexpr std::size_t kBytesPiece = std::size_t{2} << 20;
// The header, and its value, of the script's fetch of bytes (a POST): a page of another origin
// cannot send them to the shell's origin (see docs/bridge.md).
inline constexpr std::string_view kBytesHeader = "X-Quibel-Bytes";
inline constexpr std::string_view kBytesHeaderValue = "answer";

// The reply for `size` bytes held under `token` (a hexadecimal text): "#", the token, ":" and the
// size. The script fetches them and resolves with the same array of numbers a JSON answer would hold.
std::string bytes_reply(std::string_view token, std::size_t size);

// The script that hands an event to the listeners of a page.
std::string event_script(const std::string& event, const host::Json& payload);

}  // namespace host
