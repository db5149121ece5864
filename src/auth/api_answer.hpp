// The answers of the API origin's sign-in endpoints (the code exchange and the refresh): an envelope
// {"ok", "data", "error"} whose data holds the tokens and the workspaces. Read strictly: a listed key
// given twice, or of the wrong type, makes the whole answer unreadable. The reader's messages name
// keys and types, never a value, since the answer carries tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/record.hpp"
#include "support/result.hpp"

namespace quibel::auth {

struct Workspace {
  std::optional<std::string> id;
  std::optional<std::string> slug;
  std::optional<std::string> name;
  Record extra = Record::object();  // every other key, with its value

  // "id", "slug" and "name" always (null when absent), then the other keys; sorted.
  Record to_record() const;
};

struct ExchangeData {
  std::string access_token;
  std::string refresh_token;
  std::string session_token;
  std::vector<Workspace> workspaces;
  std::optional<std::string> selected_workspace_slug;
  std::optional<Record> identity;
};

struct ExchangeEnvelope {
  bool ok = false;
  std::optional<ExchangeData> data;
  std::optional<Record> error;

  // The "error" when it is a string.
  std::optional<std::string> error_text() const;
};

Result<ExchangeEnvelope, std::string> read_exchange_envelope(std::string_view body);

// "access_token" trimmed (maybe empty).
std::string extract_access_token(const ExchangeData& data);
// "refresh_token" trimmed, else "session_token" trimmed (maybe empty).
std::string extract_refresh_token(const ExchangeData& data);
// The answer's selected slug, else the callback's, else the only workspace's (untrimmed).
std::optional<std::string> resolve_auto_selected_workspace_slug(const ExchangeData& data,
                                                                const std::optional<std::string>& callback_slug);

// "401 Unauthorized": the status and its standard reason phrase.
std::string status_text(long status);
// The body as UTF-8 (invalid bytes replaced), cut to its first 240 characters.
std::string body_preview(std::string_view body);

}  // namespace quibel::auth
