// Shared fixture of the agent tests: a temporary home folder, a skill bundle built in memory,
// and fake keyring helpers, all installed as the process-wide agent system for one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/agents/agents.h"
#include "core/config/deployment.h"

namespace pindral::testing {

namespace fs = std::filesystem;

// One archive entry for makeZip: `name` is the path stored in the archive, and `data` the content
// of a file or the target of a symbolic link; a folder's data is ignored.
struct ZipItem {
  std::string name;
  std::string data;
  enum Kind { kFile, kFolder, kSymlink } kind = kFile;
};

// Builds a zip archive with libzip and answers its bytes.
inline std::string makeZip(const std::vector<ZipItem>& items) {
  // The process id and std::rand keep names from colliding between test processes and repeated
  // calls; the file only lives until its bytes are read back.
  fs::path path = fs::temp_directory_path() / ("pindral-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::rand()) + ".zip");
  int error = 0;
  // ZIP_TRUNCATE empties any leftover file of that name; failures are recorded with EXPECT, not
  // ASSERT, because this helper returns a value.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const ZipItem& item : items) {
    zip_int64_t index;
    if (item.kind == ZipItem::kFolder) {
      index = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The buffer source reads item.data in place when zip_close writes the archive, so `items`
      // must stay alive until then.
      zip_source_t* src = zip_source_buffer(z, item.data.data(), item.data.size(), 0);
      // ZIP_FL_ENC_RAW stores names byte for byte, so tests can put "../escape.txt" or
      // "pindral/./scripts//pindral.py" into an archive unchanged; ZIP_FL_OVERWRITE lets a later
      // item replace an earlier one of the same name.
      index = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(index, 0) << item.name;
    // A symbolic link is a file entry whose Unix mode, in the upper 16 bits of the external
    // attributes, is S_IFLNK.
    if (item.kind == ZipItem::kSymlink) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // libzip writes the archive only on close, so the bytes are read back after it and the temporary
  // file is then removed.
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::remove(path);
  return bytes.str();
}

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only the permission bits, so tests can compare against 0600 or 0700 whatever the file type.
inline unsigned permissions(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

inline const std::string kSkillMd = "---\nname: pindral\ndescription: test\n---\nUse it.\n";
inline const std::string kScript = "print('pindral')\n";

inline std::string standardBundle() {
  return makeZip({{"pindral/SKILL.md", kSkillMd}, {"pindral/scripts/pindral.py", kScript}});
}

// A valid API token for the built-in deployment.
inline std::string validToken(char fill = 'A') {
  // The built-in prefix plus exactly 43 characters; agents_test shows that 42 or 44 are refused.
  return builtInDeployment().apiTokenPrefix + std::string(43, fill);
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes the modes the tests check independent of the environment; TearDown
    // restores the old one.
    oldUmask_ = ::umask(022);
    char tmpl[] = "/tmp/pindral-agents-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    bundle_ = standardBundle();
    // Only the hooks for home, bundle and keyring are replaced. Each reads the fixture's flags
    // when it is called, so a test can make a hook fail between two calls.
    AgentSystem s = defaultAgentSystem();
    s.homeDirectory = [this]() -> Result<std::string> {
      if (homeFails_) return Error("no home here");
      return home_.string();
    };
    s.configFolder = [](const std::string& home) { return home + "/.config"; };
    s.loadSkillBundle = [this]() -> Result<std::string> {
      if (bundleFails_) return Error("not carried");
      return bundle_;
    };
    // The call is recorded before the failure flag is checked, so failed saves appear in saved_
    // too.
    s.saveToken = [this](const std::string& workspace, const std::string& token) -> Status {
      saved_.push_back(workspace + "=" + token);
      if (saveFails_) return Error("could not save the token in the Keychain");
      return okStatus();
    };
    s.removeToken = [this](const std::string& account) -> Status {
      removed_.push_back(account);
      if (removeFails_) return Error("could not remove the token from the Keychain");
      return okStatus();
    };
    // The previous system is kept so that TearDown can restore it before removing the folders.
    previous_ = setAgentSystem(std::move(s));
  }
  void TearDown() override {
    setAgentSystem(std::move(previous_));
    fs::remove_all(root_);
    ::umask(oldUmask_);
  }

  // Creates an agent's configuration folder, so that it counts as installed.
  void install(const std::string& agent) {
    // An unknown name matches no table entry and creates nothing; inConfigHome entries live under
    // ~/.config.
    for (const AgentInfo& a : agentTable()) {
      if (a.name == agent) {
        fs::create_directories((a.inConfigHome ? home_ / ".config" : home_) / a.configFolder);
      }
    }
  }

  fs::path registryFile() const { return home_ / ".config/pindral/agents.json"; }
  std::string scriptPath() const {
    return (home_ / ".config/pindral/skills/pindral/scripts/pindral.py").string();
  }

  fs::path root_;
  fs::path home_;
  std::string bundle_;
  bool homeFails_ = false;
  bool bundleFails_ = false;
  bool saveFails_ = false;
  bool removeFails_ = false;
  std::vector<std::string> saved_;
  std::vector<std::string> removed_;
  AgentSystem previous_;
  mode_t oldUmask_ = 022;
};

}  // namespace pindral::testing
