/*
 * Table tests for the panel's lenient flag, the cycle and order-status tables, version comparison,
 * the subscription-userinfo header, HTTP dates, plan conversion and URL parsing. Most tests list
 * cases in a local struct array and loop over it, streaming the input into each failure message so
 * a failing row names itself. The HTTP-date test sends one instant through three formatters of the
 * fake server and back through ParseHTTPDate, so parser and formatters must agree. ToPlan is
 * driven directly with a PlanRecord from wire.h, skipping JSON decoding, so that out-of-range
 * values can be set by hand.
 */
#include "panel/types.h"

#include <gtest/gtest.h>

#include "panel/http_date.h"
#include "panel/url.h"
#include "panel/wire.h"
#include "support/fake_http_server.h"

namespace velmora::panel {
namespace {

// Empty text and null stay unset, as do objects, arrays and text that is not JSON. A number is
// true unless it is zero, so "0.5" is true. Strings are read without regard to case and with
// blanks trimmed: " 0 " and the empty string are set false. Other text, such as "yes", is true.
// The quoted "0.0" is also true.
TEST(LenientBoolTest, Table) {
  struct Case {
    const char* raw;
    bool set, value;
  } cases[] = {
      {"", false, false},         {" null ", false, false},   {"true", true, true},        {"false", true, false},
      {"0.5", true, true},        {"0", true, false},         {R"("TRUE")", true, true},   {R"("False")", true, false},
      {R"(" 0 ")", true, false},  {R"("")", true, false},     {R"("yes")", true, true},    {R"("0.0")", true, true},
      {"{}", false, false},       {"[1]", false, false},      {"not json", false, false},
  };
  for (const Case& c : cases) {
    // UnmarshalJSON has no error to return, so only the two fields are checked.
    LenientBool b = LenientBool::UnmarshalJSON(c.raw);
    EXPECT_EQ(b.Set, c.set) << c.raw;
    EXPECT_EQ(b.Value, c.value) << c.raw;
  }
  // An unset flag writes null whatever Value holds, and Or falls back only when the flag is unset,
  // never when it is set false.
  EXPECT_EQ(LenientBool{}.MarshalJSON().dump(), "null");
  EXPECT_EQ((LenientBool{true, false}).MarshalJSON().dump(), "false");
  EXPECT_TRUE(LenientBool{}.Or(true));
  EXPECT_FALSE((LenientBool{true, false}).Or(true));
}

// An unknown cycle such as week_price is displayed as its own text. CycleOf is case-sensitive, so
// "Month_price" matches nothing and gives "".
TEST(CycleTest, DisplayAndLookup) {
  EXPECT_EQ(Display("half_year_price"), "半年付");
  EXPECT_EQ(Display("reset_price"), "流量重置");
  EXPECT_EQ(Display("week_price"), "week_price");
  EXPECT_EQ(CycleOf("onetime_price"), "onetime_price");
  EXPECT_EQ(CycleOf("Month_price"), "");
}

// Paid holds for Opening and Completed, and only Pending is cancellable. 4, -1 and an absent value
// all map to Unknown, which is neither.
TEST(OrderStatusTest, Table) {
  struct Case {
    std::optional<int64_t> raw;
    OrderStatus status;
    std::string display;
    bool paid, cancellable;
  } cases[] = {
      {0, OrderStatus::Pending, "待支付", false, true},     {1, OrderStatus::Opening, "开通中", true, false},
      {2, OrderStatus::Cancelled, "已取消", false, false},  {3, OrderStatus::Completed, "已完成", true, false},
      {4, OrderStatus::Unknown, "未知", false, false},      {-1, OrderStatus::Unknown, "未知", false, false},
      {std::nullopt, OrderStatus::Unknown, "未知", false, false},
  };
  for (const Case& c : cases) {
    OrderStatus s = OrderStatusOf(c.raw);
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(Display(s), c.display);
    EXPECT_EQ(Paid(s), c.paid);
    EXPECT_EQ(Cancellable(s), c.cancellable);
  }
}

// Blanks are trimmed and leading v or V letters dropped, even several ("vV2.0"). Parsing stops at
// the first piece without leading digits, so "1.x.3" keeps only 1. A piece too large for int64
// also ends parsing, so the 20-digit piece gives {1}.
TEST(VersionTest, ParseAndCompare) {
  EXPECT_EQ(ParseVersion(" v1.2.3-beta "), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ParseVersion("1.x.3"), (std::vector<int64_t>{1}));
  EXPECT_EQ(ParseVersion("vV2.0"), (std::vector<int64_t>{2, 0}));
  EXPECT_TRUE(ParseVersion("beta").empty());
  EXPECT_EQ(ParseVersion("1.99999999999999999999.2"), (std::vector<int64_t>{1}));

  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.0.0", "1.0", false}, {"1.2", "1.2.0", false}, {"2", "1.9.9", true}, {"1.10", "1.9", true},
      {"x1", "0.1", false},    {"1.0", "x1", false},    {"1.0.1", "1.0", true}, {"0.9", "1.0", false},
  };
  // A missing position counts as 0, so "1.0.0" against "1.0" is equal and not newer. Pieces
  // compare as numbers, so 1.10 beats 1.9. A version without numbers ("x1") on either side gives
  // false.
  for (const Case& c : cases) EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// In these cases a later duplicate key wins (upload 1 then 7 gives 7), and keys are case-sensitive
// ("Upload" is ignored). Pieces without "=" or with an empty key are skipped, and a value is read
// as its leading integer ("-3x" gives -3, "abc" gives 0). An expire of 0 or below leaves no
// expiry. The result is nullopt only when no piece has both a key and "=".
TEST(UserInfoHeaderTest, Table) {
  struct Case {
    const char* header;
    std::optional<SubscriptionUserInfo> want;
  } cases[] = {
      {"upload=1; download=2; total=10; expire=0", SubscriptionUserInfo{1, 2, 10, std::nullopt}},
      {"upload=5;garbage;total=abc", SubscriptionUserInfo{5, 0, 0, std::nullopt}},
      {"upload=1;upload=7; expire=1700000000", SubscriptionUserInfo{7, 0, 0, 1700000000}},
      {"total=-3x; expire=-5;=9", SubscriptionUserInfo{0, 0, -3, std::nullopt}},
      {"Upload=4", SubscriptionUserInfo{0, 0, 0, std::nullopt}},
      {";;", std::nullopt},
      {"   ", std::nullopt},
      {"=1;novalue", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseUserInfoHeader(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (!got) continue;
    EXPECT_EQ(got->UploadBytes, c.want->UploadBytes) << c.header;
    EXPECT_EQ(got->DownloadBytes, c.want->DownloadBytes) << c.header;
    EXPECT_EQ(got->TotalBytes, c.want->TotalBytes) << c.header;
    EXPECT_EQ(got->ExpireAt, c.want->ExpireAt) << c.header;
  }
  // A leading plus and trailing text are accepted. A number that overflows int64 gives 0 rather
  // than a clamped value.
  EXPECT_EQ(ParseInt64(" +42abc"), 42);
  EXPECT_EQ(ParseInt64("99999999999999999999"), 0);
}

// The instant 1,750,000,007 seconds is written in each of the three HTTP date forms and must parse
// back exactly. The RFC 850 form's two-digit year 94 is read as 1994. Rejected: an impossible day
// (31 Feb), a zone other than GMT, hour 24, ISO 8601 text, and trailing text.
TEST(HTTPDateTest, ThreeFormsAndNothingElse) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'007));
  EXPECT_EQ(ParseHTTPDate(testing::HttpDate(t)), t);
  EXPECT_EQ(ParseHTTPDate(testing::HttpDateRFC850(t)), t);
  EXPECT_EQ(ParseHTTPDate(testing::HttpDateAsctime(t)), t);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"),
            std::chrono::system_clock::time_point(std::chrono::seconds(784111777)));
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 2025 00:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 CET",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "2025-06-15T12:00:00Z", "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

// Values no real panel sends must not wrap around into nonsense.
TEST(ToPlanTest, OutOfRangeNumbers) {
  PlanRecord rec;
  rec.id = 1;
  // transfer_enable is in GiB. 2^40 GiB is 2^70 bytes, beyond int64, so TrafficBytes must clamp to
  // the maximum.
  rec.transfer_enable = int64_t{1} << 40;
  rec.prices.assign(kCycles.size(), std::nullopt);
  // 1e300 cannot become cents, so month_price is dropped. 0.4 is positive and is kept even though
  // it rounds to 0. 0.5 rounds away from zero to 1.
  rec.prices[0] = 1e300;
  rec.prices[1] = 0.4;
  rec.prices[2] = 0.5;
  auto plan = ToPlan(rec);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->TrafficBytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(plan->Cycles, (std::vector<BillingCycle>{"quarter_price", "half_year_price"}));
  EXPECT_EQ(plan->Prices.at("quarter_price"), 0);
  EXPECT_EQ(plan->Prices.at("half_year_price"), 1);
  // Without an id the record is not a plan at all.
  rec.id.reset();
  EXPECT_FALSE(ToPlan(rec));
}

// The scheme is lower-cased, and user information is cut from host. "a.example/sub" has no colon,
// so it has no scheme. In "a.example:80/sub", every byte before the colon may belong to a scheme,
// so "a.example" becomes the scheme and there is no host. A non-numeric port, a bad escape, a
// control byte or an empty scheme fail.
TEST(URLTest, ParseAndQuery) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"https://a.example:8443/p?q=1#f", true, "https", "a.example:8443"},
      {"HTTP://user@a.example/x", true, "http", "a.example"},
      {"a.example/sub", true, "", ""},
      {"a.example:80/sub", true, "a.example", ""},  // a scheme, no host: not fetchable
      {"http://a.example:x/", false, "", ""},
      {"http://a.example/%zz", false, "", ""},
      {"http://a.example/\x01", false, "", ""},
      {"://a.example", false, "", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
  }
  // Only the path is re-escaped (the blank becomes %20); the query and fragment come back as
  // written.
  EXPECT_EQ(ParseURL("https://a.example/p q?x=1#f")->String(), "https://a.example/p%20q?x=1#f");
  // The empty piece and the pair with %zz are dropped, and "c" gets an empty value. The stable
  // sort keeps b's values in input order (2, then 1). The "+" is decoded to a blank and encoded
  // back as "+".
  EXPECT_EQ(EncodeQuery(ParseQuery("b=2&a=x+y&b=1&bad=%zz&&c")), "a=x+y&b=2&b=1&c=");
}

}  // namespace
}  // namespace velmora::panel
