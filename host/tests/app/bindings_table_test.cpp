// The registered bindings against the host's full table: every name, what the page passes and
// what it gets back. A binding that goes missing, or changes its arguments or result, fails here.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/app/app.h"
#include "core/app/registry.h"

namespace pindral {
namespace {

using Sig = BindingSignature;

// The expected table, built once on first call. Each name maps to its argument kinds in order and
// its result kind, written as plain words so both sides compare as text.
const std::map<std::string, Sig>& fullTable() {
  static const std::map<std::string, Sig> table = {
      {"BeginLogin", {{"text"}, "text, or error"}},
      {"CancelLogin", {{}, "nothing"}},
      {"CloseMeetingPrompt", {{}, "nothing"}},
      {"CloseWindow", {{}, "nothing"}},
      {"ConnectAgents", {{"text", "list of text", "text", "text"}, "list of text, or error"}},
      {"DetectAgents", {{}, "list of text"}},
      {"DiscardMeeting", {{}, "error or nothing"}},
      {"DisconnectAgents", {{"text"}, "error or nothing"}},
      {"ExportWorkspace", {{"list of ExportEntry"}, "text, or error"}},
      {"ForgetPindralSession", {{"text"}, "error or nothing"}},
      {"GetLocalEncryptionKey", {{"boolean"}, "text, or error"}},
      {"KeepPindralSession", {{"text", "text"}, "error or nothing"}},
      {"MeetingDetection", {{}, "boolean"}},
      {"OpenExternal", {{"text"}, "error or nothing"}},
      {"OpenLogin", {{"text"}, "error or nothing"}},
      {"OpenWindow", {{"text"}, "error or nothing"}},
      {"PauseMeeting", {{"boolean"}, "nothing"}},
      {"PrintPage", {{}, "nothing"}},
      {"RefreshPindralSession", {{"text"}, "renewed, or error"}},
      {"Reload", {{}, "nothing"}},
      {"RevealRecording", {{"text"}, "error or nothing"}},
      {"SaveDrawing", {{"text", "text"}, "error or nothing"}},
      {"SaveMarkdown", {{"text", "text"}, "error or nothing"}},
      {"SetFileUnsaved", {{"boolean"}, "nothing"}},
      {"SetRecording", {{"boolean"}, "nothing"}},
      {"SetUnsaved", {{"boolean"}, "nothing"}},
      {"ShowMeetingBar", {{"text", "text", "text", "text"}, "nothing"}},
      {"ShowMeetingPrompt", {{"text", "text", "text", "text", "text"}, "nothing"}},
      {"SignInPath", {{}, "text"}},
      {"StartDictation", {{"text"}, "nothing"}},
      {"StartMeeting", {{"text"}, "text, or error"}},
      {"StopDictation", {{}, "nothing"}},
      {"StopMeeting", {{}, "nothing"}},
      {"TakeOpenedPath", {{}, "text"}},
      {"WaitForLogin", {{}, "text, or error"}},
  };
  return table;
}


// Flattens a signature into one string so a mismatch prints both sides in full. For example, args
// {"text", "text"} with result "error or nothing" becomes "(text, text) -> error or nothing", and
// no args gives "() -> nothing".
std::string describe(const Sig& s) {
  std::string out = "(";
  for (std::size_t i = 0; i < s.args.size(); ++i) out += (i ? ", " : "") + s.args[i];
  return out + ") -> " + s.result;
}

TEST(BindingsTable, EveryBindingOfTheTableIsRegisteredWithItsArgumentsAndResult) {
  // Pins the table's own size, so deleting a row from it cannot quietly shrink what is checked.
  ASSERT_EQ(fullTable().size(), 35u);
  App app;
  Bindings bindings;
  registerAllBindings(bindings, app);

  std::set<std::string> registered;
  // Names go into a set for lookup; a name registered twice counts once.
  for (const auto& name : bindings.names()) registered.insert(name);
  // A binding that is registered but absent from the table fails, named in the message.
  for (const auto& name : registered) {
    EXPECT_TRUE(fullTable().count(name)) << name << " is registered but not in the table";
  }
  std::set<std::string> missing;
  for (const auto& [name, sig] : fullTable()) {
    // Missing names are gathered instead of failing one by one, and skipping them means a
    // signature is only asked for under a registered name.
    if (!registered.count(name)) {
      missing.insert(name);
      continue;
    }
    EXPECT_EQ(describe(bindings.signature(name)), describe(sig)) << name;
  }
  // Reports every missing binding in one message, with the names separated by spaces.
  EXPECT_TRUE(missing.empty()) << "not registered: " << [&] {
    std::string names;
    for (const auto& name : missing) names += name + " ";
    return names;
  }();
}

}  // namespace
}  // namespace pindral
