/*
 * Updater is the update framework for self-updating installations. It checks, offers, downloads
 * and switches versions through UpdaterWindows. checkForUpdates classifies the installation and
 * fetches the feed on a background task. found picks the newest release and offers it. install
 * downloads, verifies and unpacks on another task. unpacked lets the delegate postpone the
 * relaunch, and finish switches `current` and relaunches. Each check owns a shared Job whose
 * cancelled flag the window callbacks set and the tasks read. busy_ and every window call are
 * handled on the main queue, where background results are posted back.
 */
#include "core/updater/updater.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/base/main_queue.h"
#include "core/base/task.h"
#include "core/updater/archive.h"
#include "core/updater/download.h"
#include "core/updater/verify.h"

namespace pindral::updater {
namespace fs = std::filesystem;

struct Updater::Job {
  Installation installation;
  std::atomic<bool> cancelled{false};
  Release release;
};

namespace {

std::string versionFolder(const Release& release) { return "pindral-" + release.version; }

// Downloads, verifies and unpacks `release` into a new version folder of the installation.
// Background task. Whatever fails, the temporary folder goes and the installation is as before.
Status fetchAndUnpack(const Installation& inst, const Release& release, const std::string& key,
                      const std::atomic<bool>& cancelled,
                      const std::function<void(std::uint64_t)>& progress) {
  // Clearing leftovers first frees space taken by earlier interrupted downloads.
  removeLeftovers(inst);
  std::string pattern = inst.root + "/.download-XXXXXX";
  // mkdtemp replaces the X's in pattern's own buffer with the name it created.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error("the update could not be downloaded: the installation folder is not writable");
  }
  const std::string temporary = pattern;
  // The temporary folder is removed on every return, success included. By then a successful unpack
  // has already been renamed out of it.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{temporary};

  const std::string archive = temporary + "/update.tar.gz";
  Status status = downloadArchive(release.url, archive, release.size, progress, cancelled);
  if (!status.ok()) return status;
  status = verifyArchive(archive, release, key);
  if (!status.ok()) return status;
  // Checked again because the download may have finished just before the user cancelled.
  if (cancelled) return Error("the download was cancelled");

  const std::string name = versionFolder(release);
  const std::string staged = temporary + "/" + name;
  status = unpackArchive(archive, name, staged);
  if (!status.ok()) return status;
  // The archive goes before the rename, so the space it held is free again.
  ::unlink(archive.c_str());

  const std::string target = inst.root + "/" + name;
  // The running version's folder is in use and is never replaced.
  if (name == inst.running) return Error("this version is already installed");
  std::error_code ec;
  // An earlier, unfinished attempt may have left this version's folder; it is not in use.
  fs::remove_all(target, ec);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return Error("the update could not be unpacked: the version folder could not be moved into place");
  }
  return okStatus();
}

}  // namespace

Updater::Updater(UpdaterConfig config, std::shared_ptr<UpdaterWindows> windows)
    : config_(std::move(config)), windows_(std::move(windows)) {}

Updater::~Updater() = default;

void Updater::startUpdater(PindralUpdateDelegate& delegate) { delegate_ = &delegate; }

void Updater::checkForUpdates() {
  // busy_ stays true from the checking window until the flow closes, is cancelled or fails.
  if (busy_) return;  // the update window is already showing this check
  Installation inst = findInstallation(config_.executable, config_.dpkgInfo);
  if (inst.kind == InstallKind::kPackageManaged) {
    windows_->showNotice(kPackageManagedTitle, kPackageManagedText);
    return;
  }
  if (inst.kind == InstallKind::kNotUpdatable) {
    windows_->showNotice(kNotUpdatableTitle, kNotUpdatableText);
    return;
  }
  busy_ = true;
  // A fresh Job per check means a cancelled earlier job cannot affect this one.
  auto job = std::make_shared<Job>();
  job->installation = inst;
  job_ = job;
  windows_->showChecking([this, job] {
    job->cancelled = true;
    busy_ = false;
    windows_->close();
  });
  std::string url = config_.feedUrl;
  startTask([this, job, url] {
    Result<std::vector<Release>> feed = Error("");
    Result<std::string> text = fetchFeed(url, kMaxFeedBytes);
    if (text.ok()) {
      feed = parseFeed(text.value());
    } else {
      feed = text.error();
    }
    mainQueue().post([this, job, feed = std::move(feed)]() mutable { found(job, std::move(feed)); });
  });
}

