/*
 * Checks that the build embedded its input files gzip-compressed and that Extract unpacks them
 * into a home directory. The first test gunzips each embedded entry and compares it byte for byte
 * with the input file named by a build macro. The second extracts into a scratch directory and
 * checks the core file, its owner-exec bit and the marker file.
 */
#include "bundle/payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle/bundle.h"

namespace velmora::bundle {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The build embedded exactly the files it was given, compressed.
TEST(EmbeddedPayloadTest, HoldsTheBuildInputs) {
  const std::pair<std::string, std::string> expected[] = {
      {"payload/" + Table()[0].payload, VELMORA_PAYLOAD_CORE_INPUT},
      {"payload/geoip.metadb.gz", VELMORA_PAYLOAD_GEOIP_INPUT},
  };
  for (const auto& [path, input] : expected) {
    SCOPED_TRACE(path);
    auto gz = EmbeddedPayload(path);
    ASSERT_TRUE(gz.has_value());
    std::ostringstream out;
    ASSERT_FALSE(Gunzip(*gz, out));
    EXPECT_EQ(out.str(), ReadFile(input));
  }
  EXPECT_FALSE(EmbeddedPayload("payload/other.gz").has_value());
  EXPECT_FALSE(EmbeddedPayload("mihomo.gz").has_value());
}

TEST(EmbeddedPayloadTest, ExtractWritesARunnableCore) {
  fs::path dir = fs::path(::testing::TempDir()) / "bundle-embedded";
  fs::remove_all(dir);
  ASSERT_FALSE(Extract(dir.string(), "9.9.9"));
  fs::path core = dir / Table()[0].target;
  EXPECT_EQ(ReadFile(core), ReadFile(VELMORA_PAYLOAD_CORE_INPUT));
  EXPECT_NE(fs::status(core).permissions() & fs::perms::owner_exec, fs::perms::none);
  // rfind with start position 0 only matches at the beginning, so this checks that the marker
  // begins with "v=9.9.9 ".
  EXPECT_EQ(ReadFile(dir / ".bundle").rfind("v=9.9.9 ", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::bundle
