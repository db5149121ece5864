#include "settings/settings.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "host/log.hpp"
#include "support/atomic_file.hpp"
#include "support/json_record.hpp"
#include "support/small_file.hpp"
#include "support/text.hpp"

namespace quibel::settings {
namespace {

constexpr const char* kTarget = "quibel_desktop_lib::settings";
constexpr std::string_view kKey = "uiLocale";
// The shell writes a few dozen bytes; anything near this is not its file.
constexpr std::size_t kMaxBytes = 65536;

// Reads the settings record while the shared strict reader (support/json_record.hpp) walks the
// text, so that a second "uiLocale" (which a parsed document would silently collapse into one) makes
// the file malformed. Accepts an object, or the record's array form: [] or [tag-or-null].
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Settings settings;
  std::string error;

  bool null() override { return value(Kind::null, nullptr); }
  bool boolean(bool) override { return value(Kind::other, nullptr); }
  bool number_integer(number_integer_t) override { return value(Kind::other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other, nullptr); }
  bool string(string_t& s) override { return value(Kind::string, &s); }
  bool binary(binary_t&) override { return value(Kind::other, nullptr); }
  bool start_object(std::size_t) override { return open(Top::object); }
  bool start_array(std::size_t) override { return open(Top::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1 || k != kKey) return true;
    if (seen_key_) return fail("duplicate key \"uiLocale\"");
    seen_key_ = expecting_ = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  enum class Kind { null, string, other };
  enum class Top { object, array };

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  bool open(Top top) {
    if (depth_ == 0) {
      top_ = top;
    } else if (!value(Kind::other, nullptr)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // A value at the current depth; only the record's own field is looked at.
  bool value(Kind kind, string_t* text) {
    if (depth_ == 0) return fail("expected an object with \"uiLocale\"");
    if (depth_ > 1) return true;
    if (top_ == Top::object) {
      if (!expecting_) return true;
      expecting_ = false;
    } else if (++items_ > 1) {
      return fail("expected an array of at most one element");
    }
    switch (kind) {
      case Kind::null: settings.ui_locale.reset(); return true;
      case Kind::string: settings.ui_locale = std::move(*text); return true;
      case Kind::other: break;
    }
    return fail("\"uiLocale\" must be a string or null");
  }

  int depth_ = 0;
  Top top_ = Top::object;
  bool seen_key_ = false;
  bool expecting_ = false;
  std::size_t items_ = 0;
};

}  // namespace

std::optional<std::filesystem::path> path_in(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir || config_dir->empty()) return std::nullopt;
  return *config_dir / "settings.json";
}

Settings load(const std::filesystem::path& path) {
  using Kind = support::SmallFileError::Kind;
  auto bytes = support::read_small_file(path, kMaxBytes);
  if (!bytes) {
    // No file or no access is the normal first start; something else under the name is worth a word.
    if (bytes.error().kind == Kind::not_regular) QLOG_WARN(kTarget, "ignoring {}: not a regular file", path.string());
    if (bytes.error().kind == Kind::too_large)
      QLOG_WARN(kTarget, "ignoring {}: larger than {} bytes", path.string(), kMaxBytes);
    return {};
  }
  if (!support::is_valid_utf8(*bytes)) return {};
  Reader reader;
  if (auto parsed = support::json_record::sax_parse(*bytes, reader); !parsed) {
    QLOG_WARN(kTarget, "ignoring {}: {}", path.string(), reader.error.empty() ? parsed.error() : reader.error);
    return {};
  }
  return std::move(reader.settings);
}

Result<void, std::error_code> save(const std::filesystem::path& path, const Settings& settings) {
  if (path.has_parent_path()) {
    if (auto made = support::create_dirs(path.parent_path()); !made) return made;
  }
  nlohmann::json doc = nlohmann::json::object();
  doc[std::string(kKey)] = settings.ui_locale ? nlohmann::json(*settings.ui_locale) : nlohmann::json(nullptr);
  std::string bytes = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  bytes += '\n';
  return support::write_file_atomic(path, bytes);
}

}  // namespace quibel::settings
