#include "bundle/manifest.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "bundle/manifest_memo.hpp"
#include "rfc3339.hpp"
#include "support/atomic_file.hpp"
#include "support/json_record.hpp"

namespace quibel::bundle {
namespace {

namespace jr = support::json_record;

ManifestError parse_error(std::string detail) { return {ManifestError::Kind::Parse, std::move(detail)}; }

// One field of a record, and the member it is read into and written from: a string, an unsigned
// 64-bit integer, or the manifest's list of files (exactly one of them).
template <class Record>
struct FieldOf {
  std::string_view name;
  bool required;
  std::string Record::*text = nullptr;
  std::uint64_t Record::*number = nullptr;
  std::vector<BundleFile> Record::*list = nullptr;
};

// The fields of both records in their order, which is also the order of the positional form and of
// the keys when a manifest is written. Both readers and the writer go by these tables alone.
constexpr FieldOf<Manifest> kManifestFields[] = {
    {"version", true, &Manifest::version},
    {"base_url", false, &Manifest::base_url},
    {"entrypoint", false, &Manifest::entrypoint},
    {"min_shell_version", false, &Manifest::min_shell_version},
    {"released_at", false, &Manifest::released_at},
    {"files", true, nullptr, nullptr, &Manifest::files},
};
constexpr FieldOf<BundleFile> kFileFields[] = {
    {"path", true, &BundleFile::path},
    {"sha256", true, &BundleFile::sha256},
    {"size", false, nullptr, &BundleFile::size},
};

// The table as the shared record reader names its fields (the names are literals: NUL-terminated).
template <class Record, std::size_t N>
constexpr std::array<jr::Field, N> record_fields(const FieldOf<Record> (&fields)[N]) {
  std::array<jr::Field, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {fields[i].name.data(), fields[i].required};
  return out;
}
constexpr auto kManifestRecord = record_fields(kManifestFields);
constexpr auto kFileRecord = record_fields(kFileFields);

// The record's required fields, by bit.
template <class Record, std::size_t N>
constexpr unsigned required_bits(const FieldOf<Record> (&fields)[N]) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required) bits |= 1u << i;
  return bits;
}

constexpr std::size_t kFilesField = [] {
  for (std::size_t i = 0; i < std::size(kManifestFields); ++i)
    if (kManifestFields[i].list) return i;
  return std::size(kManifestFields);
}();
static_assert(kFilesField < std::size(kManifestFields));

// What a field's value must be, in the reader's words.
template <class Record>
std::string_view expected(const FieldOf<Record>& f) {
  if (f.text) return "a string";
  if (f.number) return "u64";
  return "a sequence";
}

