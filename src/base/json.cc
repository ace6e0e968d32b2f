/*
 * Turns JSON text into values and back, and reads object fields into records with strict type
 * checks. Parse and Dump wrap the nlohmann library, turning its exceptions into Error results.
 * Reader holds a pointer to one object plus the first error seen; each field method returns at
 * once when an error is already recorded, treats a missing or null field as absent and leaves the
 * output alone, and otherwise converts through ToInt or a type check. TypeName supplies the kind
 * of value for every error message.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace velmora::json {

namespace {
// Checks run in this order so integers and floats both report as "number"; anything not matched,
// null included, reports as "null".
const char* TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}
}  // namespace

std::string_view StripBOM(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return bytes;
}

Result<Json> Parse(std::string_view text) {
  text = StripBOM(text);
  try {
    // Empty text or text that is not JSON, such as an HTML error page, makes the library throw,
    // and the catch below turns that into an error result.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return velmora::Fail(Error::New(fmt::format("json: {}", e.what())));
  }
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<int64_t> ToInt(const Json& v) {
  if (v.is_number_integer()) {
    // An unsigned value over INT64_MAX, such as 9223372036854775808, would not fit, so it fails
    // instead of wrapping. Floats, even 1.0, are not integers here and fall to the error below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return velmora::Fail(Error::New("json: number out of range for an integer"));
    }
    return v.get<int64_t>();
  }
  return velmora::Fail(Error::New(fmt::format("json: cannot read {} {} as an integer", TypeName(v), v.dump())));
}

Result<std::string> ToString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return velmora::Fail(Error::New(fmt::format("json: cannot read {} as text", TypeName(v))));
}

Reader::Reader(const Json& obj, std::string_view what) : what_(what) {
  // A null object leaves obj_ unset, so every field then reads as missing and no error arises.
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    Fail(fmt::format("expected an object, got {}", TypeName(obj)));
  }
}

void Reader::Fail(std::string message) {
  // Only the first message is kept, so later reads cannot hide the cause that came first.
  if (err_) return;
  err_ = Error::New(what_.empty() ? "json: " + message : fmt::format("json: {}: {}", what_, message));
}

const Json* Reader::Field(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  // A null value counts as missing, so callers keep whatever value their field already had.
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Reader& Reader::Int(std::string_view key, int64_t& out) {
  if (err_) return *this;
  if (const Json* v = Field(key)) {
    auto r = ToInt(*v);
    if (!r) {
      Fail(fmt::format("field {}: {}", key, r.error().Message()));
    } else {
      out = *r;
    }
  }
  return *this;
}

Reader& Reader::Int(std::string_view key, int& out) {
  // Starting from the current value means a missing field leaves out unchanged; the range check
  // runs only if no error has been recorded, so an earlier failure never touches out.
  int64_t wide = out;
  Int(key, wide);
  if (!err_) {
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      Fail(fmt::format("field {}: number out of range", key));
    } else {
      out = static_cast<int>(wide);
    }
  }
  return *this;
}

Reader& Reader::Float(std::string_view key, double& out) {
  if (err_) return *this;
  if (const Json* v = Field(key)) {
    if (!v->is_number()) {
      Fail(fmt::format("field {}: cannot read {} as a number", key, TypeName(*v)));
    } else {
      // Integer JSON values are accepted too and converted to double.
      out = v->get<double>();
    }
  }
  return *this;
}

Reader& Reader::String(std::string_view key, std::string& out) {
  if (err_) return *this;
  if (const Json* v = Field(key)) {
    if (!v->is_string()) {
      Fail(fmt::format("field {}: cannot read {} as text", key, TypeName(*v)));
    } else {
      out = v->get<std::string>();
    }
  }
  return *this;
}

Reader& Reader::Bool(std::string_view key, bool& out) {
  if (err_) return *this;
  if (const Json* v = Field(key)) {
    if (!v->is_boolean()) {
      Fail(fmt::format("field {}: cannot read {} as a flag", key, TypeName(*v)));
    } else {
      out = v->get<bool>();
    }
  }
  return *this;
}

std::optional<bool> LenientBoolOf(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Any nonzero number is true, 0.5 and -2 included; only zero is false.
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string_view s = text::TrimSpace(v.get_ref<const std::string&>());
    // Only the exact trimmed text "0" counts as zero, so "0.0" is true.
    return !(s.empty() || s == "0" || text::EqualFoldASCII(s, "false"));
  }
  return std::nullopt;
}

Reader& Reader::LenientBool(std::string_view key, bool& out) {
  if (err_) return *this;
  if (const Json* v = Field(key)) {
    if (auto b = LenientBoolOf(*v)) out = *b;
  }
  return *this;
}

Reader& Reader::StringList(std::string_view key, std::vector<std::string>& out) {
  if (err_) return *this;
  const Json* v = Field(key);
  if (!v) return *this;
  if (!v->is_array()) {
    Fail(fmt::format("field {}: cannot read {} as a list", key, TypeName(*v)));
    return *this;
  }
  // Items are gathered apart and moved into out only when every one is a string, so a bad element
  // leaves out unchanged.
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) {
      Fail(fmt::format("field {}: cannot read {} as text", key, TypeName(item)));
      return *this;
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return *this;
}

}  // namespace velmora::json
