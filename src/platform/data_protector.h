// Seals small secrets so that only the same user on the same machine can open
// them again: a sealed file copied to another account or computer is useless.
//
// Threading: a DataProtector holds no mutable state; Protect and Unprotect may
// run on any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The sealed form of plain (never empty for non-empty input).
  virtual Result<std::string> Protect(std::string_view plain) const = 0;
  // The plain bytes, or an error when sealed was damaged or was sealed for
  // another user, machine or entropy.
  virtual Result<std::string> Unprotect(std::string_view sealed) const = 0;
};

struct DataProtectorOptions {
  // Fixed per kind of record: what is sealed with one value opens only with
  // the same value.
  std::string entropy;
  // Folder name under the user's configuration directory that holds the
  // per-user key (platforms whose system keeps the key ignore it).
  std::string app_name;

  // Test seams. Empty or unset means the real user and machine.
  std::string key_dir;                        // instead of <user config dir>/<app_name>
  std::vector<std::string> machine_id_paths;  // the first readable, non-empty one counts
  std::optional<uint32_t> uid;                // instead of the current user
};

std::unique_ptr<DataProtector> NewDataProtector(DataProtectorOptions options);

}  // namespace velmora::platform
