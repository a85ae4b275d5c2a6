// The process table through /proc, and the installed desktop applications through the .desktop
// entries of the XDG data folders.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/detection/mic_users.h"

namespace pindral::linux_backend {

class ProcTable final : public detection::ProcessTable {
 public:
  int parentOf(int pid) override;
  std::string executablePath(int pid) override;
  std::vector<std::string> commandLine(int pid) override;
};

// Indexes the entries of $XDG_DATA_HOME/applications and of every $XDG_DATA_DIRS/applications
// by the executable each starts (entries in earlier folders win, as the desktop does). The index
// is rebuilt when one of those folders changes. Safe to call from any thread.
class DesktopEntries final : public detection::DesktopApplications {
 public:
  std::optional<std::string> nameOfExecutable(const std::string& path) override;

  // The folders searched, in precedence order.
  static std::vector<std::string> applicationFolders();

 private:
  void rebuildIfChanged();

  std::mutex mu_;
  std::string stamp_;                          // the folders' modification times
  std::map<std::string, std::string> byPath_;  // resolved executable path -> name
  std::map<std::string, std::string> byBase_;  // executable file name -> name
};

}  // namespace pindral::linux_backend
