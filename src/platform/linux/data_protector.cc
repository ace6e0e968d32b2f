// Linux has no per-user data protection service, so the key is built from
// three things that a copied file does not take along: a random key file that
// only this user can read, the machine's identity and the user's id. The
// caller's entropy is mixed in as well, so that one kind of record cannot be
// opened as another.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/text.h"
#include "platform/data_protector.h"
#include "platform/files.h"
#include "platform/known_dirs.h"

namespace velmora::platform {

namespace {

// A sealed blob is one format byte, a 12-byte nonce, the ciphertext and a 16-byte tag. For
// example, 5 plain bytes seal to 1 + 12 + 5 + 16 = 34 bytes.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// First byte of every sealed blob, so that a later format can be told apart.
constexpr unsigned char kFormat = 0x01;
constexpr char kKeyFileName[] = "data-protection.key";
constexpr char kInfoLabel[] = "velmora data protector v1";

const std::vector<std::string>& DefaultMachineIDPaths() {
  static const std::vector<std::string> paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return paths;
}

// Each context may hold nullptr when allocation fails; every user checks p before using it.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

struct KdfCtx {
  EVP_PKEY_CTX* p = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ~KdfCtx() { EVP_PKEY_CTX_free(p); }
};

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Fails rather than returning weak bytes when the generator cannot supply them.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) return Fail(Error::New("随机数发生器不可用"));
  return out;
}

class LinuxDataProtector final : public DataProtector {
 public:
  // Without test paths, the machine identity is read from the usual system files, in order.
  explicit LinuxDataProtector(DataProtectorOptions o) : opts_(std::move(o)) {
    if (opts_.machine_id_paths.empty()) opts_.machine_id_paths = DefaultMachineIDPaths();
  }

