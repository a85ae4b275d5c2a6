/*
 * Serves files of the carried tree. The handler decodes the URL path with unescapePath, refuses
 * dot segments, maps folders to their index.html, and labels the answer with contentTypeFor. The
 * handler owns its copy of the tree.
 */
#include "core/shell/file_server.h"

#include <array>
#include <utility>

namespace pindral {

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
  }};
  // Only the last segment's extension counts: "dist/app.min.js" gives ".js", while "v1.2/readme"
  // has none. Matching is case-sensitive, so ".PNG" falls through to the default.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> unescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Both hex digits must exist: a trailing "%4" fails.
    if (i + 2 >= path.size()) return std::nullopt;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = hex(path[i + 1]);
    int lo = hex(path[i + 2]);
    // "%00" is refused, so no NUL reaches the tree lookup.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Handler fileServer(CarriedTree root) {
  return [root = std::move(root)](Request request, Respond respond) {
    // Each `return notFound()` answers and ends the handler at once.
    auto notFound = [&] { respond(textResponse(404, "404 page not found\n")); };
    if (request.method != "GET" && request.method != "HEAD") {
      respond(textResponse(405, "405 method not allowed\n"));
      return;
    }
    std::optional<std::string> path = unescapePath(request.path);
    // Checks run on the decoded path, so "%2E%2E" and "%2F" count as "..", and a slash
    // respectively, in the segment test below.
    if (!path || path->empty() || (*path)[0] != '/') return notFound();
    // Refuse any "." or ".." segment outright: the tree has none, and they must never be
    // resolved against it.
    std::string rel = path->substr(1);
    // The `<=` also examines the empty segment after a trailing slash; empty segments such as in
    // "a//b" pass.
    for (std::size_t start = 0; start <= rel.size();) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      std::string_view seg(rel.data() + start, end - start);
      if (seg == "." || seg == "..") return notFound();
      start = end + 1;
    }
    // "/" serves "index.html", and "/docs" or "/docs/" serves "docs/index.html" when files lie
    // under "docs/".
    if (rel.empty() || rel.back() == '/' || root.isDirectory(rel)) {
      if (!rel.empty() && rel.back() != '/') rel += '/';
      rel += "index.html";
    }
    std::optional<std::string_view> bytes = root.find(rel);
    if (!bytes) return notFound();
    Response r;
    r.headers.set("Content-Type", std::string(contentTypeFor(rel)));
    // HEAD gets the same status and content type with an empty body.
    if (request.method == "GET") r.body.assign(bytes->data(), bytes->size());
    respond(std::move(r));
  };
}

}  // namespace pindral
