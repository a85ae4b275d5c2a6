// What the updater tests share: a throw-away Ed25519 key pair, release archives built on the
// spot, an installation laid out in a temporary folder, a loopback server for the feed and the
// archives, and fake update windows.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "core/keychain/http_server.h"
#include "core/updater/updater.h"
#include "tests/export/export_test_support.h"

namespace pindral::updater::testing {

using Json = nlohmann::json;
using testing_export::listDir;
using testing_export::readFile;
using testing_export::TempDir;
using testing_export::writeFile;

// Each KeyPair generates a fresh Ed25519 key when constructed, so every test signs with a key
// nothing else knows. publicKey() gives the raw 32-byte public key in base64, the form
// UpdaterConfig::publicKey takes. sign() gives the raw 64-byte signature, which feedEntry
// base64-encodes.
class KeyPair {
 public:
  // The key is made through an EVP_PKEY context that is freed right away; key_ alone owns the
  // result and the destructor frees it.
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key_); }
  std::string publicKey() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    // n goes in as the buffer size and comes back as the number of bytes written, which is 32 for
    // Ed25519.
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return base64Encode(raw, n);
  }
  std::string sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 in OpenSSL signs in one shot: the digest is passed as null because the scheme hashes
    // the message itself, and EVP_DigestSign then takes the whole message at once.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Returns the SHA-256 of the bytes as 64 lowercase hex characters, two per digest byte. For
// example, a byte 0x0a becomes "0a". buf holds those two digits plus snprintf's terminator.
inline std::string sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// One archive member for makeArchive. For 'f' entries, data is the contents; for 'l' and 'h'
// entries, it is the link target. Folders and devices ignore data. mode sets the permission bits
// written to the archive.
struct Entry {
  std::string path;
  char type = 'f';  // f file, d folder, l symbolic link, h hard link, c character device
  std::string data;  // contents, or the link's target
  unsigned mode = 0644;
};

// A gzip-compressed tar of the entries, as bytes.
inline std::string makeArchive(const std::vector<Entry>& entries, const std::string& scratch) {
  // libarchive writes to a real file under scratch, which is then read back and deleted. Each call
  // reuses the same name, so calls must not overlap on one scratch folder.
  std::string file = scratch + "/built.tar.gz";
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case 'h':
        // A hard link is written as a regular-file entry that carries a hardlink target and no
        // size, so it has no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        // A character device needs device numbers; this entry only has to be a device node, which
        // the extraction rules must refuse.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Only regular files get a size, and it must equal the bytes written below or the archive
        // is truncated.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    // Data follows the header only for 'f' entries that have contents; empty files, links, folders
    // and devices write just a header.
    if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  std::string bytes = readFile(file);
  std::remove(file.c_str());
  return bytes;
}

// A release tree as the release archive holds it.
inline std::vector<Entry> releaseTree(const std::string& version) {
  // Everything lies under one top folder, for example "pindral-0.2.0". The script echoes its
  // version so a test can read which tree "current" points at. The last entry is a relative
  // symlink that stays inside its own folder.
  std::string top = "pindral-" + version;
  return {{top, 'd'},
          {top + "/bin", 'd'},
          {top + "/bin/pindral", 'f', "#!/bin/sh\necho " + version + "\n", 0755},
          {top + "/share/applications", 'd'},
          {top + "/share/applications/app.pindral.Pindral.desktop", 'f', "[Desktop Entry]\n"},
          {top + "/share/icons/hicolor/48x48/apps", 'd'},
          {top + "/share/icons/hicolor/48x48/apps/app.pindral.Pindral.png", 'f', "png"},
          {top + "/share/icons/hicolor/48x48/apps/pindral.png", 'l', "app.pindral.Pindral.png"}};
}

// An updatable installation of version 0.1.0 laid out under `root`.
inline std::string layOutInstallation(const std::string& root) {
  // Builds root/pindral-0.1.0/bin/pindral containing "old" and a relative link root/current
  // pointing to "pindral-0.1.0". The returned path goes through the versioned folder, not through
  // "current".
  std::filesystem::create_directories(root + "/pindral-0.1.0/bin");
  writeFile(root + "/pindral-0.1.0/bin/pindral", "old");
  ::symlink("pindral-0.1.0", (root + "/current").c_str());
  return root + "/pindral-0.1.0/bin/pindral";
}

// Serves files from memory on a free loopback port.
class FeedServer {
 public:
  FeedServer() {
    // Port 0 lets the system choose a free port; url() reads the chosen port back from the server.
    server_ = HttpServer::listen("127.0.0.1", 0, ServerLimits{}).value();
    server_->serve([this](const Request& req) {
      // Requests are handled on the server's own threads while the test thread calls put(), so
      // both take mu_.
      std::lock_guard<std::mutex> lock(mu_);
      Response r;
      auto it = files_.find(req.path);
      // Unknown paths answer 404 with body "not found". A path put with an empty body still
      // answers 200 with nothing in it.
      if (it == files_.end()) {
        r.status = 404;
        r.body = "not found";
      } else {
        r.status = 200;
        r.body = it->second;
      }
      return r;
    });
  }
  ~FeedServer() { server_->close(); }
  void put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::shared_ptr<HttpServer> server_;
};

// A feed entry for an archive, signed with `key`.
inline Json feedEntry(const std::string& version, const std::string& url, const std::string& archive,
                      const KeyPair& key, const std::string& notes = "Faster sync.") {
  // size and sha256 describe the archive bytes, and the signature covers those same raw bytes.
  // Tests then edit single fields so that exactly one of these checks fails.
  return Json{{"version", version},
              {"url", url},
              {"size", archive.size()},
              {"sha256", sha256Hex(archive)},
              {"signature", base64Encode(key.sign(archive))},
              {"notes", notes}};
}

// Records what the update window shows and keeps the buttons of the last state.
struct FakeWindows final : UpdaterWindows {
  // One string per window state shown, in order. The callbacks and fields below keep what the most
  // recent state handed over.
  std::vector<std::string> states;
  std::function<void()> cancel;
  std::function<void(bool)> answer;
  Release offered;
  std::string error;
  std::string noticeTitle;
  void showChecking(std::function<void()> c) override {
    states.push_back("checking");
    cancel = std::move(c);
  }
  void showUpToDate(const std::string& v) override { states.push_back("up to date " + v); }
  // Keeps the offered release and its answer callback; a test calls answer(true) to install or
  // answer(false) to decline.
  void showAvailable(const Release& r, const std::string& current,
                     std::function<void(bool)> a) override {
    states.push_back("available " + r.version + " over " + current);
    offered = r;
    answer = std::move(a);
  }
  void showProgress(std::uint64_t received, std::uint64_t total,
                    std::function<void()> c) override {
    // Repeated progress updates collapse into one "progress" entry, so the recorded states do not
    // depend on how many chunks the download took. lastReceived keeps the newest byte count.
    if (states.empty() || states.back() != "progress") states.push_back("progress");
    lastReceived = received;
    cancel = std::move(c);
  }
  void showInstalling() override { states.push_back("installing"); }
  void showError(const std::string& reason) override {
    states.push_back("error");
    error = reason;
  }
  void showNotice(const std::string& title, const std::string&) override {
    states.push_back("notice");
    noticeTitle = title;
  }
  void close() override { states.push_back("closed"); }
  std::uint64_t lastReceived = 0;
};

}  // namespace pindral::updater::testing
