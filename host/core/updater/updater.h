// Pindral's own update framework: a check the user asks for reads the signed feed, offers the
// newest version, downloads its archive beside the installation, verifies size, SHA-256 and
// signature, unpacks it into a new version folder, and then, unless the delegate postpones it,
// switches `current` to it and relaunches. Its windows are the platform's (UpdaterWindows).
//
// Threads: every method and every callback runs on the main queue; the network and the disk are
// used on a background task, whose results come back to the main queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/updater/feed.h"
#include "core/updater/installation.h"
#include "core/updater/integration.h"

namespace pindral::updater {

// The framework's own windows. Main queue. Each call replaces what the update window shows.
class UpdaterWindows {
 public:
  virtual ~UpdaterWindows() = default;
  // "Checking for updates…" with a Cancel button.
  virtual void showChecking(std::function<void()> cancel) = 0;
  virtual void showUpToDate(const std::string& version) = 0;
  // "Pindral X is available" with the release notes and Install / Later.
  virtual void showAvailable(const Release& release, const std::string& current,
                             std::function<void(bool install)> answer) = 0;
  virtual void showProgress(std::uint64_t received, std::uint64_t total,
                            std::function<void()> cancel) = 0;
  virtual void showInstalling() = 0;
  // A check or an update that failed, with the reason.
  virtual void showError(const std::string& reason) = 0;
  // Why this copy does not update itself (for example: the package manager updates it).
  virtual void showNotice(const std::string& title, const std::string& text) = 0;
  virtual void close() = 0;
};

struct UpdaterConfig {
  std::string feedUrl;
  std::string publicKey;       // Base64 of the raw Ed25519 public key
  std::string currentVersion;  // of the running program
  std::string executable;      // the running program, for finding the installation
  std::string dpkgInfo = "/var/lib/dpkg/info";
  // Starts the new version and ends this process through the quit path.
  std::function<Status(const std::string& root)> relaunch;
};

inline constexpr const char* kPackageManagedTitle = "Updates come from your package manager";
inline constexpr const char* kPackageManagedText =
    "This copy of Pindral was installed by the system's package manager, which also updates it. "
    "Use it (for example apt) to install a newer version.";
inline constexpr const char* kNotUpdatableTitle = "This copy of Pindral does not update itself";
inline constexpr const char* kNotUpdatableText =
    "Only an installation made with cmake --install or from a release archive into its own "
    "folder updates itself. Install Pindral that way to receive updates.";

class Updater final : public UpdateFramework {
 public:
  Updater(UpdaterConfig config, std::shared_ptr<UpdaterWindows> windows);
  ~Updater() override;

  void startUpdater(PindralUpdateDelegate& delegate) override;
  void checkForUpdates() override;

  bool busy() const { return busy_; }

 private:
  struct Job;
  void found(std::shared_ptr<Job> job, Result<std::vector<Release>> feed);
  void install(std::shared_ptr<Job> job, Release release);
  void unpacked(std::shared_ptr<Job> job, Status status);
  void finish(std::shared_ptr<Job> job);
  void fail(std::shared_ptr<Job> job, const Error& error);

  UpdaterConfig config_;
  std::shared_ptr<UpdaterWindows> windows_;
  PindralUpdateDelegate* delegate_ = nullptr;
  bool busy_ = false;  // a check or an installation is under way
  std::shared_ptr<Job> job_;
};

}  // namespace pindral::updater
