/*
 * Writes files by building the whole content in memory and writing it to a temporary file beside
 * the target. It then syncs, closes, sets the mode and renames that file over the target, so
 * readers see either the old file or the new one. Rename, read and remove go through Retry, which
 * repeats an operation while its error is transient, backing off up to 32 ms, until half a second
 * has passed.
 */
#include "shell/atomicfile.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "platform/files.h"

namespace velmora::atomicfile {

bool IsTransient(const Error& err) { return platform::IsTransientFileError(err); }

Error Retry(const std::function<Error()>& op) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    Error err = op();
    if (!err || !IsTransient(err)) return err;
    // The deadline is checked after each attempt, so the error returned is the last attempt's;
    // success or a non-transient error returns at once.
    if (Clock::now() >= deadline) return err;
    std::this_thread::sleep_for(delay);
    // The delays run 1, 2, 4, 8, 16, 32 ms and then stay at 32.
    if (delay < std::chrono::milliseconds(32)) delay *= 2;
  }
}

Error WriteFrom(const std::string& path, const Writer& writer, unsigned mode) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  if (Error e = platform::MakeDirs(dir, 0755)) return Errorf("创建目录 {}: {}", dir, e);

  auto tmp = platform::TempFile::Create(dir, target.filename().string() + ".tmp-");
  if (!tmp) return Errorf("创建临时文件: {}", tmp.error());
  // Every failure after the temporary file exists goes through discard, which removes it so no
  // .tmp- file is left behind.
  auto discard = [&](Error err) {
    tmp->Close();
    platform::RemoveFile(tmp->path());
    return err;
  };

  std::ostringstream content;
  if (Error e = writer(content)) return discard(Errorf("写入临时文件: {}", e));
  // Catches a stream failure that the writer did not report as an error.
  if (!content) return discard(Errorf("写入临时文件: {}", Error::New("stream failure")));
  if (Error e = tmp->Write(content.view())) return discard(Errorf("写入临时文件: {}", e));
  // The content is flushed to disk before the rename makes it visible under the target name.
  if (Error e = tmp->Sync()) return discard(Errorf("刷盘: {}", e));
  if (Error e = tmp->Close()) return discard(Errorf("关闭临时文件: {}", e));
  if (Error e = platform::Chmod(tmp->path(), mode)) return discard(Errorf("设置权限: {}", e));
  if (Error e = Retry([&] { return platform::Rename(tmp->path(), path); })) {
    return discard(Errorf("改名到 {}: {}", path, e));
  }
  return {};
}

Error Write(const std::string& path, std::string_view bytes, unsigned mode) {
  return WriteFrom(
      path,
      [bytes](std::ostream& out) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return Error();
      },
      mode);
}

Result<std::string> Read(const std::string& path) {
  Result<std::string> out;
  Error err = Retry([&] {
    out = platform::ReadWholeFile(path);
    return out ? Error() : out.error();
  });
  if (err) return Fail(err);
  return out;
}

Error Remove(const std::string& path) {
  Error err = Retry([&] { return platform::RemoveFile(path); });
  // A missing file counts as removed.
  if (err && IsNotExist(err)) return {};
  return err;
}

std::string_view StripBOM(std::string_view bytes) { return json::StripBOM(bytes); }

}  // namespace velmora::atomicfile