  // Derives a fresh key and draws a new random nonce on every call, so sealing the same plain text
  // twice gives different blobs.
  Result<std::string> Protect(std::string_view plain) const override {
    auto key = DeriveKey(/*create=*/true);
    if (!key) return Fail(key.error());
    auto nonce = RandomBytes(kNonceSize);
    if (!nonce) return Fail(nonce.error());

    std::string out;
    out.reserve(1 + kNonceSize + plain.size() + kTagSize);
    out.push_back(static_cast<char>(kFormat));
    out += *nonce;
    const size_t body = out.size();
    out.resize(body + plain.size() + kTagSize);

    CipherCtx c;
    int len = 0;
    unsigned char* dst = Bytes(out) + body;
    // The format byte is passed as authenticated data (null output, length 1). Changing it
    // therefore fails the tag check even though it is not encrypted.
    if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.p, nullptr, nullptr, Bytes(*key), Bytes(*nonce)) != 1 ||
        EVP_EncryptUpdate(c.p, nullptr, &len, Bytes(out), 1) != 1 ||
        EVP_EncryptUpdate(c.p, dst, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.p, dst + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plain.size()) != 1) {
      return Fail(Error::New("AES-GCM 加密失败"));
    }
    return out;
  }

  Result<std::string> Unprotect(std::string_view sealed) const override {
    // Anything shorter than 29 bytes cannot hold the format byte, nonce and tag, so it is rejected
    // before any key work.
    if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(sealed[0]) != kFormat) {
      return Fail(Error::New("密文格式不对"));
    }
    // Never creates a key: a blob cannot be opened with a key made after it was sealed.
    auto key = DeriveKey(/*create=*/false);
    if (!key) return Fail(key.error());
    std::string_view nonce = sealed.substr(1, kNonceSize);
    std::string_view body = sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));

    std::string out(body.size(), '\0');
    CipherCtx c;
    int len = 0;
    // Decryption must replay the same one-byte authenticated data as Protect. The tag is set
    // before Final, which fails on any mismatch of key, nonce, header or body.
    if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.p, nullptr, nullptr, Bytes(*key), Bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(c.p, nullptr, &len, Bytes(sealed), 1) != 1 ||
        EVP_DecryptUpdate(c.p, Bytes(out), &len, Bytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(c.p, Bytes(out) + len, &len) != 1) {
      return Fail(Error::New("密文已损坏，或属于别的用户或别的电脑"));
    }
    return out;
  }

 private:
  // key_dir overrides the location. Otherwise the key goes in a folder named after app_name inside
  // the user configuration directory.
  Result<std::string> KeyPath() const {
    std::string dir = opts_.key_dir;
    if (dir.empty()) {
      auto config = UserConfigDir();
      if (!config) return Fail(Errorf("定位用户配置目录: {}", config.error()));
      dir = (std::filesystem::path(*config) / opts_.app_name).string();
    }
    return (std::filesystem::path(dir) / kKeyFileName).string();
  }

  // Unreadable files and files that hold only whitespace are skipped; the first non-empty, trimmed
  // content is used.
  Result<std::string> MachineID() const {
    for (const std::string& path : opts_.machine_id_paths) {
      auto content = ReadWholeFile(path);
      if (!content) continue;
      std::string_view id = text::TrimSpace(*content);
      if (!id.empty()) return std::string(id);
    }
    return Fail(Error::New(fmt::format("读不到本机标识 ({})", text::Join(opts_.machine_id_paths, ", "))));
  }

  // The user's secret; with create, a missing or damaged one is replaced by a
  // fresh one (whatever it sealed could not be opened any more anyway).
  Result<std::string> LoadKey(bool create) const {
    auto path = KeyPath();
    if (!path) return Fail(path.error());
    auto key = ReadWholeFile(*path);
    // Only a file of exactly 32 bytes counts as a key.
    if (key && key->size() == kKeySize) return *key;
    if (!create) {
      if (!key) return Fail(Errorf("读取密钥文件: {}", key.error()));
      return Fail(Error::New(fmt::format("密钥文件 {} 已损坏", *path)));
    }
    // A missing file is created without replacing anything, while a file of the wrong size is
    // overwritten.
    return WriteNewKey(*path, /*replace=*/key.has_value());
  }

  // Writes the key to a private temporary file, flushes it to disk, then either renames it over
  // the old key or hard-links it into place. Either way, no reader ever sees a partly written key.
  static Result<std::string> WriteNewKey(const std::string& path, bool replace) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (Error e = MakeDirs(dir, 0700)) return Fail(Errorf("创建密钥目录: {}", e));
    auto secret = RandomBytes(kKeySize);
    if (!secret) return Fail(secret.error());
    auto tmp = TempFile::Create(dir, std::string(kKeyFileName) + ".tmp-");
    if (!tmp) return Fail(Errorf("创建密钥文件: {}", tmp.error()));
    const std::string tmp_path = tmp->path();
    // Closes and removes the temporary file and passes err on, so a failed write leaves no stray
    // key material.
    auto discard = [&](Error err) {
      tmp->Close();
      RemoveFile(tmp_path);
      return Fail(err);
    };
    if (Error e = tmp->Write(*secret)) return discard(Errorf("写入密钥文件: {}", e));
    if (Error e = tmp->Sync()) return discard(Errorf("写入密钥文件: {}", e));
    if (Error e = tmp->Close()) return discard(Errorf("写入密钥文件: {}", e));
    if (Error e = Chmod(tmp_path, 0600)) return discard(Errorf("写入密钥文件: {}", e));
    if (replace) {
      if (Error e = Rename(tmp_path, path)) return discard(Errorf("写入密钥文件: {}", e));
      return *secret;
    }
    // link() never replaces: when another process created the key first,
    // both must end up using that one.
    if (::link(tmp_path.c_str(), path.c_str()) != 0) {
      int code = errno;
      RemoveFile(tmp_path);
      if (code != EEXIST) return Fail(Errorf("写入密钥文件: {}", SystemErrorOf(code, "link " + path)));
      auto theirs = ReadWholeFile(path);
      if (!theirs) return Fail(Errorf("读取密钥文件: {}", theirs.error()));
      if (theirs->size() != kKeySize) return Fail(Error::New(fmt::format("密钥文件 {} 已损坏", path)));
      return *theirs;
    }
    // The key is now reachable under its final name through the hard link, so only the temporary
    // name is removed.
    RemoveFile(tmp_path);
    return *secret;
  }

  // The machine identity is read first, so a machine without one fails before any key file is
  // created.
  Result<std::string> DeriveKey(bool create) const {
    auto machine = MachineID();
    if (!machine) return Fail(machine.error());
    auto secret = LoadKey(create);
    if (!secret) return Fail(secret.error());

    // uid from the options replaces the real user id, for tests.
    const uint32_t uid = opts_.uid.value_or(static_cast<uint32_t>(::getuid()));
    // Length-prefixed parts, so that no two different inputs give the same info.
    std::string info;
    // Each part is preceded by its length as 4 big-endian bytes. For example, entropy "ab" adds 00
    // 00 00 02 'a' 'b'.
    for (std::string_view part : {std::string_view(kInfoLabel), std::string_view(opts_.entropy)}) {
      const uint32_t n = static_cast<uint32_t>(part.size());
      for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<char>((n >> shift) & 0xff));
      info += part;
    }
    // The user id follows as 4 big-endian bytes; uid 1000 adds 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<char>((uid >> shift) & 0xff));

    std::string key(kKeySize, '\0');
    size_t key_len = key.size();
    KdfCtx k;
    // HKDF-SHA256 with the key file's bytes as input key, the machine identity as salt and the
    // built info string. It fails unless exactly 32 bytes come out.
    if (!k.p || EVP_PKEY_derive_init(k.p) <= 0 || EVP_PKEY_CTX_set_hkdf_md(k.p, EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(k.p, Bytes(*machine), static_cast<int>(machine->size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(k.p, Bytes(*secret), static_cast<int>(secret->size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(k.p, Bytes(info), static_cast<int>(info.size())) <= 0 ||
        EVP_PKEY_derive(k.p, Bytes(key), &key_len) <= 0 || key_len != kKeySize) {
      return Fail(Error::New("密钥派生失败"));
    }
    return key;
  }

  DataProtectorOptions opts_;
};

}  // namespace

std::unique_ptr<DataProtector> NewDataProtector(DataProtectorOptions options) {
  return std::make_unique<LinuxDataProtector>(std::move(options));
}

}  // namespace velmora::platform
