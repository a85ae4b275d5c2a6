/*
 * Keeps headers as an ordered vector of name-value pairs. Every lookup scans it with an ASCII
 * case-insensitive name comparison. `add` may leave several entries for one name, which `set` and
 * `remove` clear together.
 */
#include "core/shell/http.h"

#include <algorithm>
#include <cctype>

namespace pindral {
namespace {
bool sameName(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    // With duplicates present, the first one added wins.
    if (sameName(k, name)) return &v;
  }
  return nullptr;
}

std::string Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

void Headers::set(std::string_view name, std::string value) {
  // Removing first means "content-type" replaces an earlier "Content-Type"; the new entry moves to
  // the end.
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  // Erase-remove drops every matching entry in one pass and keeps the rest in order.
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& kv) { return sameName(kv.first, name); }),
               items_.end());
}

Response textResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace pindral
