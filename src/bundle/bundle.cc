/*
 * Unpacks the gzip payloads listed by Table into a directory and records a stamp of the version
 * and the compressed sizes. The work is skipped when the stamp matches and every target is
 * non-empty. Payload lookup and file writing go through Source. ExtractRow checks the gzip header,
 * streams Gunzip into the writer, and falls back to a non-empty existing file when writing fails.
 * EnsureGeoIP separately copies a GeoIP file when sizes differ.
 */
#include "bundle/bundle.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "platform/known_dirs.h"

namespace velmora::bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStampFile = ".bundle";

std::string PayloadPath(const Row& row) { return "payload/" + row.payload; }

// The error wraps kErrNoPayload, so callers can match it with Is.
Error MissingPayload(const Row& row) { return Errorf("{}: 缺少 {}（是否漏跑了 scripts/build？）", kErrNoPayload, row.payload); }

// The size of a regular file, or 0 when it is missing or unreadable.
uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Go's gzip reader rejects a stream whose fixed header is wrong before any
// data is read; zlib only notices on the first inflate, so look first.
Error CheckGzipHeader(std::string_view gz) {
  // A gzip header is 10 fixed bytes, starting with the magic 1f 8b and the method byte, where 8 is
  // deflate. Shorter input reports unexpected EOF.
  if (gz.size() < 10) return Error::New("unexpected EOF");
  if (static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b) {
    return Error::New("gzip: invalid header");
  }
  if (gz[2] != 8) return Error::New("gzip: unsupported compression method");
  return {};
}

Error ExtractRow(const std::string& dir, const Row& row, const Source& source, const log::Logger& log) {
  auto gz = source.payloads(PayloadPath(row));
  if (!gz) return MissingPayload(row);
  if (Error e = CheckGzipHeader(*gz)) return Errorf("bundle: {} 解压失败: {}", row.payload, e);

  const std::string target = (fs::path(dir) / row.target).string();
  Error err = source.write(target, [&](std::ostream& out) { return Gunzip(*gz, out); }, row.mode);
  if (err) {
    // A non-empty file already at target counts as usable: the failure is only logged, and
    // ExtractFrom goes on and still writes the stamp. An absent or empty target makes the failure
    // an error.
    if (SizeOf(target) > 0) {
      log.Warn("释放失败，沿用已有文件", {{"file", row.target}, {"err", err}});
      return {};
    }
    return Errorf("bundle: 释放 {} 失败: {}", row.target, err);
  }
  log.Info("已释放", {{"file", row.target}});
  return {};
}

}  // namespace

// The vector is built once, on first call. Its order fixes the extraction order and the position
// of each size in the stamp.
const std::vector<Row>& Table() {
  static const std::vector<Row> table = {
      {platform::ExecutableName("mihomo") + ".gz", platform::ExecutableName("mihomo"), 0755},
      {"geoip.metadb.gz", "geoip.metadb", 0644},
  };
  return table;
}

// Example: version "1.2.3" and sizes {100, 200} give "v=1.2.3 <row 0 target>=100
// geoip.metadb=200". Entries beyond the shorter of table and sizes are dropped.
std::string Stamp(std::string_view version, const std::vector<size_t>& sizes) {
  std::string stamp = fmt::format("v={}", version);
  const auto& table = Table();
  for (size_t i = 0; i < table.size() && i < sizes.size(); ++i) {
    stamp += fmt::format(" {}={}", table[i].target, sizes[i]);
  }
  return stamp;
}

Error Gunzip(std::string_view gz, std::ostream& out) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  Error err;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Each chunk inflate produced is written, even on the step that then fails, so out may hold
    // partial data.
    out.write(buf, static_cast<std::streamsize>(sizeof buf - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    // When no input is left yet inflate cannot progress, the stream stopped before its end:
    // truncated data.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = Error::New("unexpected EOF");
      break;
    }
    if (rc != Z_OK) {
      err = Error::New(fmt::format("gzip: {}", zs.msg ? zs.msg : "invalid data"));
      break;
    }
  }
  inflateEnd(&zs);
  // A failed output stream is reported only when inflation itself succeeded.
  if (!err && !out) err = Error::New("write failed");
  return err;
}

Error ExtractFrom(const std::string& dir, std::string_view version, const Source& source, const log::Logger& log) {
  // All payloads are looked up before anything is written, so a missing one fails with the
  // directory untouched.
  std::vector<size_t> sizes;
  for (const Row& row : Table()) {
    auto gz = source.payloads(PayloadPath(row));
    if (!gz) return MissingPayload(row);
    sizes.push_back(gz->size());
  }
  const std::string expected = Stamp(version, sizes);
  const std::string stamp_path = (fs::path(dir) / kStampFile).string();

  // TrimSpace lets spaces or a newline around the stamp still match. A matching stamp alone is not
  // enough: every target must also be non-empty.
  if (auto current = atomicfile::Read(stamp_path); current && text::TrimSpace(*current) == expected) {
    bool complete = true;
    for (const Row& row : Table()) complete = complete && SizeOf((fs::path(dir) / row.target).string()) > 0;
    if (complete) return {};
  }

  log.Info("正在释放随包资源", {{"dir", dir}});
  for (const Row& row : Table()) {
    if (Error e = ExtractRow(dir, row, source, log)) return e;
  }
  // The stamp is written only after every row succeeded or kept an old copy. If writing it fails,
  // the next call extracts again.
  if (Error e = atomicfile::Write(stamp_path, expected, 0644)) {
    log.Warn("写入释放印记失败，下次启动会重复释放", {{"err", e}});
  }
  return {};
}

Error EnsureGeoIP(const std::string& source, const std::string& target, const log::Logger& log) {
  // With the same path there is nothing to copy; the file only has to be non-empty.
  if (source == target) {
    if (SizeOf(target) == 0) return Errorf("core: GeoIP 库不可用 ({})", target);
    return {};
  }
  std::error_code ec;
  auto status = fs::status(source, ec);
  // A directory or other non-regular source becomes an error code, so it reports like a failed
  // stat.
  if (!ec && !fs::is_regular_file(status)) ec = std::make_error_code(std::errc::invalid_argument);
  uintmax_t size = ec ? 0 : fs::file_size(source, ec);
  if (ec) return Errorf("core: 随包的 GeoIP 库不可用 ({}): {}", source, SystemErrorOf(ec.value(), "stat " + source));

  std::error_code target_ec;
  auto target_size = fs::file_size(target, target_ec);
  // Equal sizes skip the copy without comparing contents.
  if (!target_ec && target_size == size) return {};

  std::ifstream in(source, std::ios::binary);
  if (!in) return Errorf("core: 打开随包 GeoIP 库失败: {}", SystemErrorOf(errno, "open " + source));
  Error err = atomicfile::WriteFrom(
      target,
      [&](std::ostream& out) {
        // Streaming an empty rdbuf inserts no characters, which sets failbit on out, so a
        // zero-byte source writes nothing.
        if (size > 0) out << in.rdbuf();
        return in.bad() ? Error::New("read " + source + " failed") : Error();
      },
      0644);
  if (err) return Errorf("core: 安装 GeoIP 库失败: {}", err);
  log.Info("已安装随包 GeoIP 库", {{"target", target}, {"size", static_cast<uint64_t>(size)}});
  return {};
}

}  // namespace velmora::bundle
