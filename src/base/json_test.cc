/*
 * Tests the JSON helpers through tables of literal inputs: parsing with and without a byte-order
 * mark, the integer rules of Reader::Int, first-error behaviour, the null and non-object cases,
 * every shape LenientBoolOf accepts, and key order with omit-empty writing. Each case builds a
 * fresh Reader over a parsed value and checks both the error state and what was written to the
 * output.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velmora::json {
namespace {

TEST(Json, ParseToleratesALeadingBOM) {
  auto j = Parse("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ((*j)["a"], 1);
  // Text that is not JSON, and empty text, must give an error rather than throw.
  EXPECT_FALSE(Parse("<html>502 Bad Gateway</html>"));
  EXPECT_FALSE(Parse(""));
}

TEST(JsonReader, IntegersAreStrict) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"n":1})", true, 1},
      {R"({"n":-3})", true, -3},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":1.5})", false, 0},
      {R"({"n":1.0})", false, 0},
      {R"({"n":"1"})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":null})", true, 42},  // null keeps the value
      {R"({})", true, 42},
  };
  for (const Case& c : cases) {
    // Each case starts at 42 so the null and missing cases can show that the field kept its value.
    int64_t n = 42;
    Json j = *Parse(c.text);
    Reader r(j);
    r.Int("n", n);
    EXPECT_EQ(!r.Err(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.text;
    }
  }
}

TEST(JsonReader, FirstErrorWinsAndNamesTheField) {
  std::string s = "keep";
  int64_t n = 0;
  Json j = *Parse(R"({"name":5,"id":"x"})");
  Reader r(j, "plan");
  // Both fields are wrong, but only the first, name, shows in the error, and s keeps its value.
  r.String("name", s).Int("id", n);
  ASSERT_TRUE(r.Err());
  EXPECT_NE(r.Err().Message().find("name"), std::string::npos);
  EXPECT_EQ(s, "keep");
}

TEST(JsonReader, NonObjectIsAnErrorButNullIsEmpty) {
  Json list = *Parse("[1,2]"), null = *Parse("null");
  EXPECT_TRUE(Reader(list).Err());
  EXPECT_FALSE(Reader(null).Err());
}

TEST(JsonReader, LenientBoolTable) {
  // want: -1 = no usable value (the field keeps its value), else 0 or 1.
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {"true", 1},        {"false", 0},        {"null", -1},      {"1", 1},          {"0", 0},
      {"0.5", 1},         {"-2", 1},           {"0.0", 0},        {R"("TRUE")", 1},  {R"("False")", 0},
      {R"(" 0 ")", 0},    {R"("")", 0},        {R"("  ")", 0},    {R"("1")", 1},     {R"("yes")", 1},
      {R"("0.0")", 1},    {"{}", -1},          {"[]", -1},        {"[false]", -1},
  };
  for (const Case& c : cases) {
    Json j = *Parse(fmt::format(R"({{"b":{}}})", c.value));
    // Running every case from both starting values tells a kept value apart from a real false or
    // true.
    for (bool initial : {false, true}) {
      bool b = initial;
      Reader r(j);
      r.LenientBool("b", b);
      EXPECT_FALSE(r.Err()) << c.value;
      EXPECT_EQ(b, c.want < 0 ? initial : c.want == 1) << c.value;
    }
  }
}

TEST(JsonWrite, KeepsKeyOrderAndOmitsEmpty) {
  Json j = Json::object();
  j["z"] = 1;
  PutOmitEmpty(j, "empty", std::string());
  PutOmitEmpty(j, "zero", int64_t{0});
  PutOmitEmpty(j, "name", std::string("节点 A"));
  j["a"] = true;
  // Keys keep insertion order, the empty string and zero are left out, and UTF-8 passes through
  // unescaped.
  EXPECT_EQ(Dump(j), R"({"z":1,"name":"节点 A","a":true})");
  // The invalid byte 0xff is replaced by the three bytes of U+FFFD.
  EXPECT_EQ(Dump(Json(std::string("bad\xff"))), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace velmora::json
