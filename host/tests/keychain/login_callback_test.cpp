/*
 * Checks the page that writeLoginCallback writes after a sign-in and the PageTemplate it is built
 * from. Headers set beforehand stay, and the Content-Security-Policy gains a style-src hash of the
 * exact inline style. The texts of the success and interrupted pages are checked, along with the
 * icon embedded as a base64 SVG data URL. Further tests cover templates refused at parse time,
 * values escaped by context, and the plain 500 reply when rendering fails.
 */
#include "core/keychain/login_callback.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/keychain/local_key.h"

namespace pindral {
namespace {

// Returns the text from the end of the first open to the next close after it, or "" when open is
// absent. If close is missing, npos - b still reaches the end, so the rest of s is returned. For
// example, between("<style>a</style>", "<style>", "</style>") gives "a".
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  std::size_t b = s.find(open);
  if (b == std::string::npos) return "";
  b += open.size();
  return s.substr(b, s.find(close, b) - b);
}

// Runs for both outcomes. The preset policy value must come back with more directives after it,
// and its hash must be recomputed here from the style bytes found in the body, so any edit to the
// styles shows up as a mismatch.
TEST(LoginCallbackPage, PolicyPinsExactlyTheStyleTextInThePage) {
  for (bool cancelled : {false, true}) {
    Response r;
    r.headers.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    r.headers.set("Cache-Control", "no-store");
    writeLoginCallback(r, cancelled);
    EXPECT_EQ(r.status, 200);
    std::string style = between(r.body, "<style>", "</style>");
    ASSERT_FALSE(style.empty());
    EXPECT_EQ(style, loginCallbackStyles());
    // The 32-byte SHA-256 digest becomes 44 base64 characters in the policy.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(style.data()), style.size(), digest);
    EXPECT_EQ(r.headers.get("Content-Security-Policy"),
              "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; img-src data:; "
              "style-src 'sha256-" +
                  base64Encode(digest, sizeof digest) + "'");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");  // earlier headers stay
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    // Content-Length counts bytes: the em dash of the title is three.
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find(" \xE2\x80\x94 Pindral</title>"), std::string::npos);
  }
}

