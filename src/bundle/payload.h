// The payload embedded in this executable by the build.
//
// Threading: read-only data; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace velmora::bundle {

// The compressed bytes of an embedded file such as "payload/geoip.metadb.gz".
std::optional<std::string_view> EmbeddedPayload(std::string_view path);

// Extracts this executable's payload into dir (the core home directory).
Error Extract(const std::string& dir, std::string_view version, const log::Logger& logger = {});

}  // namespace velmora::bundle
