#include "bundle/manifest.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "bundle/manifest_memo.hpp"
#include "bundle/rfc3339.hpp"
#include "support/atomic_file.hpp"
#include "support/json_record.hpp"

namespace quibel::bundle {
namespace {

namespace jr = support::json_record;

ManifestError parse_error(std::string detail) { return {ManifestError::Kind::Parse, std::move(detail)}; }

// Reads a manifest straight from the parser's events (a document of thousands of entries is never
// built as a tree), by the rules and with the wording of the shared record reader
// (support/json_record.hpp): a record is an object or its positional array, keys a record does not
// know are skipped whatever they hold, a known key given twice is refused. Of several faults the
// one reported is the first a reader of the whole tree would meet: a record's duplicate and missing
// fields, then its values, in field order.
class ManifestSax {
 public:
  using Json = jr::Json;
  explicit ManifestSax(Manifest& m) : m_(m) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(v); }
  bool string(Json::string_t& v) { return scalar(&v); }
  bool binary(Json::binary_t&) { return scalar(nullptr); }  // not produced from JSON text
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (skip_ != 0) return true;
    Frame& f = stack_.back();
    const auto fields = fields_of(f.kind);
    f.field = kUnknown;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (k != fields[i].name) continue;
      if (f.seen & (1u << i)) f.twice |= 1u << i;
      f.seen |= 1u << i;
      f.field = i;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  std::optional<std::string> fault;    // the reader's message

 private:
  enum class Kind { Manifest, File, Files };
  static constexpr std::size_t kUnknown = ~std::size_t{0};
  static constexpr jr::Field kManifestFields[] = {{"version", true},           {"base_url", false},
                                                  {"entrypoint", false},       {"min_shell_version", false},
                                                  {"released_at", false},      {"files", true}};
  static constexpr jr::Field kFileFields[] = {{"path", true}, {"sha256", true}, {"size", false}};
  static constexpr std::size_t kFilesField = 5;
  using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string*>;

  struct Frame {
    Kind kind;
    bool positional = false;
    std::size_t count = 0;         // values so far (arrays)
    std::size_t field = kUnknown;  // objects: the field the next value is for
    unsigned seen = 0, twice = 0;  // objects: fields by bit
    std::size_t file = 0;          // File: its index
  };

  static std::span<const jr::Field> fields_of(Kind k) {
    if (k == Kind::Manifest) return kManifestFields;
    return kFileFields;
  }
  static std::string describe(const Scalar& v) {
    return std::visit(
        [](const auto& x) {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string*>) return jr::describe(Json(*x));
          else return jr::describe(Json(x));
        },
        v);
  }
  static std::string describe_container(bool array) { return jr::describe(array ? Json::array() : Json::object()); }

  // Where a fault stands in the order a whole-tree reader checks: a record's fields (phase 0, by
  // field, length first), then its values (phase 1, by field, the files by index within theirs).
  using Rank = std::vector<std::size_t>;
  static Rank rank(const Frame& f, std::size_t phase, std::size_t slot) {
    if (f.kind == Kind::Manifest) return {phase, slot};
    return {1, kFilesField, f.file, phase, slot};
  }
  void report(Rank r, std::string message) {
    if (fault && !(r < fault_rank_)) return;
    fault_rank_ = std::move(r);
    fault = std::move(message);
  }

  // The field the next value of `f` is for, kUnknown when it is to be skipped.
  static std::size_t next_field(Frame& f) {
    if (!f.positional) return f.field;
    const std::size_t i = f.count++;
    return i < fields_of(f.kind).size() ? i : kUnknown;
  }

  bool scalar(Scalar v) {
    if (skip_ != 0) return true;
    if (stack_.empty()) {
      report({0, 0}, "invalid type: " + describe(v) + ", expected struct Manifest");
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == Kind::Files) {
      Frame entry{Kind::File};
      entry.file = f.count++;
      m_.files.emplace_back();  // keeps the entries' indices; the manifest is refused anyway
      report(rank(entry, 0, 0), "invalid type: " + describe(v) + ", expected struct BundleFile");
      return true;
    }
    const std::size_t field = next_field(f);
    if (field != kUnknown) fill(f, field, v);
    return true;
  }

