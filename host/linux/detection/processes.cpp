/*
 * Reads process facts from /proc and maps executables to the names of installed desktop
 * applications. ProcTable reads a process's stat, exe link and cmdline files fresh on every call,
 * and returns 0, an empty string or an empty list when a file cannot be read or parsed.
 * DesktopEntries parses the [Desktop Entry] group of each .desktop file in the XDG application
 * folders. It resolves each entry's TryExec and Exec programs through PATH, skips launchers, and
 * fills two maps: one keyed by resolved path, one by file name. nameOfExecutable holds the mutex,
 * rebuilds the maps only when the folders' modification stamp changes, and tries the exact path
 * before the file name.
 */
#include "linux/detection/processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace pindral::linux_backend {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. An unreadable or missing file, such as that of a process that has
// already exited, yields an empty string, which callers treat as no data.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "/usr/bin/foo" gives "foo", and a path with no slash comes back whole.
std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves symlinks so the result matches the kernel's resolved /proc/<pid>/exe path. If resolving
// fails, for example because the file is missing, the input is returned unchanged.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Keeps only absolute parts: "/usr/bin::bin:/bin" gives {"/usr/bin", "/bin"}, dropping the empty
// and relative ones.
std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (!part.empty() && part.front() == '/') out.push_back(part);
  }
  return out;
}

