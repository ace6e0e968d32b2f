/*
 * Runs ExtractFrom with EmbeddedPayload as the lookup and Source's default atomic writer.
 */
#include "bundle/bundle.h"
#include "bundle/payload.h"

namespace velmora::bundle {

Error Extract(const std::string& dir, std::string_view version, const log::Logger& logger) {
  return ExtractFrom(dir, version, Source{.payloads = EmbeddedPayload}, logger);
}

}  // namespace velmora::bundle
