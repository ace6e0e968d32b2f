// The only way the client writes, reads and deletes its own files. A file is
// either the complete old version or the complete new one; short holds that
// other programs (scanners, indexers, backup tools) take on files are ridden
// out by retrying for up to half a second.
//
// Messages carry no module prefix; callers add theirs when they wrap.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::atomicfile {

// Writes the whole new content into the stream; a returned error aborts.
using Writer = std::function<Error(std::ostream&)>;

Error WriteFrom(const std::string& path, const Writer& writer, unsigned mode);
Error Write(const std::string& path, std::string_view bytes, unsigned mode);
// The whole file. A missing file is reported at once (IsNotExist), without retries.
Result<std::string> Read(const std::string& path);
// Deletes the file; one that does not exist counts as removed.
Error Remove(const std::string& path);
std::string_view StripBOM(std::string_view bytes);

// Exposed for tests: runs op until it succeeds, fails for good, or half a
// second has passed (sleeps 1, 2, 4, …, 32, 32, … ms).
Error Retry(const std::function<Error()>& op);
bool IsTransient(const Error& err);

}  // namespace velmora::atomicfile
