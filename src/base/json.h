// JSON reading and writing on nlohmann's ordered_json, so that keys come out
// in the order a record lists them.
//
// Reading is strict about types (an integer field rejects 1.5 and "1"),
// tolerant of a leading byte-order mark, of nulls (the field keeps its value)
// and of unknown keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::json {

using Json = nlohmann::ordered_json;

std::string_view StripBOM(std::string_view bytes);
// Parses text (a leading BOM allowed). The error says what is wrong.
Result<Json> Parse(std::string_view text);
// Compact text, UTF-8 kept as is; invalid UTF-8 is replaced.
std::string Dump(const Json& value);

// Reads the fields of one JSON object into a record. The first problem wins;
// later reads do nothing once an error is recorded.
//   json::Reader r(j);
//   r.Int("id", plan.id); r.String("name", plan.name);
//   if (Error e = r.Err()) ...
class Reader {
 public:
  // A non-object (other than null) is itself an error.
  explicit Reader(const Json& obj, std::string_view what = "");
  // The reader keeps a pointer to the object: it must outlive the reader.
  Reader(const Json&&, std::string_view = "") = delete;

  Reader& Int(std::string_view key, int64_t& out);
  Reader& Int(std::string_view key, int& out);
  Reader& Float(std::string_view key, double& out);
  Reader& String(std::string_view key, std::string& out);
  Reader& Bool(std::string_view key, bool& out);
  // A flag in any of the shapes panels send (see LenientBoolOf); never fails,
  // and leaves out alone when there is no usable value.
  Reader& LenientBool(std::string_view key, bool& out);
  Reader& StringList(std::string_view key, std::vector<std::string>& out);
  // The raw value, or nullptr when missing or null.
  const Json* Field(std::string_view key) const;

  bool Has(std::string_view key) const { return Field(key) != nullptr; }
  Error Err() const { return err_; }
  void Fail(std::string message);

 private:
  const Json* obj_ = nullptr;
  std::string what_;
  Error err_;
};

// A lenient flag: true/false as they are; a number is true unless 0; a text,
// trimmed, is false when empty, "0" or "false" in any letter case, and true
// otherwise ("yes", "0.0"); null, an object or a list give nullopt.
std::optional<bool> LenientBoolOf(const Json& v);

// Strict conversions of one value, for lists and nested records.
Result<int64_t> ToInt(const Json& v);
Result<std::string> ToString(const Json& v);

// Writing helpers: omit-empty means the key is left out for 0, "", false or an
// empty list.
inline void PutOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutOmitEmpty(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void PutOmitEmpty(Json& j, const char* key, bool v) {
  if (v) j[key] = v;
}

}  // namespace velmora::json
