/*
 * Exercises extraction against an in-memory payload map and a fresh temporary directory per test.
 * ExtractTest builds gzip payloads with zlib, a Source whose lookup reads the map and whose writer
 * can fail for one path, and a sink that captures log lines. Cases cover a fresh extraction and
 * the stamp deciding whether to redo work. They also cover missing and damaged payloads, a write
 * failure with and without an older file, an unwritable stamp, and EnsureGeoIP's same-path,
 * size-compare and failure paths.
 */
#include "bundle/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace velmora::bundle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string GzipOf(std::string_view data) {
  z_stream zs{};
  // The window bits 16 + MAX_WBITS give gzip framing, so the output passes CheckGzipHeader and
  // Gunzip.
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus a margin lets a single Z_FINISH call finish. The string is then cut to
  // total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Collects each log line so tests can search the joined text. Clear empties it between runs of one
// test.
class LineSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

const std::string kCore = "#!/bin/sh\necho core\n";
const std::string kGeoIP = std::string(3000, 'g');

class ExtractTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Adding the random seed and the test name keeps runs and tests from sharing a directory.
    // Leftovers are removed before use.
    dir_ = fs::path(::testing::TempDir()) / ("bundle-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    payloads_[CorePayload()] = GzipOf(kCore);
    payloads_["payload/geoip.metadb.gz"] = GzipOf(kGeoIP);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The core names come from Table row 0 rather than being written out, so they follow whatever
  // ExecutableName returns.
  static std::string CorePayload() { return "payload/" + Table()[0].payload; }
  fs::path Core() const { return dir_ / Table()[0].target; }
  fs::path GeoIP() const { return dir_ / "geoip.metadb"; }

  Source MakeSource() {
    Source s;
    // The returned view points into payloads_ and stays valid only while that map entry is
    // unchanged.
    s.payloads = [this](std::string_view path) -> std::optional<std::string_view> {
      auto it = payloads_.find(std::string(path));
      if (it == payloads_.end()) return std::nullopt;
      return std::string_view(it->second);
    };
    // Only when fail_write_for_ is set does the writer fail, and only for that path; other paths
    // use the real atomic writer.
    if (fail_write_for_) {
      s.write = [this](const std::string& path, const atomicfile::Writer& w, unsigned mode) {
        if (fs::path(path) == *fail_write_for_) return Error::New("text file busy");
        return atomicfile::WriteFrom(path, w, mode);
      };
    }
    return s;
  }
  Error Run(std::string_view version = "1.2.3") {
    return ExtractFrom(dir_.string(), version, MakeSource(), log::Logger(sink_, log::Level::Debug));
  }
  std::string ExpectedStamp(std::string_view version = "1.2.3") {
    // The stamp is built from the compressed sizes, the same way ExtractFrom does.
    return Stamp(version, {payloads_[CorePayload()].size(), payloads_["payload/geoip.metadb.gz"].size()});
  }

  fs::path dir_;
  std::map<std::string, std::string> payloads_;
  std::optional<fs::path> fail_write_for_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
};

