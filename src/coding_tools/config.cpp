/*
 * Reads <home>/.quibel/coding-tools.json into a CodingToolsConfig and checks it. ConfigReader, a
 * SAX handler, fills the record while the strict reader walks the text, keeping a stack of frames
 * for the open objects and arrays; TrackingIter tells it how far the reader has looked, so its own
 * errors carry a line and column. parse_coding_tools_config then applies the rules the reader does
 * not: version 1 and the limits on the custom script's command, arguments and label.
 * read_coding_tools_config adds the file handling, treating a missing file as no config, and
 * to_json writes the record back out.
 */
#include "coding_tools/config.hpp"

#include "coding_tools/validate.hpp"
#include "support/json_record.hpp"
#include "support/small_file.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <iterator>
#include <limits>
#include <set>

namespace quibel::coding_tools {
namespace {

using Code = CodingToolErrorCode;
constexpr std::string_view kReadContext = "read coding-tools.json";
// Limits applied after parsing: at most 64 script arguments of at most 4096 bytes each, and a
// label cut to 64 bytes.
constexpr std::size_t kMaxScriptArgs = 64;
constexpr std::size_t kMaxScriptArgBytes = 4096;
constexpr std::size_t kMaxLabelBytes = 64;

// A char iterator that records how far the JSON reader has looked, so that errors found by the
// record rules below can name a line and column like the reader's own syntax errors.
struct TrackingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  // A pointer, so every copy of the iterator the reader makes raises the same count; it holds one
  // past the furthest index dereferenced and only grows.
  std::size_t* seen = nullptr;

  // Raising the count on dereference rather than on ++ counts only characters the reader actually
  // looked at.
  reference operator*() const {
    const auto n = static_cast<std::size_t>(p - base) + 1;
    if (n > *seen) *seen = n;
    return *p;
  }
  TrackingIter& operator++() { ++p; return *this; }
  TrackingIter operator++(int) { TrackingIter t = *this; ++p; return t; }
  bool operator==(const TrackingIter& o) const { return p == o.p; }
  bool operator!=(const TrackingIter& o) const { return p != o.p; }
};

// The field a value is meant for; Ignored values are skipped, except in positional arrays, where
// they are an error.
enum class Slot { Config, Version, Script, Path, Label, Command, Args, ArgItem, Cwd, Ignored };

// Reads the configuration while the shared strict reader (support/json_record.hpp) walks the text:
// duplicate keys, wrong types, a missing command and extra positional values are errors at the
// reader's position, worded like its serde-style messages.
class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // text must be the very text being parsed, since every error position indexes into it.
  ConfigReader(std::string_view text, const std::size_t* seen) : text_(text), seen_(seen) {}

  CodingToolsConfig config;
  std::optional<std::string> error;  // the full message once reading failed

  // Every scalar and every container start funnels into value(), with a description for messages
  // and a Kind for the checks.
  bool null() override { return value("null", Kind::Null); }
  bool boolean(bool b) override { return value(fmt::format("boolean `{}`", b), Kind::Other); }
  // A negative integer carries no unsigned value, so for version it fails as an invalid value
  // rather than a wrong type: -1 gives "invalid value: integer `-1`, expected u32".
  bool number_integer(number_integer_t v) override {
    return number(fmt::format("integer `{}`", v), v >= 0 ? std::optional<std::uint64_t>(v) : std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) override { return number(fmt::format("integer `{}`", v), v); }
  // The message keeps the number's source text; number_is_float_ makes version reject any float as
  // a wrong type.
  bool number_float(number_float_t, const string_t& s) override {
    return number(fmt::format("floating point `{}`", s), std::nullopt, true);
  }
  // string_ points at the reader's buffer and is read only by value() during this same call.
  bool string(string_t& s) override {
    string_ = &s;
    return value(fmt::format("string {}", nlohmann::json(s).dump()), Kind::String);
  }
  bool binary(binary_t&) override { return fail("invalid type: binary"); }
  bool start_object(std::size_t) override { return value("map", Kind::Object); }
  bool start_array(std::size_t) override { return value("sequence", Kind::Array); }
  // Duplicates are tracked per object frame, so the same key in two different objects is allowed;
  // inside a skipped subtree keys are neither checked nor stored.
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (f.kind == FrameKind::Skip) return true;
    // Keys the records do not know are skipped, however often they appear.
    if (field_slot(f.kind, k) != Slot::Ignored && !f.seen.insert(k).second)
      return fail(fmt::format("duplicate field `{}`", k));
    f.key = k;
    return true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  // The reader's position is turned into an index before set_error, as fail() does with the seen
  // count.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) override {
    std::string what = ex.what();
    // The library's text starts with its own id and position; keep only the description.
    if (const auto col = what.find("column "); col != std::string::npos)
      if (const auto colon = what.find(": ", col); colon != std::string::npos) what = what.substr(colon + 2);
    set_error(position == 0 ? 0 : position - 1, what);
    return false;
  }

