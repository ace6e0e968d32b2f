// The whole front end: one HTML document built into the executable.
#pragma once

#include <string>
#include <string_view>

namespace velmora::ui {

// The page exactly as the build embedded it.
std::string_view PageHTML();

// The page for a brand: every "Velmora" replaced by the display name, unless
// the name is empty or "Velmora" itself.
std::string BrandPage(std::string_view page, std::string_view display_name);

}  // namespace velmora::ui