TEST_F(ExtractTest, FreshDirectoryGetsBothFilesWithModesAndStamp) {
  ASSERT_FALSE(Run());
  EXPECT_EQ(ReadFile(Core()), kCore);
  EXPECT_EQ(ReadFile(GeoIP()), kGeoIP);
  // Masking with perms::all compares only the permission bits set from Row::mode.
  EXPECT_EQ(fs::status(Core()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(GeoIP()).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(ReadFile(dir_ / ".bundle"), ExpectedStamp());
  // This pins the stamp format with the real row targets.
  EXPECT_EQ(ExpectedStamp(), fmt::format("v=1.2.3 {}={} geoip.metadb={}", Table()[0].target,
                                         payloads_[CorePayload()].size(), payloads_["payload/geoip.metadb.gz"].size()));
  EXPECT_THAT(sink_->All(), HasSubstr("正在释放随包资源"));
  EXPECT_THAT(sink_->All(), HasSubstr("已释放"));
}

// Each case damages an extracted directory; true when a new extraction must follow.
TEST_F(ExtractTest, StampDecidesWhetherToExtractAgain) {
  struct Case {
    std::string name;
    std::function<void(ExtractTest&)> damage;
    bool extracts;
  };
  // Each case says whether a second Run must extract. Padding around the stamp still matches
  // through TrimSpace, while a one-byte size change, another version, or a missing or empty target
  // forces work.
  const std::vector<Case> cases = {
      {"untouched", [](ExtractTest&) {}, false},
      {"stamp with trailing newline and spaces",
       [](ExtractTest& t) { WriteFile(t.dir_ / ".bundle", "  " + t.ExpectedStamp() + " \n"); }, false},
      {"core deleted", [](ExtractTest& t) { fs::remove(t.Core()); }, true},
      {"geoip truncated to zero", [](ExtractTest& t) { WriteFile(t.GeoIP(), ""); }, true},
      {"stamp of another version", [](ExtractTest& t) { WriteFile(t.dir_ / ".bundle", t.ExpectedStamp("1.2.2")); }, true},
      {"stamp differing in one size",
       [](ExtractTest& t) {
         WriteFile(t.dir_ / ".bundle",
                   Stamp("1.2.3", {t.payloads_[CorePayload()].size(), t.payloads_["payload/geoip.metadb.gz"].size() + 1}));
       },
       true},
      {"stamp missing", [](ExtractTest& t) { fs::remove(t.dir_ / ".bundle"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_FALSE(Run());
    // A marker in the extracted GeoIP file shows whether it was rewritten.
    if (fs::file_size(GeoIP()) > 0) WriteFile(GeoIP(), "marker");
    c.damage(*this);
    sink_->Clear();
    ASSERT_FALSE(Run());
    if (c.extracts) {
      EXPECT_EQ(ReadFile(Core()), kCore);
      EXPECT_EQ(ReadFile(GeoIP()), kGeoIP);
      EXPECT_THAT(sink_->All(), HasSubstr("正在释放随包资源"));
    } else {
      EXPECT_EQ(ReadFile(GeoIP()), "marker");
      // A skipped extraction logs nothing at all.
      EXPECT_EQ(sink_->All(), "");
    }
  }
}

TEST_F(ExtractTest, MissingPayloadFailsBeforeWritingAnything) {
  payloads_.erase("payload/geoip.metadb.gz");
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrNoPayload));
  EXPECT_EQ(err.Message(), "bundle: exe 内未嵌入随包资源: 缺少 geoip.metadb.gz（是否漏跑了 scripts/build？）");
  EXPECT_FALSE(fs::exists(Core()));
}

TEST_F(ExtractTest, BrokenPayloads) {
  std::string good = payloads_["payload/geoip.metadb.gz"];
  std::string corrupt = good;
  // Bytes from 12 up to size−8 are inverted, leaving the 10-byte header and 8-byte trailer intact.
  // The header check passes and inflation fails later.
  for (size_t i = 12; i < corrupt.size() - 8; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> old_file;
    std::string error;  // empty: success with the old file kept
  };
  // "Not gzip" fails in CheckGzipHeader before any write, so an old copy does not help. The
  // truncated case's old file is empty, which does not count as usable.
  const std::vector<Case> cases = {
      {"not gzip", "plain text, no gzip header", std::nullopt, "bundle: geoip.metadb.gz 解压失败: "},
      {"not gzip, old copy present", "plain text, no gzip header", "old", "bundle: geoip.metadb.gz 解压失败: "},
      {"corrupt stream", corrupt, std::nullopt, "bundle: 释放 geoip.metadb 失败: "},
      {"truncated stream", good.substr(0, good.size() / 2), std::string(), "bundle: 释放 geoip.metadb 失败: "},
      {"corrupt stream, old copy kept", corrupt, "old", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.old_file) WriteFile(GeoIP(), *c.old_file);
    payloads_["payload/geoip.metadb.gz"] = c.payload;
    sink_->Clear();
    Error err = Run();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(ReadFile(GeoIP()), *c.old_file);
      EXPECT_THAT(sink_->All(), HasSubstr("释放失败，沿用已有文件"));
      EXPECT_TRUE(fs::exists(dir_ / ".bundle"));
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.error));
      // On error the stamp is absent, so the next Run retries.
      EXPECT_FALSE(fs::exists(dir_ / ".bundle"));
      // The core, earlier in the table, stays extracted.
      EXPECT_EQ(ReadFile(Core()), kCore);
    }
  }
}

