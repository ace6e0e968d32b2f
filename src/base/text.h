// Small text helpers shared by every module. All work on UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// Removes ASCII and Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Decodes one code point at s[i]; advances i. Invalid bytes yield 0xFFFD and
// advance by one.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid = nullptr);
void AppendRune(std::string& out, char32_t r);
bool IsPrintRune(char32_t r);

// Double-quoted text with backslash escapes (the %q form).
std::string Quote(std::string_view s);
// Whether a log value must be quoted: empty, a blank, "=", a double quote, a
// control or non-printable character, or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

}  // namespace velmora::text