// Two readers, because one cannot be both: the general one (ManifestSax) takes everything the
// reading rules accept and words each fault as the shared record reader does, through the JSON
// parser's events; the plain one (PlainManifestReader) takes only the form bundle hosts and the
// shell itself write, in one pass, several times as fast on a manifest of thousands of files.
// What the plain one does not take goes to the general one, so a plain manifest reads alike in both.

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
    if (k == Kind::Manifest) return kManifestRecord;
    return kFileRecord;
  }
  static std::string_view expected_of(Kind k, std::size_t field) {
    if (k == Kind::Manifest) return expected(kManifestFields[field]);
    return expected(kFileFields[field]);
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
  void wrong(const Frame& f, std::size_t field, std::string_view what, const std::string& value) {
    report(rank(f, 1, field), std::string(what) + value + ", expected " + std::string(expected_of(f.kind, field)));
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
    if (field == kUnknown) return true;
    if (f.kind == Kind::Manifest) fill(f, field, kManifestFields[field], m_, v);
    else fill(f, field, kFileFields[field], m_.files[f.file], v);
    return true;
  }

  template <class Record>
  void fill(const Frame& f, std::size_t field, const FieldOf<Record>& member, Record& record, Scalar& v) {
    if (auto* text = std::get_if<std::string*>(&v); text && member.text) return void(record.*member.text = std::move(**text));
    if (member.number) {
      if (auto* u = std::get_if<std::uint64_t>(&v)) return void(record.*member.number = *u);
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        if (*i >= 0) return void(record.*member.number = static_cast<std::uint64_t>(*i));
        return wrong(f, field, "invalid value: ", describe(v));
      }
    }
    wrong(f, field, "invalid type: ", describe(v));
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
      wrong(f, field, "invalid type: ", describe_container(array));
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
  // With `keep_files` false the file entries are checked and let go, read one by one into one
  // scratch entry: the manifest comes back without them.
  PlainManifestReader(std::string_view text, bool keep_files)
      : p_(text.data()), end_(text.data() + text.size()), keep_files_(keep_files) {}

  std::optional<Manifest> read() {
    Manifest m;
    if (!record<kManifestFields>(m)) return std::nullopt;
    space();
    if (p_ != end_) return std::nullopt;
    return m;
  }

 private:
  // An object holding each required field of `Fields` and no other key, none twice.
  template <const auto& Fields, class Record>
  bool record(Record& out) {
    unsigned seen = 0;
    if (!object([&](std::string_view key) {
          for (std::size_t i = 0; i < std::size(Fields); ++i)
            if (key == Fields[i].name) return once(seen, i) && value(out, Fields[i]);
          return false;
        }))
      return false;
    constexpr unsigned kRequired = required_bits(Fields);
    return (seen & kRequired) == kRequired;
  }

  template <class Record>
  bool value(Record& out, const FieldOf<Record>& field) {
    if (field.text) return string(out.*field.text);
    if (field.number) return unsigned_number(out.*field.number);
    return files(out.*field.list);
  }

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
    const auto* close = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
    if (close == nullptr) return false;
    // Bytes 0x20 to 0x7F and no backslash, checked whole without a way out per byte, so that the
    // compiler compares many at once: a manifest is mostly strings.
    const auto* bytes = reinterpret_cast<const unsigned char*>(start);
    const std::size_t n = static_cast<std::size_t>(close - start);
    unsigned char bad = 0;
    for (std::size_t i = 0; i < n; ++i)
      bad |= static_cast<unsigned char>((static_cast<unsigned char>(bytes[i] - 0x20) >= 0x60) | (bytes[i] == '\\'));
    if (bad != 0) return false;
    out = std::string_view(start, static_cast<std::size_t>(close - start));
    p_ = close + 1;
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
    BundleFile scratch;  // its strings keep their room from one entry to the next
    do {
      if (!record<kFileFields>(keep_files_ ? out.emplace_back() : scratch)) return false;
    } while (take(','));
    return take(']');
  }

  const char* p_;
  const char* end_;
  bool keep_files_;
};

// The record as an object with the keys of `fields` in their order.
template <class Record, std::size_t N>
jr::Json record_json(const Record& record, const FieldOf<Record> (&fields)[N]) {
  jr::Json j = jr::Json::object();
  for (const FieldOf<Record>& f : fields) {
    jr::Json& v = j[std::string(f.name)];
    if (f.text) {
      v = record.*f.text;
    } else if (f.number) {
      v = record.*f.number;
    } else {
      v = jr::Json::array();
      for (const BundleFile& file : record.*f.list) v.push_back(record_json(file, kFileFields));
    }
  }
  return j;
}

// `mine` names an instant strictly before `theirs`; false where either is no RFC 3339 time.
bool released_before(std::string_view mine, std::string_view theirs) {
  const auto a = parse_rfc3339(mine);
  if (!a) return false;
  const auto b = parse_rfc3339(theirs);
  if (!b) return false;
  return *a < *b;
}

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
  if (auto plain = PlainManifestReader(json, true).read()) return std::move(*plain);
  Manifest m;
  ManifestSax sax(m);
  if (auto parsed = jr::sax_parse(json, sax); !parsed)
    return err(parse_error(parsed.error().empty() ? std::string("invalid JSON") : std::move(parsed).error()));
  if (sax.fault) return err(parse_error(std::move(*sax.fault)));
  return m;
}

Result<std::string, ManifestError> Manifest::to_json() const {
  try {
    return record_json(*this, kManifestFields).dump(2);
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

Result<ManifestHead, ManifestError> ManifestHead::from_slice(std::string_view json) {
  if (auto plain = PlainManifestReader(json, false).read()) return plain->head();
  // Not of the plain form: read whole by the general reader, for the same verdict and words.
  auto whole = Manifest::from_slice(json);
  if (!whole) return err(std::move(whole).error());
  return whole->head();
}

bool ManifestHead::is_older_release_than(const ManifestHead& other) const {
  return released_before(released_at, other.released_at);
}

bool Manifest::is_older_release_than(const Manifest& other) const {
  return released_before(released_at, other.released_at);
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
