/*
 * Tests for documentRoutes, which wraps a next handler (here a file server over an in-memory tree)
 * and sits in front of it. Page paths are rewritten to their HTML file, get the bridge tag
 * injected at the first plain "<head>", and get security headers plus content-security policies
 * taken from a shared PagePolicyCache. A runtime endpoint is gated on method and Origin, and the
 * bridge script is answered directly. Other paths reach the file server unchanged. The policy
 * tests check that computePagePolicies builds the directive strings in a fixed order and that the
 * cache computes them only once, even when first used from many threads.
 */
#include "core/web_routes/web_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/shell/carried_tree.h"
#include "core/shell/file_server.h"

namespace pindral {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds one plain inline script and one module script loaded by src; the policy test expects only
// the plain inline script to be hashed.
const char* kAppHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script>document.x=1;</script>"
    "<script type=\"module\" src=\"/assets/main.js\"></script></head><body></body></html>";

// Every origin here reappears word for word in the expected policy strings below, so changing a
// value means changing those expectations too.
DeploymentSettings settings() {
  DeploymentSettings s;
  s.serviceOrigin = "https://pindral.test";
  s.apiOrigin = "https://api.pindral.test";
  s.authOrigin = "https://auth.pindral.test";
  s.contentOrigin = "https://content.pindral.test";
  s.realtimeOrigin = "wss://*.rt.pindral.test";
  s.identityApiOrigin = "https://idp.test";
  s.googleApiOrigin = "https://g.test";
  s.analyticsScriptOrigin = "https://tags.test";
  s.analyticsOrigins = {"https://*.a1.test", "https://*.a2.test", "https://*.gtm.test"};
  return s;
}

// Captures one routed request. servedPath stays empty when the next handler was never reached,
// which the guard test relies on.
struct Routed {
  int status = 0;
  Headers headers;
  std::string body;
  std::string servedPath;  // what the file server was asked for
};

class DocumentRoutesTest : public ::testing::Test {
 protected:
  DocumentRoutesTest() {
    tree_ = CarriedTree::fromMap({
        {"app.html", kAppHtml},
        {"index.html", "<html><head><title>i</title></head></html>"},
        {"diagram.html", "<html><head></head><body>d</body></html>"},
        {"terms.html", "<html><head></head>terms</html>"},
        {"other.html", "<html><head lang=\"en\"></head></html>"},
        {"assets/chunk.js", "export const x = '<head>';"},
    });
    files_ = fileServer(tree_);
    // The cache reads app.html from the same tree, so the header checks can compare against
    // policies_->get() instead of repeating the policy text.
    policies_ = std::make_shared<PagePolicyCache>(
        [this]() -> std::optional<std::string> { return std::string(*tree_.find("app.html")); },
        settings());
  }

  Routed route(const std::string& method, const std::string& path,
               const std::string& origin = "<none>") {
    Routed out;
    // Records the path the file server was actually asked for, after any rewrite by the routes.
    Handler spy = [&](Request r, Respond respond) {
      out.servedPath = r.path;
      files_(std::move(r), std::move(respond));
    };
    Request req;
    req.method = method;
    req.path = path;
    if (origin != "<none>") req.headers.set("Origin", origin);
    // The results are read right after this call, so the test expects the response to be delivered
    // before documentRoutes returns.
    documentRoutes(spy, policies_)(req, [&](Response r) {
      out.status = r.status;
      out.headers = r.headers;
      out.body = r.body;
    });
    return out;
  }

  CarriedTree tree_;
  Handler files_;
  std::shared_ptr<PagePolicyCache> policies_;
};

// Any path under /app and its aliases, including "", "/" and "//", maps to app.html, while
// /diagram/ and /terms map to their own files.
TEST_F(DocumentRoutesTest, PagePathsServeTheirFileWithHeadersAndBridgeTag) {
  struct Case {
    std::string path;
    std::string file;
  } cases[] = {
      {"/app", "/app.html"},          {"/app/", "/app.html"},
      {"/app/workspaces/w/notes/n", "/app.html"},
      {"/public/abc", "/app.html"},   {"/support", "/app.html"},
      {"/admin/users/x", "/app.html"}, {"/", "/app.html"},
      {"//", "/app.html"},            {"", "/app.html"},
      {"/diagram/", "/diagram.html"}, {"/terms", "/terms.html"},
      {"/index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Routed r = route("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.servedPath, c.file);
    EXPECT_THAT(r.body, HasSubstr(kBridgeTag));
    // The tag must sit at the first "<head>" in the body, so no untagged head may come before it.
    EXPECT_EQ(r.body.find("<head>"), r.body.find(kBridgeTag));
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), policies_->get().enforced);
    EXPECT_EQ(r.headers.get("Content-Security-Policy-Report-Only"), policies_->get().reportOnly);
    // Content-Length must describe the body after the tag was added, not the file's original size.
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  }
}

