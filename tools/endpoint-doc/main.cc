// endpoint-doc: seals and opens endpoint documents for whoever runs the
// service. It uses the client's own document code, so what it seals the
// client opens, and what it refuses to open the client refuses too.
//
//   endpoint-doc seal (--key KEY | --key-file FILE) [--fingerprint HEX] [--issued-at N] < payload.json
//   endpoint-doc open (--key KEY | --key-file FILE) [--fingerprint HEX] < document.json
//
// Standard output gets the result and nothing else; on failure it stays
// empty, a message goes to standard error and the exit status is non-zero.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/document.h"

namespace {

using namespace velmora;
using namespace velmora::endpoint;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage:\n"
    "  endpoint-doc seal (--key KEY | --key-file FILE) [--fingerprint HEX] [--issued-at N] < payload.json\n"
    "  endpoint-doc open (--key KEY | --key-file FILE) [--fingerprint HEX] < document.json\n"
    "--key-file keeps the key out of the process list; one trailing line end in the file is ignored.\n";

struct Args {
  std::string command;
  std::optional<std::string> key;
  std::optional<std::string> key_file;
  std::string fingerprint;
  std::optional<std::string> issued_at;
};

int Usage(std::string_view problem) {
  std::cerr << "endpoint-doc: " << problem << "\n" << kUsage;
  return kExitUsage;
}

int Failed(std::string_view message) {
  std::cerr << "endpoint-doc: " << message << "\n";
  return kExitFailed;
}

std::optional<std::string> ParseArgs(int argc, char** argv, Args& args) {
  if (argc < 2) return "缺少命令 seal 或 open";
  args.command = argv[1];
  if (args.command != "seal" && args.command != "open") return "未知命令 " + args.command;
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::string(flag) + " 缺少取值";
    std::string value = argv[++i];
    if (flag == "--key") {
      args.key = value;
    } else if (flag == "--key-file") {
      args.key_file = value;
    } else if (flag == "--fingerprint") {
      args.fingerprint = value;
    } else if (flag == "--issued-at" && args.command == "seal") {
      args.issued_at = value;
    } else {
      return "未知参数 " + std::string(flag);
    }
  }
  if (args.key.has_value() == args.key_file.has_value()) return "需要 --key 或 --key-file 之一";
  return std::nullopt;
}

velmora::Result<std::string> KeyText(const Args& args) {
  if (args.key) return *args.key;
  std::ifstream in(*args.key_file, std::ios::binary);
  if (!in) return Fail(Error::New("无法读取密钥文件 " + *args.key_file));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.ends_with("\n")) text.pop_back();
  if (text.ends_with("\r")) text.pop_back();
  return text;
}

std::string ReadStdin() {
  std::ostringstream all;
  all << std::cin.rdbuf();
  return all.str();
}

int Seal(const Key& key, const Args& args) {
  int64_t issued_at = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (args.issued_at) {
    const std::string& t = *args.issued_at;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), issued_at);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return Usage("--issued-at 需要一个整数: " + t);
  }
  auto doc = endpoint::Seal(ReadStdin(), issued_at, key);
  if (!doc) return Failed(doc.error().Message());
  std::cout << *doc << "\n";
  return 0;
}

int Open(const Key& key) {
  auto doc = OpenDocument(ReadStdin(), key);
  if (!doc) {
    const DocumentError& e = doc.error();
    std::string message(e.Message());
    if (e.kind == DocumentError::Kind::Version) message += ": v=" + (e.got.is_null() ? "null" : json::Dump(e.got));
    if (e.cause) message += ": " + e.cause.Message();
    return Failed(message);
  }
  if (!ToDomain(doc->payload, doc->issued_at)) return Failed("下发文件里没有面板域名");
  std::cout << doc->plaintext << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (auto problem = ParseArgs(argc, argv, args)) return Usage(*problem);
  auto fingerprint = ParseFingerprint(args.fingerprint);
  // The client would quietly drop a broken fingerprint; the operator should hear of it.
  if (!fingerprint) return Usage(fingerprint.error().Message());
  auto key_text = KeyText(args);
  if (!key_text) return Failed(key_text.error().Message());
  if (key_text->empty()) return Usage("密钥为空");
  Key key = DeriveKey(*key_text, *fingerprint);
  return args.command == "seal" ? Seal(key, args) : Open(key);
}