  void fill(const Frame& f, std::size_t field, Scalar& v) {
    auto* text = std::get_if<std::string*>(&v);
    if (f.kind == Kind::Manifest) {
      if (field == kFilesField) return report(rank(f, 1, field), "invalid type: " + describe(v) + ", expected a sequence");
      if (!text) return report(rank(f, 1, field), "invalid type: " + describe(v) + ", expected a string");
      std::string* const members[] = {&m_.version, &m_.base_url, &m_.entrypoint, &m_.min_shell_version, &m_.released_at};
      *members[field] = std::move(**text);
      return;
    }
    BundleFile& file = m_.files[f.file];
    if (field < 2) {
      if (!text) return report(rank(f, 1, field), "invalid type: " + describe(v) + ", expected a string");
      (field == 0 ? file.path : file.sha256) = std::move(**text);
      return;
    }
    if (auto* u = std::get_if<std::uint64_t>(&v)) return void(file.size = *u);
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      if (*i >= 0) return void(file.size = static_cast<std::uint64_t>(*i));
      return report(rank(f, 1, field), "invalid value: " + describe(v) + ", expected u64");
    }
    report(rank(f, 1, field), "invalid type: " + describe(v) + ", expected u64");
  }

  bool open(bool array) {
    if (skip_ != 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      stack_.push_back({Kind::Manifest, array});
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == Kind::Files) {
      Frame entry{Kind::File, array};
      entry.file = f.count++;
      m_.files.emplace_back();
      stack_.push_back(entry);
      return true;
    }
    const std::size_t field = next_field(f);
    if (field != kUnknown) {
      if (f.kind == Kind::Manifest && field == kFilesField && array) {
        stack_.push_back({Kind::Files});
        return true;
      }
      const bool files = f.kind == Kind::Manifest && field == kFilesField;
      const bool size = f.kind == Kind::File && field == 2;
      report(rank(f, 1, field), "invalid type: " + describe_container(array) + ", expected " +
                                    (files ? "a sequence" : size ? "u64" : "a string"));
    }
    skip_ = 1;
    return true;
  }

  bool close() {
    if (skip_ != 0) {
      --skip_;
      return true;
    }
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.kind != Kind::Files) check_record(f);
    return true;
  }

  // The record's duplicate and missing fields, or its length in the positional form.
  void check_record(const Frame& f) {
    using FK = jr::FieldFault::Kind;
    const auto fields = fields_of(f.kind);
    const std::string_view record = f.kind == Kind::Manifest ? "Manifest" : "BundleFile";
    const auto say = [&](jr::FieldFault why) { return jr::describe(why, Json(), record, fields); };
    if (f.positional) {
      std::size_t needed = 0;
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required) needed = i + 1;
      if (f.count < needed || f.count > fields.size()) report(rank(f, 0, 0), say({FK::Length, 0, f.count}));
      return;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (f.twice & (1u << i)) return report(rank(f, 0, i + 1), say({FK::Duplicate, i}));
      if (!(f.seen & (1u << i)) && fields[i].required) return report(rank(f, 0, i + 1), say({FK::Missing, i}));
    }
  }

  Manifest& m_;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;  // depth inside a value that is skipped
  Rank fault_rank_;
};

// The manifest as a bundle host writes it, read in one pass without the general parser: an object
// of known keys, each once, "files" an array of objects of known keys with plain non-negative
// integer sizes, and strings of printable ASCII without escapes. Any other document, valid or not,
// gives none and is read by ManifestSax, which words its faults; a plain one reads the same
// either way.
class PlainManifestReader {
 public:
  explicit PlainManifestReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Manifest> read() {
    Manifest m;
    unsigned seen = 0;
    if (!object([&](std::string_view key) {
          static constexpr std::string_view kNames[] = {"version", "base_url", "entrypoint", "min_shell_version", "released_at"};
          std::string* const members[] = {&m.version, &m.base_url, &m.entrypoint, &m.min_shell_version, &m.released_at};
          for (std::size_t i = 0; i < std::size(kNames); ++i)
            if (key == kNames[i]) return once(seen, i) && string(*members[i]);
          return key == "files" && once(seen, 5) && files(m.files);
        }))
      return std::nullopt;
    space();
    if (p_ != end_ || (seen & 0b100001) != 0b100001) return std::nullopt;
    return m;
  }

