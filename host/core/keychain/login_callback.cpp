/*
 * Builds the page the browser shows after an accepted callback. The template text is parsed once
 * into a function-local static, and kParsedAtStart forces that parse during static initialisation,
 * so a parse error ends the program with status 1. Each render fills in the inline style sheet,
 * the app icon as a Base64 SVG data URL and the app's resume link. It also sets a
 * Content-Security-Policy that admits only that exact style sheet, identified by its SHA-256, and
 * data: images.
 */
#include "core/keychain/login_callback.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/base64.h"
#include "core/keychain/local_key.h"

namespace pindral {
namespace {

const char* const kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{{if .Cancelled}}Sign-in interrupted{{else}}Return to Pindral{{end}} — Pindral</title>
<style>{{.Styles}}</style>
</head>
<body>
<main>
<img class="brand" src="{{.Icon}}" width="56" height="56" alt="Pindral">
{{if .Cancelled}}<h1>Sign-in interrupted</h1>
<p>Return to Pindral to try again.</p>
{{else}}<h1>Return to Pindral</h1>
<p>Pindral received your sign-in response. Open the app to continue.</p>
{{end}}<a href="{{.Resume}}">Open Pindral</a>
<p class="hint">You can close this browser tab.</p>
</main>
</body>
</html>
)PAGE";

const char* const kStyles = R"CSS(:root {
  color-scheme: light dark;
  --bg: light-dark(#f4f7f7, #0f1718);
  --card: light-dark(#ffffff, #172224);
  --border: light-dark(#d7e2e2, #2a3a3c);
  --text: light-dark(#14211f, #e8f1f0);
  --muted: light-dark(#56706c, #9db3b0);
  --button: light-dark(#0f7c74, #8fe0d6);
  --button-text: light-dark(#ffffff, #0b2624);
  --button-hover: light-dark(#0b645e, #b5ece5);
  --focus: light-dark(#0f7c74, #8fe0d6);
}
* { box-sizing: border-box; }
html, body { height: 100%; margin: 0; }
body {
  display: grid;
  place-items: center;
  min-height: 100%;
  padding: 1.25rem;
  background: var(--bg);
  color: var(--text);
  font-family: system-ui, -apple-system, "Segoe UI", Cantarell, Ubuntu, sans-serif;
}
main {
  width: 100%;
  max-width: 27rem;
  margin: 0 auto;
  padding: clamp(1.5rem, 5vw, 2.5rem);
  text-align: center;
  background: var(--card);
  border: 1px solid var(--border);
  border-radius: 1.25rem;
}
.brand { display: block; margin: 0 auto 1.25rem; border-radius: 0.82rem; }
h1 { margin: 0 0 0.75rem; font-size: clamp(1.65rem, 4vw, 2rem); letter-spacing: -0.02em; line-height: 1.15; }
p { max-width: 28ch; margin: 0 auto 1.25rem; color: var(--muted); line-height: 1.5; }
a {
  display: inline-block;
  padding: 0.7rem 1.3rem;
  border-radius: 0.65rem;
  background: var(--button);
  color: var(--button-text);
  font-weight: 600;
  text-decoration: none;
}
a:hover { background: var(--button-hover); }
a:focus-visible { outline: 2px solid var(--focus); outline-offset: 2px; }
.hint { margin: 1.25rem auto 0; font-size: 0.875rem; }
)CSS";

// The brand mark: a pin whose head is a page with a folded corner, and an amber dot.
const char* const kIcon =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="1024" height="1024">
<title>Pindral</title>
<defs>
<linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
<stop offset="0" stop-color="#2bb3a6"/>
<stop offset="1" stop-color="#0b5f59"/>
</linearGradient>
</defs>
<rect width="1024" height="1024" rx="300" fill="url(#bg)"/>
<g fill="none" stroke="#ffffff" stroke-width="56" stroke-linecap="round" stroke-linejoin="round">
<path d="M372 812V252h196a150 150 0 0 1 0 300H372"/>
<path d="M472 352h92a50 50 0 0 1 0 100h-92"/>
</g>
<circle cx="700" cy="760" r="62" fill="#f5b53d"/>
</svg>
)SVG";

// Sample fields that the parser checks actions against. Only their kinds matter: Cancelled is a
// bool, so it can be used in {{if}}, and the others can be printed.
TemplateData exampleFields() {
  return TemplateData{
      {"Styles", SafeCSS{}}, {"Icon", SafeURL{}}, {"Resume", SafeURL{}}, {"Cancelled", false}};
}

// The static initialiser runs once even with concurrent callers. On failure it prints the parse
// error to stderr and exits the process.
const PageTemplate& parsedOrExit() {
  static const PageTemplate page = [] {
    auto parsed = parseLoginCallbackTemplate(kPage);
    if (!parsed.ok()) {
      std::fprintf(stderr, "pindral: %s\n", parsed.error().message().c_str());
      std::exit(1);
    }
    return std::move(parsed.value());
  }();
  return page;
}

// Parsed while the program starts, so a broken template stops it before anything else runs.
[[maybe_unused]] const bool kParsedAtStart = (parsedOrExit(), true);

}  // namespace

const std::string& loginCallbackStyles() {
  static const std::string s = kStyles;
  return s;
}
const std::string& appIconSvg() {
  static const std::string s = kIcon;
  return s;
}
const PageTemplate& loginCallbackTemplate() { return parsedOrExit(); }

Result<PageTemplate> parseLoginCallbackTemplate(const std::string& text) {
  return PageTemplate::parse("login callback", text, exampleFields());
}

// The digest is taken from the same string that is inserted, so the policy hash matches the style
// element's content byte for byte. SafeURL lets the data: icon skip the template's scheme check.
// On a render error, only the status, Content-Type, nosniff and body are set, so the caller's
// deny-all policy stays in place.
void writeLoginCallbackWith(const PageTemplate& page, Response& answer, bool cancelled) {
  const std::string& styles = loginCallbackStyles();
  std::string digest = sha256Base64(styles);
  const std::string& svg = appIconSvg();
  std::string icon = "data:image/svg+xml;base64," +
                     base64Encode(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size());
  auto html = page.render(TemplateData{{"Styles", SafeCSS{styles}},
                                       {"Icon", SafeURL{icon}},
                                       {"Resume", SafeURL{"pindral://resume"}},
                                       {"Cancelled", cancelled}});
  if (!html.ok()) {
    answer.status = 500;
    answer.headers.set("Content-Type", "text/plain; charset=utf-8");
    answer.headers.set("X-Content-Type-Options", "nosniff");
    answer.body = "Return to Pindral to finish signing in.";
    return;
  }
  answer.headers.set("Content-Type", "text/html; charset=utf-8");
  answer.headers.set("Content-Length", std::to_string(html->size()));
  answer.headers.set("X-Content-Type-Options", "nosniff");
  // default-src 'none' means the page loads nothing and runs no script. img-src data: admits the
  // icon, and the sha256 source admits the one style element.
  answer.headers.set("Content-Security-Policy",
                     "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; img-src data:; "
                     "style-src 'sha256-" +
                         digest + "'");
  answer.body = std::move(html.value());
}

void writeLoginCallback(Response& answer, bool cancelled) {
  writeLoginCallbackWith(loginCallbackTemplate(), answer, cancelled);
}

}  // namespace pindral
