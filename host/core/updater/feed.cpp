/*
 * Turns the update feed's JSON text into checked Release records and picks the one to offer.
 * parseFeed parses the document and hands each entry of "versions" to parseRelease, which refuses
 * anything incomplete, oddly shaped or out of range. newestAfter then compares versions as numbers
 * through compareVersions, which splits each version into its parts. The regular expressions are
 * built once, on first use, and kept in function statics.
 */
#include "core/updater/feed.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "core/updater/verify.h"

namespace pindral::updater {
namespace {

const std::regex& versionPattern() {
  // At most four parts of at most nine digits each, so every part fits a long when parts()
  // converts it.
  static const std::regex re(R"(^[0-9]{1,9}(\.[0-9]{1,9}){0,3}$)");
  return re;
}

std::vector<long> parts(const std::string& version) {
  std::vector<long> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = version.find('.', start);
    // On the last part dot is npos, and substr takes the rest of the string: "0.2.0" gives {0, 2,
    // 0}.
    out.push_back(std::stol(version.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

Result<Release> parseRelease(const nlohmann::json& entry) {
  const Error bad("the update feed is malformed");
  if (!entry.is_object()) return bad;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release r;
  auto version = text("version");
  auto url = text("url");
  auto sha = text("sha256");
  auto signature = text("signature");
  // Notes may be left out and then count as empty, but notes present as a non-string fail the
  // entry.
  auto notes = entry.contains("notes") ? text("notes") : std::optional<std::string>("");
  auto size = entry.find("size");
  // Size must be a JSON unsigned integer, so negative or fractional sizes are refused here.
  if (!version || !url || !sha || !notes || size == entry.end() ||
      !size->is_number_unsigned()) {
    return bad;
  }
  if (!signature) return Error("the update is not signed");
  if (!isVersion(*version) || !isAllowedUrl(*url) || notes->size() > 65536) return bad;
  // Only lower-case hex is accepted, which keeps the sha256 field in one comparable form.
  static const std::regex hex("^[0-9a-f]{64}$");
  if (!std::regex_match(*sha, hex)) return bad;
  r.size = size->get<std::uint64_t>();
  if (r.size == 0 || r.size > kMaxArchiveBytes) return bad;
  auto raw = decodeBase64(*signature);
  if (!raw || raw->size() != 64) return Error("the update's signature is malformed");
  r.version = *version;
  r.url = *url;
  r.sha256 = *sha;
  r.signature = *raw;
  r.notes = *notes;
  return r;
}

}  // namespace

bool isVersion(const std::string& text) { return std::regex_match(text, versionPattern()); }

int compareVersions(const std::string& a, const std::string& b) {
  std::vector<long> x = parts(a), y = parts(b);
  std::size_t n = std::max(x.size(), y.size());
  // Padding with zeros makes "1.2" equal to "1.2.0". Parts compare as numbers, so "1.10" is newer
  // than "1.9".
  x.resize(n, 0);
  y.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

bool isAllowedUrl(const std::string& url) {
  // The https form needs a host of letters, digits, dots or hyphens, an optional port and a path
  // starting with "/". Plain http is accepted only for 127.x.x.x, localhost or [::1].
  static const std::regex https(R"(^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?/[^\s]*$)");
  static const std::regex local(R"(^http://(127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|localhost|\[::1\])(:[0-9]{1,5})?/[^\s]*$)");
  return url.size() <= 2048 && (std::regex_match(url, https) || std::regex_match(url, local));
}

Result<std::vector<Release>> parseFeed(const std::string& json) {
  if (json.size() > kMaxFeedBytes) return Error("the update feed is too large");
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("the update feed is malformed");
  auto versions = doc.find("versions");
  if (versions == doc.end() || !versions->is_array()) {
    return Error("the update feed is malformed");
  }
  std::vector<Release> out;
  for (const auto& entry : *versions) {
    Result<Release> r = parseRelease(entry);
    if (!r.ok()) return r.error();
    out.push_back(std::move(r.value()));
  }
  return out;
}

std::optional<Release> newestAfter(const std::vector<Release>& releases,
                                   const std::string& current) {
  std::optional<Release> best;
  for (const Release& r : releases) {
    if (compareVersions(r.version, current) <= 0) continue;
    // Only a strictly newer version replaces best, so among equal versions the first one listed is
    // kept.
    if (!best || compareVersions(r.version, best->version) > 0) best = r;
  }
  return best;
}

}  // namespace pindral::updater
