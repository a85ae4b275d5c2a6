#include "core/shell/runtime.h"

#include <gtest/gtest.h>

#include <future>

#include "core/base/tracked_tasks.h"

namespace pindral {
namespace {

struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

class RuntimeEndpointTest : public ::testing::Test {
 protected:
  RuntimeEndpointTest() {
    auto b = std::make_shared<Bindings>();
    b->add("Echo", [](const Caller&, std::string s, bool flag) -> Result<std::string> {
      return s + (flag ? "!" : "");
    });
    b->add("Fail", [](const Caller&) -> Status { return Error("exact failure text"); });
    b->add("Who", [](const Caller& c) { return c.window; });
    b->add("Boom", [](const Caller&) -> Status { throw std::runtime_error("kaput"); });
    b->add("List", [](const Caller&, std::vector<std::string> v) {
      return static_cast<std::int64_t>(v.size());
    });
    b->add("Nothing", [&](const Caller&) { ++nothingCalls; });
    bindings = b;
    makeEndpoint(kMaxUploadBytes);
  }

  void makeEndpoint(std::uint64_t maxUploadBytes) {
    endpoint = std::make_unique<RuntimeEndpoint>(
        bindings,
        [this](const std::string& w) {
          std::lock_guard<std::mutex> lock(mu);
          ready.push_back(w);
        },
        maxUploadBytes);
    handler = endpoint->wrap([](Request, Respond respond) { respond(textResponse(404, "files")); });
  }

  Answer post(const std::string& body, const std::string& window = "main", bool local = true,
              Headers headers = {}, bool marked = true) {
    if (marked) headers.set(kRuntimeCallHeader, endpoint->callMarker());
    Request r;
    r.method = "POST";
    r.path = "/pindral/runtime";
    r.body = body;
    r.window = window;
    r.fromLocalPage = local;
    r.headers = std::move(headers);
    std::promise<Answer> done;
    handler(r, [&](Response resp) {
      Answer a;
      a.status = resp.status;
      a.text = resp.body;
      a.body = Json::parse(resp.body, nullptr, false);
      done.set_value(a);
    });
    return done.get_future().get();
  }

  // One part of a call sent in parts, as the runtime module sends a large call.
  Answer part(const std::string& body, const std::string& header,
              const std::string& window = "main", const std::string& length = "") {
    Headers h;
    h.set("X-Pindral-Part", header);
    if (!length.empty()) h.set("X-Pindral-Length", length);
    return post(body, window, true, std::move(h));
  }

  TrackedTasks tasks;
  std::shared_ptr<Bindings> bindings;
  std::unique_ptr<RuntimeEndpoint> endpoint;
  Handler handler;
  std::mutex mu;
  std::vector<std::string> ready;
  std::atomic<int> nothingCalls{0};
};

TEST_F(RuntimeEndpointTest, CallsResolveOrRejectWithTheExactText) {
  EXPECT_EQ(post(R"({"name":"main.App.Echo","args":["hi",true]})").body,
            Json({{"result", "hi!"}}));
  EXPECT_EQ(post(R"({"args":["hi",false],"name":"main.App.Echo"})").body,
            Json({{"result", "hi"}}));
  EXPECT_EQ(post(R"({"name":"main.App.Fail","args":[]})").body,
            Json({{"error", "exact failure text"}}));
  EXPECT_EQ(post(R"({"name":"main.App.Who","args":[]})", "page-3").body,
            Json({{"result", "page-3"}}));
  EXPECT_EQ(post(R"({"name":"main.App.Who","args":[]})", "").body, Json({{"result", "main"}}));
  EXPECT_EQ(post(R"({"name":"main.App.List","args":[["a","b","c"]]})").body,
            Json({{"result", 3}}));
  EXPECT_EQ(post(R"({"name":"main.App.Nothing","args":[]})").body, Json({{"result", nullptr}}));
}

TEST_F(RuntimeEndpointTest, BadCallsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "malformed call"},
      {R"({"args":[]})", "malformed call"},
      {R"({"name":"main.App.Missing","args":[]})", "unknown method Missing"},
      {R"({"name":"other.Thing","args":[]})", "unknown method other.Thing"},
      {R"({"name":"main.App.Echo","args":["x"]})", "Echo takes 2 arguments, not 1"},
      {R"({"name":"main.App.Echo","args":["x",true,3]})", "Echo takes 2 arguments, not 3"},
      {R"({"name":"main.App.Echo","args":[1,true]})", "Echo: argument 1 must be text"},
      {R"({"name":"main.App.Echo","args":["x","true"]})", "Echo: argument 2 must be a boolean"},
      {R"({"name":"main.App.List","args":[["a",2]]})", "List: argument 1 must be a list"},
      {R"({"name":"main.App.Nothing","args":{}})", "Nothing: the arguments must be a list"},
      {R"({"name":"main.App.Echo","args":["x",tru]})", "Echo: the arguments are not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = post(c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Json({{"error", c.error}}));
  }
  EXPECT_EQ(post(R"({"name":"main.App.Nothing","args":[1]})").body,
            Json({{"error", "Nothing takes 0 arguments, not 1"}}));
  EXPECT_EQ(nothingCalls.load(), 0);
}

TEST_F(RuntimeEndpointTest, AThrowingBindingBecomesAnErrorNotACrash) {
  EXPECT_EQ(post(R"({"name":"main.App.Boom","args":[]})").body,
            Json({{"error", "Boom failed: kaput"}}));
}

TEST_F(RuntimeEndpointTest, OnlyLocalPagesMayCall) {
  Answer a = post(R"({"name":"main.App.Nothing","args":[]})", "main", /*local=*/false);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.text, "Not allowed");
  EXPECT_EQ(nothingCalls.load(), 0);
}