// The failing writer leaves the old core in place. ExtractRow only warns, GeoIP still extracts,
// and the stamp is written.
TEST_F(ExtractTest, LockedCoreKeepsOldCopyAndStillStamps) {
  WriteFile(Core(), "old core");
  fail_write_for_ = Core();
  ASSERT_FALSE(Run());
  EXPECT_EQ(ReadFile(Core()), "old core");
  EXPECT_EQ(ReadFile(GeoIP()), kGeoIP);
  EXPECT_THAT(sink_->All(), HasSubstr("释放失败，沿用已有文件"));
  EXPECT_THAT(sink_->All(), HasSubstr("text file busy"));
  EXPECT_EQ(ReadFile(dir_ / ".bundle"), ExpectedStamp());
}

TEST_F(ExtractTest, LockedCoreWithoutOldCopyFails) {
  fail_write_for_ = Core();
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(fmt::format("bundle: 释放 {} 失败: text file busy", Table()[0].target)));
}

TEST_F(ExtractTest, UnwritableStampOnlyWarnsAndExtractsEachTime) {
  // A non-empty directory at the stamp path makes atomicfile::Write fail. Both runs warn and
  // extract again.
  fs::create_directories(dir_ / ".bundle" / "occupied");
  for (int start = 0; start < 2; ++start) {
    sink_->Clear();
    ASSERT_FALSE(Run());
    EXPECT_THAT(sink_->All(), HasSubstr("写入释放印记失败，下次启动会重复释放"));
    EXPECT_THAT(sink_->All(), HasSubstr("正在释放随包资源"));
  }
}

class EnsureGeoIPTest : public ExtractTest {
 protected:
  Error Ensure(const fs::path& src, const fs::path& dst) {
    return EnsureGeoIP(src.string(), dst.string(), log::Logger(sink_, log::Level::Debug));
  }
};

// A missing file and an empty file both fail; only a non-empty file passes.
TEST_F(EnsureGeoIPTest, SamePathMustBeANonEmptyFile) {
  const fs::path p = dir_ / "geoip.metadb";
  Error err = Ensure(p, p);
  EXPECT_EQ(err.Message(), fmt::format("core: GeoIP 库不可用 ({})", p.string()));
  WriteFile(p, "");
  EXPECT_TRUE(Ensure(p, p));
  WriteFile(p, "data");
  EXPECT_FALSE(Ensure(p, p));
}

TEST_F(EnsureGeoIPTest, CopiesOnlyWhenSizesDiffer) {
  const fs::path src = dir_ / "src.metadb", dst = dir_ / "dst.metadb";
  WriteFile(src, "abcdef");

  ASSERT_FALSE(Ensure(src, dst));
  EXPECT_EQ(ReadFile(dst), "abcdef");
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_THAT(sink_->All(), HasSubstr("已安装随包 GeoIP 库"));
  EXPECT_THAT(sink_->All(), HasSubstr("size=6"));

  WriteFile(dst, "zzzzzz");  // same size, other content: counts as the same file
  sink_->Clear();
  ASSERT_FALSE(Ensure(src, dst));
  EXPECT_EQ(ReadFile(dst), "zzzzzz");
  EXPECT_EQ(sink_->All(), "");

  // A different size triggers a copy that replaces the content.
  WriteFile(dst, "short");
  ASSERT_FALSE(Ensure(src, dst));
  EXPECT_EQ(ReadFile(dst), "abcdef");
}

TEST_F(EnsureGeoIPTest, UnusableSourceOrTarget) {
  const fs::path src = dir_ / "src.metadb";
  // A missing source fails at the stat step, with the stat error in the message.
  Error err = Ensure(src, dir_ / "dst.metadb");
  EXPECT_THAT(err.Message(), ::testing::StartsWith(fmt::format("core: 随包的 GeoIP 库不可用 ({}): ", src.string())));

  WriteFile(src, "abc");
  // A non-empty directory at the target path makes the atomic write fail.
  fs::create_directories(dir_ / "dst.metadb" / "occupied");
  err = Ensure(src, dir_ / "dst.metadb");
  EXPECT_THAT(err.Message(), ::testing::StartsWith("core: 安装 GeoIP 库失败: "));
}

}  // namespace
}  // namespace velmora::bundle