 private:
  enum class Kind { Null, String, Number, Object, Array, Other };
  enum class FrameKind { ConfigObj, ConfigArr, ScriptObj, ScriptArr, Args, Skip };
  struct Frame {
    FrameKind kind;
    std::size_t index = 0;
    std::set<std::string> seen;
    std::string key;
    bool has_command = false;
  };

  // Wording for the expected part of a wrong-type message; Path, Label, Command and ArgItem fall
  // to the default.
  static std::string_view expected(Slot slot) {
    switch (slot) {
      case Slot::Config: return "a coding-tools configuration";
      case Slot::Version: return "u32";
      case Slot::Script: return "a custom script or null";
      case Slot::Args: return "a sequence of strings";
      case Slot::Cwd: return "a string or null";
      default: return "a string";
    }
  }

  // The field a key names in an object record; Ignored for keys the record does not know.
  static Slot field_slot(FrameKind kind, const std::string& key) {
    if (kind == FrameKind::ConfigObj)
      return key == "version" ? Slot::Version : key == "customScript" ? Slot::Script
           : key == "path"    ? Slot::Path    : Slot::Ignored;
    if (kind == FrameKind::ScriptObj)
      return key == "label" ? Slot::Label : key == "command" ? Slot::Command
           : key == "args"  ? Slot::Args  : key == "cwd"     ? Slot::Cwd : Slot::Ignored;
    return Slot::Ignored;
  }