TEST_F(RuntimeEndpointTest, CallsWithoutTheRuntimeMarkerAreRefused) {
  // A frame of another origin inside a local page, a form post or a beacon: the web view shows a
  // local page, but the request lacks the header only the runtime module sends.
  const std::string call = R"({"name":"main.App.Nothing","args":[]})";
  // Another endpoint (another process) has another marker.
  RuntimeEndpoint other(bindings, nullptr);
  EXPECT_NE(other.callMarker(), endpoint->callMarker());
  EXPECT_EQ(endpoint->callMarker().size(), 32u);
  for (const std::string& value : {std::string(), std::string("1"), other.callMarker(),
                                   endpoint->callMarker() + " "}) {
    SCOPED_TRACE(value);
    Headers h;
    h.set(kRuntimeCallHeader, value);
    Answer a = post(call, "main", true, std::move(h), /*marked=*/false);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.text, "Not allowed");
  }
  Answer bare = post(call, "main", true, {}, /*marked=*/false);
  EXPECT_EQ(bare.status, 403);
  // The marker with a foreign origin: a CORS request of a frame that learnt it somehow.
  Headers foreign;
  foreign.set("Origin", "http://127.0.0.1:8789");
  EXPECT_EQ(post(call, "main", true, std::move(foreign)).status, 403);
  // Parts of a large call need it too.
  Headers parted;
  parted.set("X-Pindral-Part", "p/0/last");
  EXPECT_EQ(post(call, "main", true, std::move(parted), /*marked=*/false).status, 403);
  EXPECT_EQ(nothingCalls.load(), 0);
  EXPECT_EQ(post(call).body, Json({{"result", nullptr}}));
  EXPECT_EQ(nothingCalls.load(), 1);
}

TEST_F(RuntimeEndpointTest, DeeplyNestedCallsAreRefusedWithoutHarm) {
  const std::size_t depth = 1000000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // Both shapes: the one the runtime module sends, and any other, which is parsed whole.
  EXPECT_EQ(post(R"({"name":"main.App.List","args":)" + deep + "}").body,
            Json({{"error", "List: the arguments are nested too deeply"}}));
  EXPECT_EQ(post(R"({"args":)" + deep + R"(,"name":"main.App.List"})").body,
            Json({{"error", "malformed call"}}));
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(post(R"({"args":[")" + std::string(depth, '[') + R"(",true],"name":"main.App.Echo"})")
                .body["result"]
                .get<std::string>()
                .size(),
            depth + 1);
  EXPECT_EQ(nothingCalls.load(), 0);
}

TEST_F(RuntimeEndpointTest, WindowNameAndReady) {
  EXPECT_EQ(post(R"({"name":"window.name"})", "page-2").body, Json({{"result", "page-2"}}));
  post(R"({"name":"ready"})", "page-2");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ready, std::vector<std::string>{"page-2"});
}

TEST_F(RuntimeEndpointTest, ServesTheRuntimeModuleAndPassesOtherPaths) {
  Request r;
  r.path = "/pindral/runtime.js";
  Response got;
  handler(r, [&](Response resp) { got = resp; });
  EXPECT_EQ(got.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(got.body, runtimeModule(endpoint->callMarker()));
  EXPECT_NE(got.body.find('"' + endpoint->callMarker() + '"'), std::string::npos);
  // A module load of another origin (always cors-mode, so it names its origin) gets nothing.
  r.headers.set("Origin", "http://127.0.0.1:8789");
  handler(r, [&](Response resp) { got = resp; });
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "Not allowed");
  r.headers.remove("Origin");
  r.path = "/elsewhere";
  handler(r, [&](Response resp) { got = resp; });
  EXPECT_EQ(got.body, "files");
}

