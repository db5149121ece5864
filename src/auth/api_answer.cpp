/*
 * Reads the JSON answer of the sign-in endpoints into an ExchangeEnvelope, strictly and without
 * letting any value into a message. Fields wraps one object of the parsed document. Its check
 * rejects a non-object or a listed key that occurs twice, and its getters read one key each, with
 * a message naming the key, the expected type and the record. read_exchange_envelope parses the
 * body, then hands "data" to read_data, which calls read_workspace for each element of
 * "workspaces"; the first error anywhere stops the read. The remaining functions pick tokens and a
 * workspace slug out of the result and format status lines and body previews.
 */
#include "api_answer.hpp"

#include <initializer_list>
#include <map>

#include "text.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace quibel::auth {
namespace {

namespace jr = support::json_record;
using Json = jr::Json;

// Used only by body_preview.
constexpr std::size_t kPreviewChars = 240;

// How a value's type is named in messages; the value itself never is.
const char* type_name(const Json& v) {
  // Signed and unsigned integers share one name; any other type, such as binary, falls to "value".
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// One object of the answer: its listed keys, each at most once.
class Fields {
 public:
  // Only references and a pointer are kept: the document, the value and the record name must
  // outlive the Fields.
  Fields(const jr::Document& doc, const Json& value, const char* record) : doc_(doc), value_(value), record_(record) {}

  // Callers run this before any getter, so a wrong type is reported for the whole record. Only the
  // listed keys are checked for repeats; an unlisted key may appear twice unnoticed.
  Result<void, std::string> check(std::initializer_list<const char*> keys) const {
    if (!value_.is_object())
      return err(std::string("invalid type: ") + type_name(value_) + ", expected struct " + record_);
    for (const char* k : keys) {
      if (doc_.repeats(value_, k))
        return err(std::string("duplicate field `") + k + "` in struct " + record_);
    }
    return {};
  }
  // The returned pointer points into value_ and stays valid only as long as value_ does.
  const Json* find(const char* key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  // Example: an integer under "slug" gives "invalid type: integer, expected a string or null for
  // field `slug` in struct Workspace".
  std::string wrong(const char* key, const Json& v, const char* expected) const {
    return std::string("invalid type: ") + type_name(v) + ", expected " + expected + " for field `" + key +
           "` in struct " + record_;
  }
  // A string; missing gives "".
  Result<std::string, std::string> string(const char* key) const {
    // Only a missing key gives the empty string; a present null is not a string and fails.
    const Json* v = find(key);
    if (v == nullptr) return std::string();
    if (!v->is_string()) return err(wrong(key, *v, "a string"));
    return v->get<std::string>();
  }
  // A string or null; missing or null gives none.
  Result<std::optional<std::string>, std::string> optional_string(const char* key) const {
    const Json* v = find(key);
    // Missing and null are treated alike here, unlike in string().
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return err(wrong(key, *v, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
  }

 private:
  const jr::Document& doc_;
  const Json& value_;
  const char* record_;
};

// All three known keys are optional strings. Every other key is kept as it is in extra, so
// to_record can give it back.
Result<Workspace, std::string> read_workspace(const jr::Document& doc, const Json& value) {
  Fields f(doc, value, "Workspace");
  if (auto ok = f.check({"id", "slug", "name"}); !ok) return err(std::move(ok).error());
  Workspace w;
  // Each pair binds a key to the member it fills, so one loop reads all three.
  for (auto [key, slot] : {std::pair{"id", &w.id}, std::pair{"slug", &w.slug}, std::pair{"name", &w.name}}) {
    auto v = f.optional_string(key);
    if (!v) return err(std::move(v).error());
    *slot = std::move(*v);
  }
  // Safe to iterate as an object, since check already rejected any other type.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "id" && it.key() != "slug" && it.key() != "name") w.extra[it.key()] = Record(it.value());
  }
  return w;
}

// The three tokens use string(), so a null token fails the read while a missing one becomes empty.
// The other keys are optional.
Result<ExchangeData, std::string> read_data(const jr::Document& doc, const Json& value) {
  Fields f(doc, value, "ExchangeData");
  if (auto ok = f.check({"access_token", "refresh_token", "session_token", "workspaces", "selected_workspace_slug",
                         "identity"});
      !ok)
    return err(std::move(ok).error());
  ExchangeData d;
  for (auto [key, slot] : {std::pair{"access_token", &d.access_token}, std::pair{"refresh_token", &d.refresh_token},
                           std::pair{"session_token", &d.session_token}}) {
    auto v = f.string(key);
    if (!v) return err(std::move(v).error());
    *slot = std::move(*v);
  }
  // A missing "workspaces" leaves the list empty; a null one fails the array check.
  if (const Json* list = f.find("workspaces")) {
    if (!list->is_array()) return err(f.wrong("workspaces", *list, "a sequence"));
    // The first unreadable workspace ends the read, and its message names Workspace rather than
    // its index.
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto w = read_workspace(doc, (*list)[i]);
      if (!w) return err(std::move(w).error());
      d.workspaces.push_back(std::move(*w));
    }
  }
  auto selected = f.optional_string("selected_workspace_slug");
  if (!selected) return err(std::move(selected).error());
  d.selected_workspace_slug = std::move(*selected);
  // Any non-null value is kept whole as the identity; null counts as missing.
  if (const Json* identity = f.find("identity"); identity != nullptr && !identity->is_null())
    d.identity = Record(*identity);
  return d;
}

// The parser's own messages quote the text around a syntax error: keep only where it stands.
std::string syntax_message(const std::string& parser_message) {
  const auto at = parser_message.find("parse error at line ");
  if (at == std::string::npos) return "invalid JSON";
  const auto colon = parser_message.find(':', at);
  return parser_message.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
}

}  // namespace

// The three keys are set after extra is copied, so they win over any same-named key in extra.
Record Workspace::to_record() const {
  Record r = extra;
  r["id"] = or_null(id);
  r["slug"] = or_null(slug);
  r["name"] = or_null(name);
  return r;
}

std::optional<std::string> ExchangeEnvelope::error_text() const {
  // A non-string error, such as an object or a null, gives none even though error is set.
  if (!error || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

// A missing "ok" leaves ok false. A null "data" is skipped like a missing one. An "error" of any
// type, null included, is kept as a Record.
Result<ExchangeEnvelope, std::string> read_exchange_envelope(std::string_view body) {
  auto doc = jr::parse(body);
  if (!doc) return err(syntax_message(doc.error()));
  Fields f(*doc, doc->root, "ExchangeEnvelope");
  if (auto ok = f.check({"ok", "data", "error"}); !ok) return err(std::move(ok).error());
  ExchangeEnvelope e;
  if (const Json* ok = f.find("ok")) {
    if (!ok->is_boolean()) return err(f.wrong("ok", *ok, "a boolean"));
    e.ok = ok->get<bool>();
  }
  if (const Json* data = f.find("data"); data != nullptr && !data->is_null()) {
    auto d = read_data(*doc, *data);
    if (!d) return err(std::move(d).error());
    e.data = std::move(*d);
  }
  if (const Json* error = f.find("error")) e.error = Record(*error);
  return e;
}

// Only surrounding whitespace is removed; an all-blank token becomes empty.
std::string extract_access_token(const ExchangeData& data) { return trimmed(data.access_token); }

std::string extract_refresh_token(const ExchangeData& data) {
  std::string refresh = trimmed(data.refresh_token);
  // The fallback is also used when refresh_token is only whitespace: "  " with session token "s"
  // gives "s".
  return refresh.empty() ? trimmed(data.session_token) : refresh;
}

std::optional<std::string> resolve_auto_selected_workspace_slug(const ExchangeData& data,
                                                                const std::optional<std::string>& callback_slug) {
  // Only a slug that is blank after trimming falls through to the next source.
  if (data.selected_workspace_slug) {
    if (std::string s = trimmed(*data.selected_workspace_slug); !s.empty()) return s;
  }
  if (callback_slug) {
    if (std::string s = trimmed(*callback_slug); !s.empty()) return s;
  }
  // The last resort requires exactly one workspace. Its slug is returned untrimmed and only
  // checked for emptiness, so an all-blank slug is still returned.
  if (data.workspaces.size() == 1 && data.workspaces[0].slug && !data.workspaces[0].slug->empty())
    return data.workspaces[0].slug;
  return std::nullopt;
}

std::string status_text(long status) {
  static const std::map<long, const char*> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = kReasons.find(status);
  // An unlisted status keeps its number: 299 gives "299 <unknown status code>".
  return std::to_string(status) + " " + (it == kReasons.end() ? "<unknown status code>" : it->second);
}

// The UTF-8 repair runs before the cut, so the cut counts characters of valid text.
std::string body_preview(std::string_view body) { return first_chars(support::lossy_utf8(body), kPreviewChars); }

}  // namespace quibel::auth
