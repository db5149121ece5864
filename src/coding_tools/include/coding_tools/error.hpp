// The one error type of the coding-tool launcher and the record the page receives for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace quibel::coding_tools {

using support::Json;  // key order of every answer is part of the page contract (support/json.hpp)

enum class CodingToolErrorCode {
  invalid_request,
  invalid_cwd,
  cwd_not_found,
  invalid_program,
  program_not_allowed,
  program_not_found,
  unsupported_program,
  unknown_terminal,
  terminal_not_available,
  terminal_launch_failed,
  config_invalid,
  io,
  unsupported_platform,
  not_allowed,
  rate_limited,
};

std::string_view wire_name(CodingToolErrorCode code);

struct CodingToolError {
  CodingToolErrorCode code;
  std::string message;
  std::optional<Json> detail;

  CodingToolError(CodingToolErrorCode c, std::string m) : code(c), message(std::move(m)) {}

  // A failed file-system call: "context: <system text> (os error N)", detail {"kind"}.
  static CodingToolError io(std::string_view context, int errnum);
  // A failure that does not come from the system, with the kind its producer gives it.
  static CodingToolError io(std::string_view context, std::string_view kind, std::string_view text);
};

CodingToolError with_detail(CodingToolError error, Json detail);

// The standard kind name of an error number ("NotFound", "PermissionDenied", ..., "Uncategorized").
std::string_view io_kind_name(int errnum);
// The system's description of the number followed by it: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// {code, message[, detail]}; "detail" is left out when there is none.
Json to_json(const CodingToolError& error);

}  // namespace quibel::coding_tools
