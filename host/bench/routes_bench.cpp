// Requests per second through the local routes for the app page and for a script chunk of the
// carried web client, as the shell serves them (routes, runtime, file server), without WebKit.
#include <benchmark/benchmark.h>

#include <string>

#include "core/config/deployment.h"
#include "core/shell/carried_tree.h"
#include "core/shell/file_server.h"
#include "core/web_routes/web_routes.h"

namespace pindral {
namespace {

struct Fixture {
  Fixture() {
    root = carriedTree().subTree("frontend/dist").value();
    policies = std::make_shared<PagePolicyCache>(
        [this]() -> std::optional<std::string> { return std::string(*root.find("app.html")); },
        builtInDeployment());
    handler = documentRoutes(fileServer(root), policies);
    // The largest script chunk stands in for a typical module load.
    std::size_t best = 0;
    for (const auto& name : chunkNames()) {
      std::size_t size = root.find(name)->size();
      if (size > best) {
        best = size;
        chunk = "/" + name;
      }
    }
  }
  std::vector<std::string> chunkNames() {
    std::vector<std::string> names;
    // The carried tree is small; walk the names the app page references.
    std::string html(*root.find("app.html"));
    for (std::size_t at = html.find("/assets/"); at != std::string::npos; at = html.find("/assets/", at + 1)) {
      std::size_t end = html.find('"', at);
      std::string name = html.substr(at + 1, end - at - 1);
      if (name.size() > 3 && name.substr(name.size() - 3) == ".js" && root.find(name)) names.push_back(name);
    }
    return names;
  }
  CarriedTree root;
  std::shared_ptr<PagePolicyCache> policies;
  Handler handler;
  std::string chunk;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void serve(benchmark::State& state, const std::string& path) {
  Handler& handler = fixture().handler;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Request r;
    r.path = path;
    handler(std::move(r), [&](Response resp) {
      bytes += resp.body.size();
      benchmark::DoNotOptimize(resp.body.data());
    });
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_AppPage(benchmark::State& state) { serve(state, "/app/workspaces/w/notes/n"); }
void BM_ScriptChunk(benchmark::State& state) { serve(state, fixture().chunk); }

BENCHMARK(BM_AppPage);
BENCHMARK(BM_ScriptChunk);

}  // namespace
}  // namespace pindral

BENCHMARK_MAIN();