// "/apple" only shares a prefix with "/app" and is not a page path; asking for "/app.html" by file
// name gets neither headers nor tag, unlike "/index.html".
TEST_F(DocumentRoutesTest, OtherPathsPassThroughUntouched) {
  for (const std::string path : {"/apple", "/terms.html", "/assets/chunk.js", "/app.html"}) {
    SCOPED_TRACE(path);
    Routed r = route("GET", path);
    EXPECT_EQ(r.servedPath, path);
    EXPECT_FALSE(r.headers.has("Content-Security-Policy"));
    EXPECT_FALSE(r.headers.has("X-Content-Type-Options"));
    EXPECT_EQ(r.body.find(kBridgeTag), std::string::npos);
  }
  // A script that happens to contain "<head>" is not HTML and keeps its bytes.
  EXPECT_EQ(route("GET", "/assets/chunk.js").body, "export const x = '<head>';");
}

// Only a bare "<head>" receives the tag; "<head lang=...>" is left as served.
TEST_F(DocumentRoutesTest, HeadWithAttributesGetsNoTagAndMissingFilesPassTheir404) {
  Routed attrs = route("GET", "/other.html");
  EXPECT_EQ(attrs.body, "<html><head lang=\"en\"></head></html>");

  // "/privacy" has no file in this tree: the file server's 404 passes through, with the
  // security headers, and its plain-text body gets no tag.
  Routed missing = route("GET", "/privacy");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers.get("Content-Length"), std::to_string(missing.body.size()));
}

TEST_F(DocumentRoutesTest, RuntimeEndpointGuard) {
  struct Case {
    std::string method;
    std::string origin;
    bool allowed;
  } cases[] = {
      {"POST", "<none>", true},
      {"POST", "", true},
      {"POST", "pindral-app://localhost", true},
      {"POST", "pindral-app://localhost/", false},
      {"POST", "https://evil.example", false},
      {"GET", "<none>", false},
      {"PUT", "pindral-app://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    Routed r = route(c.method, kRuntimeEndpoint, c.origin);
    if (c.allowed) {
      EXPECT_EQ(r.servedPath, kRuntimeEndpoint);  // reached the next handler
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Not allowed");
      // An empty servedPath proves the request was refused before reaching the file server.
      EXPECT_EQ(r.servedPath, "");
    }
  }
}

// The bridge script never reaches the file server and carries exactly two headers, so none of the
// page security headers are added to it.
TEST_F(DocumentRoutesTest, BridgeScriptIsServedWithExactlyItsHeaders) {
  Routed r = route("GET", "/desktop-bridge.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bridgeScript());
  ASSERT_EQ(r.headers.items().size(), 2u);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(r.body, HasSubstr("import(\"/pindral/runtime.js\")"));
}

TEST(PagePoliciesTest, HashesTheFirstPlainScriptAndOrdersTheDirectives) {
  PagePolicies p = computePagePolicies(std::string(kAppHtml), settings());
  // sha256("document.x=1;") in standard Base64.
  EXPECT_THAT(p.reportOnly,
              HasSubstr("script-src 'self' pindral-app: 'wasm-unsafe-eval' "
                        "'sha256-wcXLxjbch2nrOI8iOhRDMUjfQcXz7EeaB7kPD58XP2E=' https://tags.test; "));
  // The enforced policy holds only frame-src, object-src and base-uri; everything else stays
  // report-only.
  EXPECT_EQ(p.enforced,
            "frame-src pindral-app://localhost/diagram https://content.pindral.test; "
            "object-src 'none'; base-uri 'self'");
  EXPECT_THAT(p.reportOnly, StartsWith("default-src 'self' pindral-app:; script-src"));
  EXPECT_THAT(p.reportOnly,
              HasSubstr("connect-src 'self' pindral-app: https://pindral.test https://api.pindral.test "
                        "https://auth.pindral.test wss://*.rt.pindral.test https://idp.test "
                        "https://g.test https://*.a1.test https://*.a2.test https://*.gtm.test; "
                        "worker-src 'self' pindral-app: blob:; form-action 'self' pindral-app: "
                        "https://auth.pindral.test; frame-src"));
  EXPECT_THAT(p.reportOnly,
              ::testing::EndsWith("base-uri 'self'; report-uri https://api.pindral.test/policy-report"));

  // With no HTML, or with only an inline module script, there is no hash, and script-src goes
  // straight from 'wasm-unsafe-eval' to the analytics origin.
  for (const std::optional<std::string>& html :
       {std::optional<std::string>(), std::optional<std::string>("<script type=\"module\">x</script>")}) {
    PagePolicies bare = computePagePolicies(html, settings());
    EXPECT_THAT(bare.reportOnly,
                HasSubstr("script-src 'self' pindral-app: 'wasm-unsafe-eval' https://tags.test; "));
  }
}

// Eight threads call get() together; the reader's counter must end at 1, and every thread must see
// the same policy string.
TEST(PagePoliciesTest, ConcurrentFirstUsesComputeOnce) {
  std::atomic<int> reads{0};
  PagePolicyCache cache(
      [&]() -> std::optional<std::string> {
        ++reads;
        return std::string(kAppHtml);
      },
      settings());
  std::vector<std::future<std::string>> loads;
  for (int i = 0; i < 8; ++i) {
    loads.push_back(std::async(std::launch::async, [&] { return cache.get().reportOnly; }));
  }
  std::string first = loads[0].get();
  for (std::size_t i = 1; i < loads.size(); ++i) EXPECT_EQ(loads[i].get(), first);
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace pindral