// The program an Exec line starts: its first word, with the desktop entry quoting undone and
// an `env VAR=value` prefix skipped.
std::string execProgram(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  // Splits on unquoted blanks. Inside double quotes, a backslash takes the next character
  // literally, so "/opt/My App/app" --x gives the words {/opt/My App/app, --x}.
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char ch = exec[i];
    if (quoted) {
      if (ch == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (ch == '"') {
        quoted = false;
      } else {
        word += ch;
      }
    } else if (ch == '"') {
      // An opening quote starts a word even when nothing follows, so "" still yields an empty
      // word.
      quoted = inWord = true;
    } else if (ch == ' ' || ch == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  std::size_t i = 0;
  // Skips env, then its VAR=value and option words: env GDK_BACKEND=x11 firefox %u gives
  // "firefox".
  if (i < words.size() && baseName(words[i]) == "env") {
    ++i;
    while (i < words.size() && (words[i].find('=') != std::string::npos || words[i][0] == '-')) ++i;
  }
  // Empty when Exec is empty or holds only the env part.
  return i < words.size() ? words[i] : "";
}

// A name containing a slash is returned as given. A bare name is searched in each PATH folder in
// order, and the first executable match wins. Empty input, or no match, gives an empty string.
std::string findInPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  for (const std::string& dir :
       splitColon(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin")) {
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Programs that run something else: naming every process of an interpreter or launcher after
// the one application whose entry happens to start it would be wrong.
bool isLauncher(const std::string& base) {
  static const std::set<std::string> launchers = {
      "sh",       "bash",       "dash", "zsh",       "env",     "perl",  "ruby",
      "node",     "java",       "gjs",  "mono",      "flatpak", "snap",  "wine",
      "xdg-open", "gtk-launch", "gio",  "kioclient", "sudo",    "pkexec"};
  // Starts-with test, so python3 and python3.11 count as launchers too.
  return launchers.count(base) > 0 || base.rfind("python", 0) == 0;
}

// The value of `key` in the [Desktop Entry] group, preferring the user's language.
struct Entry {
  // Keys are stored as written, locale suffix included, e.g. "Name[de]". A missing key reads as
  // empty.
  std::map<std::string, std::string> values;
  std::string get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

// Only lines inside the [Desktop Entry] group count; any other group header ends it, and a later
// [Desktop Entry] header reopens it.
Entry parseEntry(const std::string& path) {
  Entry e;
  std::ifstream in(path);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    // Strips the carriage return of CRLF files so values don't end in '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::size_t v = eq + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // emplace keeps the first of two lines with the same key.
    e.values.emplace(key, line.substr(v));
  }
  return e;
}

// Takes the first non-empty of LC_ALL, LC_MESSAGES and LANG, and cuts the encoding and modifier.
// So "de_DE.UTF-8" tries Name[de_DE], then Name[de], then plain Name; C and POSIX go straight to
// Name.
std::string localizedName(const Entry& e) {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string locale;
  for (const char* var : vars) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      locale = v;
      break;
    }
  }
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (!locale.empty() && locale != "C" && locale != "POSIX") {
    std::string full = e.get("Name[" + locale + "]");
    if (!full.empty()) return full;
    std::string lang = e.get("Name[" + locale.substr(0, locale.find('_')) + "]");
    if (!lang.empty()) return lang;
  }
  return e.get("Name");
}

}  // namespace

// Pids 0 and 1 have no parent to follow and give 0, as does a stat file that is gone or malformed.
int ProcTable::parentOf(int pid) {
  if (pid < 2) return 0;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so parse after
  // the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = 0;
  // For "42 (a) b) S 7 ...", the text after the last ')' is " S 7 ...", giving state S and parent
  // 7.
  if (!(rest >> state >> ppid)) return 0;
  return ppid;
}

std::string ProcTable::executablePath(int pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not add a terminating NUL, so the string is built from the returned length n. A
  // failure, such as no permission or an exited process, gives "".
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";  // the file was replaced by an update
  // The kernel appends " (deleted)" to the link once the file is removed, and cutting it restores
  // the path the desktop entries name.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

// Arguments are NUL-separated. The trailing NUL ends the last one without adding an empty
// argument, and an empty file gives an empty list.
std::vector<std::string> ProcTable::commandLine(int pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// The user folder comes first, so it takes precedence. XDG_DATA_HOME counts only if absolute,
// otherwise HOME/.local/share is used; relative XDG_DATA_DIRS parts are dropped.
std::vector<std::string> DesktopEntries::applicationFolders() {
  std::vector<std::string> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  const char* user = std::getenv("HOME");
  if (home != nullptr && *home == '/') {
    out.push_back(std::string(home) + "/applications");
  } else if (user != nullptr && *user == '/') {
    out.push_back(std::string(user) + "/.local/share/applications");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::vector<std::string> data =
      splitColon(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share");
  for (const std::string& d : data) out.push_back(d + "/applications");
  return out;
}

// The stamp joins each folder's path and modification time, and a missing folder adds its path
// alone. It follows only the top folders' own times, which change when entries are added, removed
// or renamed directly inside them.
void DesktopEntries::rebuildIfChanged() {
  std::vector<std::string> folders = applicationFolders();
  std::string stamp;
  for (const std::string& f : folders) {
    struct stat st {};
    stamp += f + ":";
    if (::stat(f.c_str(), &st) == 0) {
      stamp += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    stamp += ";";
  }
  if (stamp == stamp_) return;
  stamp_ = stamp;
  // Both maps are emptied before refilling, so removed entries vanish.
  byPath_.clear();
  byBase_.clear();
  // Shared across folders, so an id already seen in an earlier folder wins.
  std::set<std::string> seenIds;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> files;
    // An error, such as a missing or unreadable folder, ends that folder's walk silently.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Sorting fixes the order, so when two entries start the same program, the same name wins on
    // every rebuild.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // The desktop file id: the path under the folder with "/" turned into "-". An entry in an
      // earlier folder hides every later one with the same id.
      std::string id = file.lexically_relative(folder).string();
      // "<folder>/kde/app.desktop" gets the id "kde-app.desktop".
      std::replace(id.begin(), id.end(), '/', '-');
      if (!seenIds.insert(id).second) continue;
      Entry e = parseEntry(file.string());
      if (e.get("Type") != "Application" || e.get("Hidden") == "true" ||
          e.get("NoDisplay") == "true") {
        continue;
      }
      std::string name = localizedName(e);
      if (name.empty()) continue;
      // TryExec and the Exec program are both indexed. An empty TryExec resolves to "" and is
      // skipped.
      for (const std::string& key : {e.get("TryExec"), execProgram(e.get("Exec"))}) {
        std::string program = findInPath(key);
        if (program.empty() || isLauncher(baseName(program))) continue;
        // emplace keeps the first name for a program shared by several entries.
        byPath_.emplace(realPath(program), name);
        byBase_.emplace(baseName(program), name);
      }
    }
  }
}

// The mutex covers the stamp and both maps, so a rebuild and the lookups that follow act as one
// step.
std::optional<std::string> DesktopEntries::nameOfExecutable(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  rebuildIfChanged();
  if (auto it = byPath_.find(path); it != byPath_.end()) return it->second;
  // A launcher script in PATH often starts a binary of the same name elsewhere
  // (/usr/bin/chromium runs /usr/lib/chromium/chromium).
  std::string base = baseName(path);
  // No name is given for a launcher by file name; its processes may be running anything.
  if (isLauncher(base)) return std::nullopt;
  if (auto it = byBase_.find(base); it != byBase_.end()) return it->second;
  return std::nullopt;
}

}  // namespace pindral::linux_backend