TEST(LoginCallbackPage, TextsOfBothOutcomes) {
  Response ok, cancelled;
  writeLoginCallback(ok, false);
  writeLoginCallback(cancelled, true);
  EXPECT_NE(ok.body.find("<title>Return to Pindral \xE2\x80\x94 Pindral</title>"),
            std::string::npos);
  EXPECT_NE(ok.body.find("<h1>Return to Pindral</h1>"), std::string::npos);
  EXPECT_NE(ok.body.find("Pindral received your sign-in response. Open the app to continue."),
            std::string::npos);
  EXPECT_EQ(ok.body.find("Sign-in interrupted"), std::string::npos);

  EXPECT_NE(cancelled.body.find("<title>Sign-in interrupted \xE2\x80\x94 Pindral</title>"),
            std::string::npos);
  EXPECT_NE(cancelled.body.find("<h1>Sign-in interrupted</h1>"), std::string::npos);
  EXPECT_NE(cancelled.body.find("<p>Return to Pindral to try again.</p>"), std::string::npos);
  EXPECT_EQ(cancelled.body.find("<h1>Return to Pindral"), std::string::npos);
  EXPECT_EQ(cancelled.body.find("<title>Return to Pindral"), std::string::npos);

  for (const Response* r : {&ok, &cancelled}) {
    EXPECT_NE(r->body.find("<a href=\"pindral://resume\">Open Pindral</a>"), std::string::npos);
    EXPECT_NE(r->body.find("<p class=\"hint\">You can close this browser tab.</p>"),
              std::string::npos);
    // rfind with position 0 only matches at the start, so this is a starts-with check.
    EXPECT_EQ(r->body.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  }
}

// The img src must be the data URL prefix followed by base64 that decodes exactly to appIconSvg().
// The 56×56 size and alt text are checked in the page itself.
TEST(LoginCallbackPage, IconIsTheCarriedSvgAsADataURL) {
  Response r;
  writeLoginCallback(r, false);
  std::string src = between(r.body, "<img class=\"brand\" src=\"", "\"");
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_EQ(src.rfind(prefix, 0), 0u);
  std::string b64 = src.substr(prefix.size());
  // Sized to the base64 length, which is more than needed: 4 characters decode to at most 3 bytes.
  std::string decoded(b64.size(), '\0');
  // EVP_DecodeBlock returns 3 bytes per 4-character group, counting padded groups in full, so the
  // count can include trailing zero bytes.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  decoded.resize(static_cast<std::size_t>(n));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();  // Base64 padding
  EXPECT_EQ(decoded, appIconSvg());
  EXPECT_NE(appIconSvg().find("viewBox=\"0 0 1024 1024\""), std::string::npos);
  EXPECT_NE(appIconSvg().find("rx=\"300\""), std::string::npos);
  EXPECT_NE(appIconSvg().find("<title>Pindral</title>"), std::string::npos);
  EXPECT_NE(r.body.find("width=\"56\" height=\"56\" alt=\"Pindral\""), std::string::npos);
}

// Each row breaks the template in its own way: an unknown field, an if left open, a lone else, an
// action never closed, an action inside a tag, an unquoted attribute, a boolean printed, a
// non-boolean tested, and a branch that splits an attribute. Only the last, well-formed template
// parses.
TEST(PageTemplate, ParseErrorsStopTheTemplate) {
  const char* broken[] = {
      "<p>{{.Unknown}}</p>",
      "<p>{{if .Cancelled}}x</p>",
      "<p>{{else}}</p>",
      "<p>{{.Styles</p>",
      "<p {{.Icon}}>x</p>",
      "<a href={{.Resume}}>x</a>",
      "<p>{{.Cancelled}}</p>",
      "<p>{{if .Styles}}x{{end}}</p>",
      "{{if .Cancelled}}<a href=\"{{else}}<b>{{end}}x",
  };
  for (const char* t : broken) {
    EXPECT_FALSE(parseLoginCallbackTemplate(t).ok()) << t;
  }
  EXPECT_TRUE(
      parseLoginCallbackTemplate("<style>{{.Styles}}</style><a href=\"{{.Resume}}\">x</a>").ok());
}

TEST(PageTemplate, ValuesAreEscapedForTheirContext) {
  // The value stored for each name fixes that slot's kind: a plain string, SafeCSS or SafeURL.
  TemplateData fields{
      {"T", std::string()}, {"U", std::string()}, {"C", SafeCSS{}}, {"S", SafeURL{}}};
  auto t = PageTemplate::parse("t",
                               "<p title=\"{{.T}}\">{{.T}}</p><a href=\"{{.U}}\"></a><img "
                               "src=\"{{.S}}\"><style>{{.C}}</style>",
                               fields);
  ASSERT_TRUE(t.ok()) << t.error().message();
  // Plain strings are HTML-escaped in both text and attributes, so <b>"&' becomes
  // &lt;b&gt;&#34;&amp;&#39;. A plain string holding a javascript: URL in href becomes #ZgotmplZ.
  // SafeURL and SafeCSS values pass through unchanged.
  auto out = t->render({{"T", std::string("<b>\"&'")},
                        {"U", std::string("javascript:alert(1)")},
                        {"C", SafeCSS{"a>b{color:red}"}},
                        {"S", SafeURL{"data:image/png;base64,AA=="}}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(
      *out,
      "<p title=\"&lt;b&gt;&#34;&amp;&#39;\">&lt;b&gt;&#34;&amp;&#39;</p><a href=\"#ZgotmplZ\"></a>"
      "<img src=\"data:image/png;base64,AA==\"><style>a>b{color:red}</style>");
  // A style sheet that would end its element is refused at render time.
  auto bad = t->render({{"T", std::string()},
                        {"U", std::string()},
                        {"C", SafeCSS{"</style><script>x</script>"}},
                        {"S", SafeURL{}}});
  EXPECT_FALSE(bad.ok());
}

// Icon is a SafeURL placed in a style element. The template parses but fails at render, and
// writeLoginCallbackWith then answers 500 with a short plain hint while keeping the headers
// already set.
TEST(LoginCallbackPage, RenderFailureAnswers500WithAHint) {
  // A template whose style slot is filled by the wrong kind fails when rendered.
  auto t = PageTemplate::parse(
      "login callback", "<style>{{.Icon}}</style>",
      TemplateData{
          {"Icon", SafeURL{}}, {"Styles", SafeCSS{}}, {"Resume", SafeURL{}}, {"Cancelled", false}});
  ASSERT_TRUE(t.ok());
  Response r;
  r.headers.set("Cache-Control", "no-store");
  writeLoginCallbackWith(*t, r, false);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Return to Pindral to finish signing in.");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace pindral
