// The proxy core and its GeoIP database travel inside the executable as gzip
// streams. Extraction writes them into the core's home directory once per
// build: a stamp file names what was extracted, so a start with nothing new
// costs one small read.
//
// Threading: free functions without shared state; callers do not run two
// extractions into the same directory at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "shell/atomicfile.h"

namespace velmora::bundle {

inline const Error kErrNoPayload = Error::New("bundle: exe 内未嵌入随包资源");

struct Row {
  std::string payload;  // name inside the executable, under "payload/"
  std::string target;   // file name in the core home directory
  unsigned mode;
};

// The payload rows, in the order they are extracted and named in the stamp.
const std::vector<Row>& Table();

// The compressed bytes of "payload/<name>", or nullopt.
using PayloadLookup = std::function<std::optional<std::string_view>(std::string_view path)>;
using FileWriter = std::function<Error(const std::string& path, const atomicfile::Writer&, unsigned mode)>;

struct Source {
  PayloadLookup payloads;
  FileWriter write = atomicfile::WriteFrom;
};

// Makes dir hold the decompressed payloads of this build.
Error ExtractFrom(const std::string& dir, std::string_view version, const Source& source,
                  const log::Logger& logger = {});

// The stamp text for the given payload sizes (one per Table row).
std::string Stamp(std::string_view version, const std::vector<size_t>& sizes);

// Makes target a usable GeoIP file, copying source there when they differ.
// Files of equal size count as the same file.
Error EnsureGeoIP(const std::string& source, const std::string& target, const log::Logger& logger = {});

// Writes the decompressed gzip stream to out; errors name the fault.
Error Gunzip(std::string_view gz, std::ostream& out);

}  // namespace velmora::bundle
