/*
 * Checks a downloaded archive against its feed entry in a fixed order: it must open as a regular
 * file without following a final symlink, have exactly release.size bytes, hash to release.sha256,
 * and carry a valid Ed25519 signature under the configured key. The file is mapped read-only once,
 * and the digest and the signature both run over that mapping. The first check that fails returns
 * its user-facing Error, and the Fd and Mapping guards release the descriptor and the mapping on
 * every return.
 */
#include "core/updater/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace pindral::updater {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Mapping {
  // MAP_FAILED, not null, marks nothing mapped, so the destructor skips munmap when mmap failed or
  // never ran.
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

std::string hex(const unsigned char* data, unsigned size) {
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < size; ++i) {
    // The three-byte buffer holds two lowercase hex digits and the terminator, so a SHA-256
    // becomes 64 lowercase characters and an uppercase release.sha256 never matches.
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Counts the trailing '=' characters; for "QUI=" pad is 1, the buffer holds 3 bytes, and the
  // result is cut to 2.
  std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  if (pad > 2) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Status verifyArchive(const std::string& path, const Release& release, const std::string& publicKey) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return Error("the downloaded update could not be read");
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error("the downloaded update could not be read");
  }
  if (static_cast<std::uint64_t>(st.st_size) != release.size) {
    return Error("the downloaded update has the wrong size");
  }
  Mapping map;
  // The size already equals release.size, so the mapping covers the whole archive; a zero-length
  // file fails mmap and is reported as unreadable.
  map.size = static_cast<std::size_t>(st.st_size);
  map.data = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (map.data == MAP_FAILED) return Error("the downloaded update could not be read");
  const auto* bytes = static_cast<const unsigned char*>(map.data);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestSize = 0;
  if (EVP_Digest(bytes, map.size, digest, &digestSize, EVP_sha256(), nullptr) != 1) {
    return Error("the downloaded update could not be read");
  }
  if (hex(digest, digestSize) != release.sha256) {
    return Error("the downloaded update does not match its checksum");
  }

  std::optional<std::string> key = decodeBase64(publicKey);
  if (!key || key->size() != 32) return Error("the update key is not configured");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  if (!pkey) return Error("the update key is not configured");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest type stays null and the whole mapping is
  // verified in one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Error("the update's signature could not be checked");
  }
  int verified = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(release.signature.data()),
      release.signature.size(), bytes, map.size);
  // Any result other than 1, whether a bad signature or an internal error, is reported as
  // unsigned.
  if (verified != 1) return Error("the update is not signed by Pindral");
  return okStatus();
}

}  // namespace pindral::updater
