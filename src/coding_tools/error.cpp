/*
 * Builds the launcher's errors and turns them into the record the page receives. wire_name maps
 * each code to its string. The errno form of io combines io_kind_name and os_error_text, then
 * delegates to the kind-and-text form, which prefixes the caller's context and stores {"kind"} as
 * detail. with_detail replaces that detail wholesale, and to_json assembles the final object.
 */
#include "coding_tools/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quibel::coding_tools {

std::string_view wire_name(CodingToolErrorCode code) {
  // The order must match CodingToolErrorCode exactly, since the enum value is the index:
  // rate_limited is 14 and picks the last entry.
  static constexpr std::array<std::string_view, 15> kNames = {
      "invalid_request",     "invalid_cwd",         "cwd_not_found",          "invalid_program",
      "program_not_allowed", "program_not_found",   "unsupported_program",    "unknown_terminal",
      "terminal_not_available", "terminal_launch_failed", "config_invalid",   "io",
      "unsupported_platform", "not_allowed",        "rate_limited",
  };
  // at() throws std::out_of_range for a value cast in beyond the 15 listed codes instead of
  // reading past the array.
  return kNames.at(static_cast<std::size_t>(code));
}

CodingToolError CodingToolError::io(std::string_view context, int errnum) {
  return io(context, io_kind_name(errnum), os_error_text(errnum));
}

CodingToolError CodingToolError::io(std::string_view context, std::string_view kind, std::string_view text) {
  CodingToolError e(CodingToolErrorCode::io, fmt::format("{}: {}", context, text));
  // A later with_detail call replaces this whole object, so the "kind" key is lost unless the new
  // detail repeats it.
  e.detail = Json{{"kind", kind}};
  return e;
}

CodingToolError with_detail(CodingToolError error, Json detail) {
  error.detail = std::move(detail);
  return error;
}

std::string_view io_kind_name(int errnum) {
  // Matched by symbolic constant so the numbers are this system's; aliases (EWOULDBLOCK, ENOTSUP,
  // EDEADLOCK) share a number with an entry and are found through it.
  static constexpr std::pair<int, std::string_view> kKinds[] = {
      {ENOENT, "NotFound"},
      {EPERM, "PermissionDenied"},
      {EACCES, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {ENOTEMPTY, "DirectoryNotEmpty"},
      {EROFS, "ReadOnlyFilesystem"},
      {ELOOP, "FilesystemLoop"},
      {ESTALE, "StaleNetworkFileHandle"},
      {EINVAL, "InvalidInput"},
      {ETIMEDOUT, "TimedOut"},
      {ENOSPC, "StorageFull"},
      {ESPIPE, "NotSeekable"},
      {EDQUOT, "QuotaExceeded"},
      {EFBIG, "FileTooLarge"},
      {EBUSY, "ResourceBusy"},
      {ETXTBSY, "ExecutableFileBusy"},
      {EDEADLK, "Deadlock"},
      {EXDEV, "CrossesDevices"},
      {EMLINK, "TooManyLinks"},
      {ENAMETOOLONG, "InvalidFilename"},
      {E2BIG, "ArgumentListTooLong"},
      {EINTR, "Interrupted"},
      {ENOSYS, "Unsupported"},
      {EOPNOTSUPP, "Unsupported"},
      {ENOMEM, "OutOfMemory"},
      {EINPROGRESS, "InProgress"},
      {ENFILE, "TooManyOpenFiles"},
      {EMFILE, "TooManyOpenFiles"},
      {EAGAIN, "WouldBlock"},
      {EPIPE, "BrokenPipe"},
      {ECONNREFUSED, "ConnectionRefused"},
      {ECONNRESET, "ConnectionReset"},
      {EHOSTUNREACH, "HostUnreachable"},
      {ENETUNREACH, "NetworkUnreachable"},
      {ECONNABORTED, "ConnectionAborted"},
      {ENOTCONN, "NotConnected"},
      {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"},
      {ENETDOWN, "NetworkDown"},
  };
  // A linear scan where the first match wins; several numbers may map to one kind, as EPERM and
  // EACCES do.
  for (const auto& [number, kind] : kKinds)
    if (number == errnum) return kind;
  // Any number absent from the table lands here, including 0 and negative values.
  return "Uncategorized";
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The returned pointer, not buf, holds the text, because the GNU form may return a static string
  // without filling buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);  // GNU variant: returns the text
  return fmt::format("{} (os error {})", text, errnum);
}

Json to_json(const CodingToolError& error) {
  Json out = Json::object();
  out["code"] = wire_name(error.code);
  out["message"] = error.message;
  // An empty optional leaves the key out entirely, while a detail that holds JSON null is still
  // written.
  if (error.detail) out["detail"] = *error.detail;
  return out;
}

}  // namespace quibel::coding_tools
