/*
 * Dispatches page calls by name to two tables: table_ handlers take decoded Json arguments, raw_
 * handlers take the argument text. call tries table_ first, while callText tries raw_ first so raw
 * handlers see the text as sent.
 */
#include "core/app/bindings.h"

#include "core/base/json_depth.h"

namespace pindral {

std::vector<std::string> Bindings::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : table_) out.push_back(k);
  for (const auto& [k, v] : raw_) out.push_back(k);
  return out;
}

BindingSignature Bindings::signature(const std::string& name) const {
  auto it = signatures_.find(name);
  return it == signatures_.end() ? BindingSignature{} : it->second;
}

Result<Json> Bindings::call(const std::string& name, const Json& args,
                            const Caller& caller) const {
  auto it = table_.find(name);
  if (it != table_.end()) return it->second(caller, args);
  auto raw = raw_.find(name);
  // A raw handler reached with decoded arguments gets them re-serialized by dump(), so its text
  // can differ from the page's original.
  if (raw != raw_.end()) return raw->second(caller, args.dump());
  return Error("unknown method " + name);
}

Result<Json> Bindings::callText(const std::string& name, std::string_view argsJson,
                                const Caller& caller) const {
  auto raw = raw_.find(name);
  if (raw != raw_.end()) return raw->second(caller, argsJson);
  auto it = table_.find(name);
  if (it == table_.end()) return Error("unknown method " + name);
  // Nesting is checked before parsing; with exceptions off, invalid text comes back as a discarded
  // value rather than throwing.
  if (!jsonNestingWithin(argsJson)) return Error(name + ": the arguments are nested too deeply");
  Json args = Json::parse(argsJson.begin(), argsJson.end(), nullptr, false);
  if (args.is_discarded()) return Error(name + ": the arguments are not valid JSON");
  return it->second(caller, args);
}

}  // namespace pindral