  // Tells which field the next value fills, advancing the frame's index on every value so
  // positional arrays count their elements; object frames advance it too but go by the last key.
  // With no frame open the value is the whole configuration.
  Slot slot_here() {
    if (frames_.empty()) return Slot::Config;
    Frame& f = frames_.back();
    const std::size_t i = f.index++;
    switch (f.kind) {
      case FrameKind::ConfigObj:
      case FrameKind::ScriptObj: return field_slot(f.kind, f.key);
      case FrameKind::ConfigArr: {
        // Positional form of the configuration: version, customScript, path.
        static constexpr Slot kOrder[] = {Slot::Version, Slot::Script, Slot::Path};
        return i < std::size(kOrder) ? kOrder[i] : Slot::Ignored;
      }
      case FrameKind::ScriptArr: {
        // Positional form of the script: label, command, args, cwd; an array of fewer than two
        // values closes without a command and end() refuses it.
        static constexpr Slot kOrder[] = {Slot::Label, Slot::Command, Slot::Args, Slot::Cwd};
        return i < std::size(kOrder) ? kOrder[i] : Slot::Ignored;
      }
      case FrameKind::Args: return Slot::ArgItem;
      case FrameKind::Skip: return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  bool in_positional_array() const {
    return !frames_.empty() &&
           (frames_.back().kind == FrameKind::ConfigArr || frames_.back().kind == FrameKind::ScriptArr);
  }

  // number_ and number_is_float_ are overwritten by each number, and value() reads them only for a
  // Number kind.
  bool number(const std::string& what, std::optional<std::uint64_t> unsigned_value, bool is_float = false) {
    number_ = unsigned_value;
    number_is_float_ = is_float;
    return value(what, Kind::Number);
  }

  // Checks one value against its slot and stores it, or opens a frame for a container. A value
  // past the end of a positional array fails with the count so far: for [1, null, "p", 2] the
  // fourth value takes index 3, leaves the index at 4, and reports "invalid length 4, expected
  // fewer elements in array".
  bool value(const std::string& what, Kind kind) {
    const bool positional = in_positional_array();
    const Slot slot = slot_here();
    if (positional && slot == Slot::Ignored)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", frames_.back().index));
    const auto wrong = [&] { return fail(fmt::format("invalid type: {}, expected {}", what, expected(slot))); };
    switch (slot) {
      case Slot::Config:
        if (kind == Kind::Object) return push(FrameKind::ConfigObj);
        if (kind == Kind::Array) return push(FrameKind::ConfigArr);
        return wrong();
      case Slot::Version:
        if (kind != Kind::Number || number_is_float_) return wrong();
        if (!number_ || *number_ > std::numeric_limits<std::uint32_t>::max())
          return fail(fmt::format("invalid value: {}, expected u32", what));
        config.version = static_cast<std::uint32_t>(*number_);
        return true;
      // A null script clears any earlier one; an object or array starts a fresh script, dropping
      // any fields set before.
      case Slot::Script:
        if (kind == Kind::Null) return (config.custom_script.reset(), true);
        if (kind != Kind::Object && kind != Kind::Array) return wrong();
        config.custom_script.emplace();
        return push(kind == Kind::Object ? FrameKind::ScriptObj : FrameKind::ScriptArr);
      case Slot::Path:
        if (kind != Kind::String) return wrong();
        config.path = *string_;
        return true;
      case Slot::Label:
        if (kind != Kind::String) return wrong();
        config.custom_script->label = *string_;
        return true;
      case Slot::Command:
        if (kind != Kind::String) return wrong();
        config.custom_script->command = *string_;
        // The top frame here is the script's own, which end() checks when the script closes.
        frames_.back().has_command = true;
        return true;
      case Slot::Args:
        if (kind != Kind::Array) return wrong();
        // args is cleared when its array opens, so the record holds only this array's items.
        config.custom_script->args.clear();
        return push(FrameKind::Args);
      case Slot::ArgItem:
        if (kind != Kind::String) return fail(fmt::format("invalid type: {}, expected a string", what));
        config.custom_script->args.push_back(*string_);
        return true;
      case Slot::Cwd:
        if (kind == Kind::Null) return (config.custom_script->cwd.reset(), true);
        if (kind != Kind::String) return wrong();
        config.custom_script->cwd = *string_;
        return true;
      // An unknown container opens a Skip frame; everything inside maps to Ignored and nested
      // containers push further Skip frames, so the whole subtree is passed over while the frame
      // stack stays balanced.
      case Slot::Ignored:
        if (kind == Kind::Object || kind == Kind::Array) return push(FrameKind::Skip);
        return true;
    }
    return true;
  }

  bool push(FrameKind kind) {
    frames_.push_back(Frame{kind, 0, {}, {}, false});
    return true;
  }

  // A script object or array that closes without a command fails, with the error placed at the
  // furthest character read, the closing bracket.
  bool end() {
    const Frame f = std::move(frames_.back());
    frames_.pop_back();
    if ((f.kind == FrameKind::ScriptObj || f.kind == FrameKind::ScriptArr) && !f.has_command)
      return fail("missing field `command`");
    return true;
  }

  // Reports at the furthest character the reader has looked at. For {"version": 12, the reader has
  // looked at the comma before it hands over 12, so the position steps back one to the last digit.
  bool fail(const std::string& what) {
    std::size_t last = *seen_ == 0 ? 0 : *seen_ - 1;
    // A number is known to have ended only after the reader looked at the character behind it.
    if (number_pending_lookahead(last)) --last;
    set_error(last, what);
    return false;
  }

  // True when the character before last is a digit and last is not, the shape a number's
  // one-character lookahead leaves.
  bool number_pending_lookahead(std::size_t last) const {
    if (last == 0 || last >= text_.size()) return false;
    const char c = text_[last - 1];
    return (c >= '0' && c <= '9') && !(text_[last] >= '0' && text_[last] <= '9');
  }

  void set_error(std::size_t last_index, const std::string& what) {
    last_index = std::min(last_index, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < last_index; ++i)
      if (text_[i] == '\n') ++line, line_start = i + 1;
    error = fmt::format("coding-tools.json is not valid JSON (line {}, column {}): {}", line,
                        last_index - line_start + 1, what);
  }

  std::string_view text_;
  const std::size_t* seen_;
  std::vector<Frame> frames_;
  string_t* string_ = nullptr;
  std::optional<std::uint64_t> number_;
  bool number_is_float_ = false;
};

// Every rule failure in this file uses config_invalid; file-access failures use
// CodingToolError::io instead.
CodingToolError invalid(std::string message) { return CodingToolError(Code::config_invalid, std::move(message)); }

}  // namespace

std::string config_dir(std::string_view home) { return fmt::format("{}/.quibel", home); }

std::string_view default_label() { return kDefaultLabel; }

// Parsing errors come first, so a malformed file is reported by position even if its version is
// wrong; if the reader stops without recording a message, a generic one is used.
Result<CodingToolsConfig, CodingToolError> parse_coding_tools_config(Platform platform, std::string_view text) {
  std::size_t seen = 0;
  ConfigReader reader(text, &seen);
  const TrackingIter first{text.data(), text.data(), &seen};
  const TrackingIter last{text.data() + text.size(), text.data(), &seen};
  const auto parsed = support::json_record::sax_parse(first, last, reader);
  if (!parsed || reader.error) return err(invalid(reader.error.value_or("coding-tools.json is not valid JSON")));
  CodingToolsConfig config = std::move(reader.config);
  if (config.version != 1)
    return err(invalid(fmt::format("unsupported version {} \u2014 this build understands version 1", config.version)));
  if (!config.custom_script) return config;
  CustomScriptConfig& script = *config.custom_script;
  // The command is trimmed before its checks and stored trimmed, so surrounding white space never
  // reaches the allow check at launch.
  const std::string command{support::trim_white_space(script.command)};
  if (command.empty()) return err(invalid("customScript.command is empty"));
  if (command.size() > kMaxProgramBytes) return err(invalid("customScript.command is too long"));
  if (auto form = validate_program(platform, command); !form)
    return err(invalid(fmt::format("customScript.command: {}", form.error().message)));
  script.command = command;
  if (script.args.size() > kMaxScriptArgs)
    return err(invalid(fmt::format("customScript.args has more than {} entries", kMaxScriptArgs)));
  for (const auto& arg : script.args) {
    if (arg.size() > kMaxScriptArgBytes) return err(invalid("a customScript argument is too long"));
    if (arg.find('\0') != std::string::npos) return err(invalid("a customScript argument contains a NUL byte"));
  }
  // A blank label becomes kDefaultLabel; any other is trimmed and then cut to kMaxLabelBytes by
  // cut_on_char_boundary.
  const std::string_view label = support::trim_white_space(script.label);
  script.label = label.empty() ? std::string(kDefaultLabel) : std::string(support::cut_on_char_boundary(label, kMaxLabelBytes));
  return config;
}

// A missing file answers an empty optional, not an error. Other system errors and a non-regular
// file are io errors, and any remaining read failure is reported as exceeding kMaxConfigBytes.
// UTF-8 is checked before parsing, and the record's path is set to the file read, replacing any
// path field in the file.
Result<std::optional<CodingToolsConfig>, CodingToolError> read_coding_tools_config(Platform platform,
                                                                                   std::string_view home) {
  const std::string path = config_dir(home) + "/coding-tools.json";
  auto read = support::read_small_file(path, kMaxConfigBytes);
  if (!read) {
    using Kind = support::SmallFileError::Kind;
    const support::SmallFileError& e = read.error();
    if (e.kind == Kind::system && e.errnum == ENOENT) return std::optional<CodingToolsConfig>{};
    if (e.kind == Kind::system) return err(CodingToolError::io(kReadContext, e.errnum));
    if (e.kind == Kind::not_regular)
      return err(CodingToolError::io(kReadContext, "InvalidInput", "not a regular file"));
    return err(invalid(fmt::format("coding-tools.json is larger than {} bytes", kMaxConfigBytes)));
  }
  const std::string& text = *read;
  if (!support::is_valid_utf8(text))
    return err(CodingToolError::io(kReadContext, "InvalidData", "stream did not contain valid UTF-8"));
  auto config = parse_coding_tools_config(platform, text);
  if (!config) return err(std::move(config).error());
  config->path = support::lossy_utf8(path);
  return std::optional<CodingToolsConfig>{std::move(config).value()};
}

// Absent values are written as JSON null, so the customScript and cwd keys are always present.
Json to_json(const CodingToolsConfig& config) {
  Json out = Json::object();
  out["version"] = config.version;
  if (config.custom_script) {
    const auto& s = *config.custom_script;
    Json script = Json::object();
    script["label"] = s.label;
    script["command"] = s.command;
    script["args"] = s.args;
    script["cwd"] = s.cwd ? Json(*s.cwd) : Json(nullptr);
    out["customScript"] = std::move(script);
  } else {
    out["customScript"] = nullptr;
  }
  out["path"] = config.path;
  return out;
}

}  // namespace quibel::coding_tools
