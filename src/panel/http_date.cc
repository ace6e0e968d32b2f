/*
 * Parses an HTTP Date header value by trying three strict forms in turn: IMF-fixdate, RFC 850,
 * then asctime. Scanner walks the text left to right with a sticky ok flag, so each parser runs
 * all its steps unconditionally and checks once at the end that everything matched and nothing is
 * left over. Build then rejects impossible calendar dates or clock times and turns the fields into
 * a UTC time point.
 */
#include "panel/http_date.h"

#include <array>

namespace velmora::panel {

namespace {

constexpr std::array<std::string_view, 7> kDayShort = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kDayLong = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonth = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step fails once anything did not match.
struct Scanner {
  std::string_view s;
  bool ok = true;

  // Consumes the literal only if it is next; otherwise ok turns false and stays false.
  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) s.remove_prefix(lit.size());
    else ok = false;
  }
  template <size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  // Reads at most max digits and fails with fewer than min. With max no more than 4, v cannot
  // overflow.
  int Digits(size_t min, size_t max) {
    size_t n = 0;
    int v = 0;
    while (ok && n < max && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < min) ok = false;
    if (ok) s.remove_prefix(n);
    return v;
  }
  void Clock(int& h, int& m, int& sec) {
    h = Digits(2, 2);
    Lit(":");
    m = Digits(2, 2);
    Lit(":");
    sec = Digits(2, 2);
  }
  // A zone abbreviation; only GMT and UTC are meaningful, and HTTP dates are
  // always GMT, so others are taken as UTC as well.
  void Zone() {
    size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3 || n > 5) ok = false;
    if (ok) s.remove_prefix(n);
  }
};

std::optional<std::chrono::system_clock::time_point> Build(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ymd.ok() rejects dates such as 31 April or 29 February 1900; a leap second of 60 is rejected
  // as well.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{s};
}

std::optional<std::chrono::system_clock::time_point> IMFFixdate(std::string_view text) {
  Scanner sc{text};
  int h = 0, m = 0, s = 0;
  sc.OneOf(kDayShort);
  sc.Lit(", ");
  int day = sc.Digits(2, 2);
  sc.Lit(" ");
  int month = sc.OneOf(kMonth) + 1;
  sc.Lit(" ");
  int year = sc.Digits(4, 4);
  sc.Lit(" ");
  sc.Clock(h, m, s);
  sc.Lit(" GMT");
  // Trailing text after GMT makes the whole form fail.
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return Build(year, month, day, h, m, s);
}

std::optional<std::chrono::system_clock::time_point> RFC850(std::string_view text) {
  Scanner sc{text};
  int h = 0, m = 0, s = 0;
  sc.OneOf(kDayLong);
  sc.Lit(", ");
  int day = sc.Digits(2, 2);
  sc.Lit("-");
  int month = sc.OneOf(kMonth) + 1;
  sc.Lit("-");
  int yy = sc.Digits(2, 2);
  sc.Lit(" ");
  sc.Clock(h, m, s);
  sc.Lit(" ");
  sc.Zone();
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  // Two-digit years: 69-99 are the 1900s, the rest this century.
  return Build(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, m, s);
}

std::optional<std::chrono::system_clock::time_point> Asctime(std::string_view text) {
  Scanner sc{text};
  int h = 0, m = 0, s = 0;
  sc.OneOf(kDayShort);
  sc.Lit(" ");
  int month = sc.OneOf(kMonth) + 1;
  sc.Lit(" ");
  // asctime pads single-digit days, as in "Sun Nov  6".
  if (sc.ok && sc.s.starts_with(' ')) sc.s.remove_prefix(1);  // day padded with a blank
  int day = sc.Digits(1, 2);
  sc.Lit(" ");
  sc.Clock(h, m, s);
  sc.Lit(" ");
  int year = sc.Digits(4, 4);
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return Build(year, month, day, h, m, s);
}

}  // namespace

// "Sunday, 06-Nov-94 08:49:37 GMT" fails IMF-fixdate at ", " right after "Sun", then matches RFC
// 850.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  if (auto t = IMFFixdate(text)) return t;
  if (auto t = RFC850(text)) return t;
  return Asctime(text);
}

}  // namespace velmora::panel