TEST_F(RuntimeEndpointTest, ALargeCallInPartsRunsOnceWhenTheLastPartArrives) {
  const Json nothing = Json({{"result", nullptr}});
  // The text is cut anywhere, even inside a UTF-8 sequence; the host joins bytes.
  const std::string body = R"({"name":"main.App.Echo","args":["Grüße, 世界",true]})";
  const std::size_t cut1 = body.find("\xC3") + 1, cut2 = body.find("\xE4") + 2;
  EXPECT_EQ(part(body.substr(0, cut1), "up-1/0/more", "main", std::to_string(body.size())).body,
            nothing);
  EXPECT_EQ(part(body.substr(cut1, cut2 - cut1), "up-1/1/more").body, nothing);
  EXPECT_EQ(part(body.substr(cut2), "up-1/2/last").body, Json({{"result", "Grüße, 世界!"}}));

  // The call runs only once its text is complete, and a single last part is a whole call.
  EXPECT_EQ(part(R"({"name":"main.App.Nothing",)", "a/0/more").body, nothing);
  EXPECT_EQ(nothingCalls.load(), 0);
  EXPECT_EQ(part(R"("args":[]})", "a/1/last").body, nothing);
  EXPECT_EQ(nothingCalls.load(), 1);
  EXPECT_EQ(part(R"({"name":"main.App.Nothing","args":[]})", "b/0/last").body, nothing);
  EXPECT_EQ(nothingCalls.load(), 2);
  // A finished upload is gone: its id starts afresh.
  EXPECT_EQ(part(R"({"name":"main.App.Nothing","args":[]})", "a/1/last").body,
            Json({{"error", "malformed call"}}));
}

TEST_F(RuntimeEndpointTest, PartsOutOfOrderOrFromAnotherWindowAreRefusedAndDropTheUpload) {
  const Json malformed = Json({{"error", "malformed call"}});
  const std::string head = R"({"name":"main.App.Nothing",)", tail = R"("args":[]})";
  // Another window cannot finish this window's upload, and the upload survives the attempt.
  part(head, "w/0/more", "page-1");
  EXPECT_EQ(part(tail, "w/1/last", "page-2").body, malformed);
  EXPECT_EQ(part(tail, "w/1/last", "page-1").body, Json({{"result", nullptr}}));
  EXPECT_EQ(nothingCalls.load(), 1);

  // A skipped, repeated or restarted part ends the upload: its later parts fail too.
  for (const char* wrong : {"x/2/last", "x/0/more"}) {
    SCOPED_TRACE(wrong);
    part(head, "x/0/more");
    EXPECT_EQ(part(tail, wrong).body, malformed);
    EXPECT_EQ(part(tail, "x/1/last").body, malformed);
  }
  for (const char* header : {"", "x", "x/0", "x/0/done", "x//more", "/0/more", "x/a/more",
                             "x y/0/more", "x/0/more/1", "x/-1/last"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(part(head + tail, header).body, malformed);
  }
  EXPECT_EQ(nothingCalls.load(), 1);
}

TEST_F(RuntimeEndpointTest, OpenUploadsAreBoundedInSizeAndNumber) {
  makeEndpoint(/*maxUploadBytes=*/64);
  const std::string head = R"({"name":"main.App.Nothing",)";
  part(head, "big/0/more");
  EXPECT_EQ(part(std::string(64, ' '), "big/1/more").body, Json({{"error", "call too large"}}));
  // The refused upload gave its room back.
  part(head, "ok/0/more");
  EXPECT_EQ(part(R"("args":[]})", "ok/1/last").body, Json({{"result", nullptr}}));

  // A reservation from the page's length hint counts as held, and a hint past the limit reserves
  // nothing, so the hint cannot make the host set aside more than the limit.
  makeEndpoint(/*maxUploadBytes=*/64);
  part(head, "hinted/0/more", "main", "60");
  EXPECT_EQ(endpoint->heldUploadBytes(), 60u);
  EXPECT_EQ(part(head, "other/0/more").body, Json({{"error", "call too large"}}));
  EXPECT_EQ(part(R"("args":[]})", "hinted/1/last").body, Json({{"result", nullptr}}));
  EXPECT_EQ(endpoint->heldUploadBytes(), 0u);
  makeEndpoint(/*maxUploadBytes=*/4096);
  for (std::size_t i = 0; i < kMaxOpenUploads; ++i) {
    part(head, "h" + std::to_string(i) + "/0/more", "main", "4096");
  }
  EXPECT_EQ(endpoint->heldUploadBytes(), 4096u);

  // Past the most open uploads, the oldest gives way.
  makeEndpoint(kMaxUploadBytes);
  for (std::size_t i = 0; i <= kMaxOpenUploads; ++i)
    part(head, "u" + std::to_string(i) + "/0/more");
  EXPECT_EQ(part(R"("args":[]})", "u0/1/last").body, Json({{"error", "malformed call"}}));
  EXPECT_EQ(part(R"("args":[]})", "u1/1/last").body, Json({{"result", nullptr}}));
  EXPECT_EQ(nothingCalls.load(), 3);
}

TEST(EventScriptTest, EncodesNameAndValueAsJson) {
  EXPECT_EQ(eventDispatchScript("meeting-text", "me\t1\t\"hi\"</script>"),
            "window.__pindralRuntime && window.__pindralRuntime.dispatch(\"meeting-text\", "
            "\"me\\t1\\t\\\"hi\\\"</script>\");");
}

}  // namespace
}  // namespace pindral
