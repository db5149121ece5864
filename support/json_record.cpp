/*
 * Parses JSON text into a Document through a SAX handler that builds the same tree a plain DOM
 * parse would, while recording each key that appears twice in one object. It also reads records
 * from that tree. StrictSax keeps a stack of open containers and the path of steps to the
 * innermost one. A repeated key is stored with that path, and the paths are turned into object
 * addresses in Document::duplicates only after parsing ends, when no value can move. fields() maps
 * an object or array onto an ordered field list and uses those addresses to reject duplicates, and
 * the describe overloads turn values and faults into messages.
 */
#include "support/json_record.hpp"

#include <optional>

namespace quibel::support::json_record {
namespace {

// Builds the document like nlohmann's own DOM parser, and notes every repeated key.
class StrictSax {
 public:
  explicit StrictSax(Document& doc) : doc_(doc) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(Json::number_integer_t v) { return place(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(v); }
  bool string(Json::string_t& v) { return place(std::move(v)); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    // Checks the object being filled before this key's value is stored. The later value then
    // overwrites the earlier one through parent[key_], so the last one wins, and the repeat is
    // remembered with a copy of the current path.
    if (stack_.back()->contains(k)) repeated_.push_back({steps_, k});
    key_ = std::move(k);
    return true;
  }

  // Notes the repeated keys by their objects, now that no value moves any more.
  void note_duplicates() {
    for (const auto& [steps, key] : repeated_) {
      const Json* node = &doc_.root;
      // Array steps index and key steps use at(). For a repeat in the top-level object, steps is
      // empty and the root itself is taken.
      for (const Step& s : steps) node = s.index ? &(*node)[*s.index] : &node->at(s.key);
      // The set is keyed by the address of the object's map, which is what Document::repeats looks
      // up.
      doc_.duplicates.emplace(&node->get_ref<const Json::object_t&>(), key);
    }
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // How a container is reached from its parent: an index, else a key.
  struct Step {
    std::optional<std::size_t> index;
    std::string key;
  };

  // Stores `v` where the parser stands and gives its slot and the step to it.
  std::pair<Json*, Step> put(Json v) {
    // With no open container the value is top-level: it becomes the root and its step stays empty.
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return {&doc_.root, {}};
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return {&parent.back(), {parent.size() - 1, {}}};
    }
    // Relies on key() having set key_ just before this value; operator[] creates the slot, or
    // reuses the one of a repeated key.
    Json& slot = parent[key_];
    slot = std::move(v);
    return {&slot, {std::nullopt, key_}};
  }
  bool place(Json v) {
    put(std::move(v));
    return true;
  }
  bool open(Json v) {
    // A container's slot stays put while it is open: its parent gets no value meanwhile. Values
    // move later (an ordered object copies its values as it grows), so objects are found again
    // by their steps at the end.
    auto [slot, step] = put(std::move(v));
    // The root gets no step, so while anything is open steps_ holds one entry fewer than stack_.
    if (!stack_.empty()) steps_.push_back(std::move(step));
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    // Mirrors open(): closing the root pops no step, because opening it pushed none.
    if (!stack_.empty()) steps_.pop_back();
    return true;
  }

  Document& doc_;
  std::vector<Json*> stack_;
  std::vector<Step> steps_;  // from the root to the innermost open container
  // Each repeated key, with the path to the object that holds it, resolved by note_duplicates.
  std::vector<std::pair<std::vector<Step>, std::string>> repeated_;
  std::string key_;
};

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    // Floats and strings go through dump(), so a string shows in JSON quotes with its escapes.
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<Document, std::string> parse(std::string_view text, Limits limits) {
  Document doc;
  StrictSax sax(doc);
  auto parsed = sax_parse(text, sax, limits);
  if (!parsed) return err(parsed.error().empty() ? std::string("invalid JSON") : std::move(parsed).error());
  // Must run after the parse has finished and before doc is returned, since the paths are walked
  // from doc.root.
  sax.note_duplicates();
  return doc;
}

bool Document::repeats(const Json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  // Only the very object held in the parsed tree can match; a copy has its map at another address
  // and never reports a repeat.
  return duplicates.count({&object.get_ref<const Json::object_t&>(), std::string(key)}) != 0;
}

Result<std::vector<const Json*>, FieldFault> fields(const Document& doc, const Json& value,
                                                    std::initializer_list<Field> fields) {
  using Kind = FieldFault::Kind;
  std::vector<const Json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    std::size_t needed = 0;
    std::size_t i = 0;
    for (const Field& f : fields) {
      ++i;
      // needed ends as the 1-based position of the last required field. For fields {a required, b
      // required, c optional} it is 2, so arrays of 2 or 3 elements pass and arrays of 1 or 4 give
      // Length.
      if (f.required) needed = i;
    }
    if (value.size() < needed || value.size() > fields.size()) return err(FieldFault{Kind::Length, 0, value.size()});
    // Positions past the array's end keep nullptr, as an absent optional field does.
    for (std::size_t k = 0; k < value.size(); ++k) out[k] = &value[k];
    return out;
  }
  if (!value.is_object()) return err(FieldFault{Kind::NotARecord});
  std::size_t i = 0;
  for (const Field& f : fields) {
    // Keys not among the fields are ignored; out follows the order of fields, not of the object.
    if (auto it = value.find(f.name); it != value.end()) {
      if (doc.repeats(value, f.name)) return err(FieldFault{Kind::Duplicate, i});
      out[i] = &*it;
    } else if (f.required) {
      return err(FieldFault{Kind::Missing, i});
    }
    ++i;
  }
  return out;
}

std::string describe(const FieldFault& fault, const Json& value, std::string_view record, std::span<const Field> fields) {
  const std::string expected = "struct " + std::string(record);
  // Used only for Duplicate and Missing, whose field index points into fields; NotARecord and
  // Length leave it at 0.
  const auto name = [&] { return std::string(fields[fault.field].name); };
  switch (fault.kind) {
    case FieldFault::Kind::NotARecord: return "invalid type: " + describe(value) + ", expected " + expected;
    case FieldFault::Kind::Length:
      return "invalid length " + std::to_string(fault.length) + ", expected " + expected + " with " +
             std::to_string(fields.size()) + " elements";
    case FieldFault::Kind::Duplicate: return "duplicate field `" + name() + "` in " + expected;
    case FieldFault::Kind::Missing: return "missing field `" + name() + "` in " + expected;
  }
  return expected;
}

Result<std::string, std::string> as_string(const Json* v, std::string fallback) {
  // A null pointer stands for an absent field and gives the fallback.
  if (v == nullptr) return fallback;
  if (!v->is_string()) return err("invalid type: " + describe(*v) + ", expected a string");
  return v->get<std::string>();
}

}  // namespace quibel::support::json_record