 private:
  // Marks the field `bit` of a record as read; false when it already was.
  static bool once(unsigned& seen, std::size_t bit) {
    const unsigned b = 1u << bit;
    if (seen & b) return false;
    seen |= b;
    return true;
  }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool raw_string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    for (; p_ != end_ && *p_ != '"'; ++p_)
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20 || static_cast<unsigned char>(*p_) >= 0x80) return false;
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  bool string(std::string& out) {
    std::string_view v;
    if (!raw_string(v)) return false;
    out.assign(v);
    return true;
  }
  bool unsigned_number(std::uint64_t& out) {
    space();
    const char* start = p_;
    std::uint64_t v = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_)
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(*p_ - '0'), &v)) return false;
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    // What follows a number in the plain form; "1.5" or "1e3" are for the general reader.
    if (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' && *p_ != '\r' && *p_ != '\t')
      return false;
    out = v;
    return true;
  }
  // `member(key)` reads the value of each key; false from it ends the reading.
  template <class F>
  bool object(const F& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!raw_string(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }
  bool files(std::vector<BundleFile>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      BundleFile& f = out.emplace_back();
      unsigned seen = 0;
      if (!object([&](std::string_view key) {
            if (key == "path") return once(seen, 0) && string(f.path);
            if (key == "sha256") return once(seen, 1) && string(f.sha256);
            return key == "size" && once(seen, 2) && unsigned_number(f.size);
          }))
        return false;
      if ((seen & 0b11) != 0b11) return false;
    } while (take(','));
    return take(']');
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::Parse: return "manifest parse failed: " + detail;
    case Kind::InvalidBaseUrl: return "base_url is not a valid URL";
    case Kind::Io: return "io error: " + detail;
  }
  return detail;
}

std::string default_entrypoint() { return "index.html"; }

Result<Manifest, ManifestError> Manifest::from_slice(std::string_view json) {
  if (auto plain = PlainManifestReader(json).read()) return std::move(*plain);
  Manifest m;
  ManifestSax sax(m);
  if (auto parsed = jr::sax_parse(json, sax); !parsed)
    return err(parse_error(parsed.error().empty() ? std::string("invalid JSON") : std::move(parsed).error()));
  if (sax.fault) return err(parse_error(std::move(*sax.fault)));
  return m;
}

Result<std::string, ManifestError> Manifest::to_json() const {
  jr::Json files_json = jr::Json::array();
  for (const BundleFile& f : files) files_json.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}});
  jr::Json j = {{"version", version},
                {"base_url", base_url},
                {"entrypoint", entrypoint},
                {"min_shell_version", min_shell_version},
                {"released_at", released_at},
                {"files", std::move(files_json)}};
  try {
    return j.dump(2);
  } catch (const std::exception& e) {
    return err(parse_error(e.what()));
  }
}

ManifestDiff Manifest::diff_against(const Manifest* previous) const {
  std::map<std::string_view, std::string_view> before;
  if (previous != nullptr)
    for (const BundleFile& f : previous->files) before[f.path] = f.sha256;
  ManifestDiff diff;
  for (const BundleFile& f : files) {
    auto it = before.find(f.path);
    if (it == before.end() || it->second != f.sha256) diff.changed.push_back(&f);
  }
  return diff;
}

bool Manifest::is_older_release_than(const Manifest& other) const {
  const auto mine = parse_rfc3339(released_at);
  if (!mine) return false;
  const auto theirs = parse_rfc3339(other.released_at);
  if (!theirs) return false;
  return *mine < *theirs;
}

Result<std::optional<Manifest>, ManifestError> read_cached(const std::filesystem::path& dir) {
  auto shared = read_cached_shared(dir);
  if (!shared) return err(std::move(shared).error());
  if (!*shared) return std::optional<Manifest>{};
  return std::optional<Manifest>(**shared);
}

Result<void, ManifestError> write_cached(const std::filesystem::path& dir, const Manifest& manifest) {
  auto text = manifest.to_json();
  if (!text) return err(std::move(text).error());
  // Through a temporary file, so a torn manifest never stands for a complete version.
  auto written = support::write_file_atomic(dir / kCachedManifestName, *text);
  if (!written) return err(ManifestError{ManifestError::Kind::Io, written.error().message()});
  return {};
}

}  // namespace quibel::bundle
