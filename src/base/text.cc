/*
 * UTF-8 helpers built around DecodeRune, which turns the bytes at an index into one code point and
 * advances the index. Anything malformed gives U+FFFD and a one-byte step. ValidUTF8, TrimSpace,
 * Quote and NeedsQuoting walk strings through it and classify the runes with IsSpaceRune and
 * IsPrintRune. The case, split, join and replace helpers work on plain bytes.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace velmora::text {

namespace {
// The range check after the switch covers the run U+2000 to U+200A.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}
}  // namespace

// The caller must keep i below s.size(), since s[i] is read without a bounds check.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid) {
  auto bad = [&] {
    ++i;
    if (valid) *valid = false;
    return static_cast<char32_t>(0xFFFD);
  };
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (valid) *valid = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t r = 0;
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three, 11110xxx
  // four. A continuation byte (10xxxxxx) or a byte of 0xF8 or more as lead is rejected.
  if ((c & 0xE0) == 0xC0) { len = 2; r = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; r = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; r = c & 0x07; }
  else return bad();
  // A sequence cut off by the end of s fails, and only its lead byte is consumed.
  if (i + len > s.size()) return bad();
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return bad();
    r = (r << 6) | (cc & 0x3F);
  }
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // min_for_len rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80 for length 2. Values
  // above U+10FFFF and UTF-16 surrogates are rejected too.
  if (r < min_for_len[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad();
  i += len;
  return r;
}

// Example: U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9. The
// input is not checked for range.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool ok = true;
    DecodeRune(s, i, &ok);
    if (!ok) return false;
  }
  return true;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;                // soft hyphen
  // Every space except the ASCII blank is non-printable here, so Quote escapes, e.g., U+3000.
  if (IsSpaceRune(r) && r != ' ') return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFD) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // This matches every code point ending in FFFE or FFFF in any plane, e.g. 0x1FFFF & 0xFFFE ==
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    // The decode works on the copy j so start moves only past space runes. An invalid byte decodes
    // to U+FFFD, which is not space, so trimming stops there.
    if (!IsSpaceRune(DecodeRune(s, j))) break;
    start = j;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    // The check j != end stops trimming when the rune decoded from k does not end exactly at end,
    // such as stray continuation bytes, so the cut never falls inside a sequence.
    if (!IsSpaceRune(DecodeRune(s, j)) || j != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Comparing sizes first skips both copies when lengths differ. Only A–Z fold, so bytes at or
  // above 0x80 must match exactly.
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator yields the whole string as one element; find of an empty sep would never
  // advance pos. Example: Split("a,,b", ",") gives {"a","","b"}, and Split("", ",") gives {""}.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving pos, so the input is returned as
  // is.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos));
    out.append(to);
    // Scanning resumes after the match, so inserted text is never rescanned:
    // ReplaceAll("aaa","a","aa") gives "aaaaaa".
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    bool valid = true;
    char32_t r = DecodeRune(s, i, &valid);
    if (!valid) {
      // DecodeRune has advanced i by one, so only the byte at start is escaped and the next byte
      // is decoded afresh.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (IsPrintRune(r)) {
      // Printable runes are copied as their original bytes from s.
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // This is the ASCII fast path. A backslash is not listed, so "a\b" needs no quoting, while
      // "a=b" and "a b" do.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    bool valid = true;
    char32_t r = DecodeRune(s, i, &valid);
    // Non-ASCII printable runes such as U+00E9 leave the value unquoted.
    if (!valid || !IsPrintRune(r)) return true;
  }
  return false;
}

}  // namespace velmora::text
