/*
 * Serves the page bytes linked into the program and rebrands a copy by plain text replacement.
 */
#include "ui/page.h"

#include "base/text.h"

namespace velmora::ui {

namespace embedded {
extern const char kPageHTML[];
extern const unsigned long kPageHTMLSize;
}  // namespace embedded

// The length comes from kPageHTMLSize, not from a terminating NUL.
std::string_view PageHTML() { return {embedded::kPageHTML, embedded::kPageHTMLSize}; }

std::string BrandPage(std::string_view page, std::string_view display_name) {
  if (display_name.empty() || display_name == "Velmora") return std::string(page);
  return text::ReplaceAll(page, "Velmora", display_name);
}

}  // namespace velmora::ui