void Updater::found(std::shared_ptr<Job> job, Result<std::vector<Release>> feed) {
  // A cancelled check already cleared busy_ and closed the window, so the result is dropped.
  if (job->cancelled) return;
  if (!feed.ok()) return fail(job, feed.error());
  std::optional<Release> newest = newestAfter(feed.value(), config_.currentVersion);
  if (!newest) {
    busy_ = false;
    windows_->showUpToDate(config_.currentVersion);
    return;
  }
  windows_->showAvailable(*newest, config_.currentVersion,
                          [this, job, release = *newest](bool install) {
                            if (job->cancelled) return;
                            if (!install) {
                              busy_ = false;
                              windows_->close();
                              return;
                            }
                            this->install(job, release);
                          });
}

void Updater::install(std::shared_ptr<Job> job, Release release) {
  job->release = release;
  auto cancel = [this, job] {
    job->cancelled = true;
  };
  windows_->showProgress(0, release.size, cancel);
  std::string key = config_.publicKey;
  startTask([this, job, release, key, cancel] {
    // Progress reaches the window at most once per whole percent.
    auto shown = std::make_shared<std::atomic<int>>(-1);
    auto progress = [this, job, release, shown, cancel](std::uint64_t received) {
      // The percent comes from the announced size: received 3,000,000 of 31,457,280 gives 9. Since
      // download.h refuses bodies longer than size, it stays at or below 100.
      int percent = static_cast<int>(received * 100 / release.size);
      // Posts to the main queue only when the whole percent changes.
      if (shown->exchange(percent) == percent) return;
      mainQueue().post([this, job, received, total = release.size, cancel] {
        if (!job->cancelled) windows_->showProgress(received, total, cancel);
      });
    };
    Status status = fetchAndUnpack(job->installation, release, key, job->cancelled, progress);
    mainQueue().post([this, job, status] { unpacked(job, status); });
  });
}

void Updater::unpacked(std::shared_ptr<Job> job, Status status) {
  // Cancelled during the download: fetchAndUnpack has already removed its temporary folder.
  if (job->cancelled) {
    busy_ = false;
    windows_->close();
    return;
  }
  if (!status.ok()) return fail(job, status.error());
  windows_->close();
  busy_ = false;
  // Without a delegate, or when nothing is unsaved, finish runs at once. Otherwise the delegate
  // calls it later from its pending installation.
  bool postponed = delegate_ != nullptr &&
                   delegate_->shouldPostponeRelaunch([this, job] { finish(job); });
  if (!postponed) finish(job);
}

void Updater::finish(std::shared_ptr<Job> job) {
  // The version folder name is rebuilt from the release recorded by install, which matches the
  // folder fetchAndUnpack moved into place.
  Status switched = switchCurrent(job->installation.root, versionFolder(job->release));
  if (!switched.ok()) return fail(job, switched.error());
  // Without a relaunch callback, the switch takes effect the next time the application starts.
  if (!config_.relaunch) return;
  Status relaunched = config_.relaunch(job->installation.root);
  if (!relaunched.ok()) fail(job, relaunched.error());
}

void Updater::fail(std::shared_ptr<Job> job, const Error& error) {
  busy_ = false;
  // After cancelling, errors are not shown, and the window is closed instead.
  if (job->cancelled) {
    windows_->close();
    return;
  }
  windows_->showError(error.message());
}

}  // namespace pindral::updater
