// The call bridge's table of bindings: each entry decodes the page's JSON arguments into typed
// C++ values, runs the binding and encodes its result. Decoding is strict (a number is not text,
// too few or too many arguments are refused) so a malformed call never reaches a binding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace pindral {

using Json = nlohmann::json;

// The window that made a binding call; "main" when the call carried no window.
struct Caller {
  std::string window = "main";
};

// Strict decoders for argument types. Types of other areas provide
// `bool decodeArg(const Json&, T&)` in their own namespace (found by argument-dependent lookup).
inline bool decodeArg(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
inline bool decodeArg(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}
inline bool decodeArg(const Json& j, std::int64_t& out) {
  if (!j.is_number_integer()) return false;
  out = j.get<std::int64_t>();
  return true;
}
template <typename T>
bool decodeArg(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) return false;
  out.clear();
  out.reserve(j.size());
  for (const Json& item : j) {
    T value{};
    if (!decodeArg(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Encoders for results; other areas provide `Json encodeResult(const T&)` for their types.
inline Json encodeResult(const std::string& v) { return v; }
inline Json encodeResult(bool v) { return v; }
inline Json encodeResult(std::int64_t v) { return v; }
inline Json encodeResult(const std::vector<std::string>& v) { return v; }

// The names under which a binding's argument and result types are listed in its signature
// ("text", "boolean", "list of text", ...). Types of other areas provide
// `std::string bindingTypeName(TypeTag<T>)` in their own namespace.
template <typename T>
struct TypeTag {};
inline std::string bindingTypeName(TypeTag<std::string>) { return "text"; }
inline std::string bindingTypeName(TypeTag<bool>) { return "boolean"; }
inline std::string bindingTypeName(TypeTag<std::int64_t>) { return "whole number"; }
template <typename T>
std::string bindingTypeName(TypeTag<std::vector<T>>) {
  return "list of " + bindingTypeName(TypeTag<T>{});
}

// What the page passes to a binding and what it gets back, in the words of the bindings table:
// arguments {"text", "boolean"}; result "nothing", "error or nothing", "text", "text, or error".
struct BindingSignature {
  std::vector<std::string> args;
  std::string result;
  bool operator==(const BindingSignature&) const = default;
};

template <typename T>
struct ArgTypeName {
  static constexpr const char* value = "a value of another kind";
};
template <>
struct ArgTypeName<std::string> {
  static constexpr const char* value = "text";
};
template <>
struct ArgTypeName<bool> {
  static constexpr const char* value = "a boolean";
};
template <>
struct ArgTypeName<std::int64_t> {
  static constexpr const char* value = "a whole number";
};
template <typename T>
struct ArgTypeName<std::vector<T>> {
  static constexpr const char* value = "a list";
};

class Bindings {
 public:
  using Invoker = std::function<Result<Json>(const Caller&, const Json& args)>;
  // A binding that decodes its own arguments from the raw JSON text of the argument list; used
  // where the payload is large enough that building a JSON tree first would cost too much memory.
  using RawInvoker = std::function<Result<Json>(const Caller&, std::string_view argsJson)>;

  // Registers `fn`, a callable taking (const Caller&, A...) and returning R, where R is void,
  // Status, a plain value, or Result<T>.
  template <typename F>
  void add(const std::string& name, F fn) {
    addImpl(name, std::function(std::move(fn)));
  }
  void addRaw(const std::string& name, RawInvoker fn) { raw_[name] = std::move(fn); }
  // A raw binding decodes its arguments itself, so its signature is declared beside it.
  void declare(const std::string& name, BindingSignature signature) {
    signatures_[name] = std::move(signature);
  }

  bool has(const std::string& name) const { return table_.count(name) || raw_.count(name); }
  std::vector<std::string> names() const;
  // The signature of a registered binding; an empty one for an unknown name.
  BindingSignature signature(const std::string& name) const;

  // Calls a binding with a decoded argument list.
  Result<Json> call(const std::string& name, const Json& args, const Caller& caller) const;
  // Calls a binding with the argument list as JSON text (as it arrives from the page).
  Result<Json> callText(const std::string& name, std::string_view argsJson,
                        const Caller& caller) const;

 private:
  template <typename R, typename... A>
  void addImpl(const std::string& name, std::function<R(const Caller&, A...)> fn) {
    signatures_[name] =
        BindingSignature{{bindingTypeName(TypeTag<std::decay_t<A>>{})...}, resultName<R>()};
    table_[name] = [name, fn = std::move(fn)](const Caller& caller,
                                              const Json& args) -> Result<Json> {
      constexpr std::size_t n = sizeof...(A);
      if (!args.is_array()) return Error(name + ": the arguments must be a list");
      if (args.size() != n) {
        return Error(name + " takes " + std::to_string(n) + (n == 1 ? " argument" : " arguments") +
                     ", not " + std::to_string(args.size()));
      }
      std::tuple<std::decay_t<A>...> decoded;
      std::string problem;
      decodeAll(name, args, decoded, problem, std::index_sequence_for<A...>{});
      if (!problem.empty()) return Error(problem);
      return std::apply(
          [&](auto&... a) -> Result<Json> { return wrapResult<R>([&] { return fn(caller, std::move(a)...); }); },
          decoded);
    };
  }

  template <typename Tuple, std::size_t... I>
  static void decodeAll(const std::string& name, const Json& args, Tuple& out,
                        std::string& problem, std::index_sequence<I...>) {
    (decodeOne<I>(name, args, out, problem), ...);
  }
  template <std::size_t I, typename Tuple>
  static void decodeOne(const std::string& name, const Json& args, Tuple& out,
                        std::string& problem) {
    if (!problem.empty()) return;
    using T = std::tuple_element_t<I, Tuple>;
    if (!decodeArg(args[I], std::get<I>(out))) {
      problem = name + ": argument " + std::to_string(I + 1) + " must be " + ArgTypeName<T>::value;
    }
  }

  template <typename R, typename Call>
  static Result<Json> wrapResult(Call&& call) {
    if constexpr (std::is_void_v<R>) {
      call();
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, Status>) {
      Status s = call();
      if (!s.ok()) return s.error();
      return Json(nullptr);
    } else if constexpr (IsResult<R>::value) {
      R r = call();
      if (!r.ok()) return r.error();
      return encodeResult(r.value());
    } else {
      return encodeResult(call());
    }
  }

  template <typename T>
  struct IsResult : std::false_type {};
  template <typename T>
  struct IsResult<Result<T>> : std::true_type {};

  template <typename R>
  static std::string resultName() {
    if constexpr (std::is_void_v<R>) {
      return "nothing";
    } else if constexpr (std::is_same_v<R, Status>) {
      return "error or nothing";
    } else if constexpr (IsResult<R>::value) {
      return bindingTypeName(TypeTag<std::decay_t<decltype(std::declval<R&>().value())>>{}) +
             ", or error";
    } else {
      return bindingTypeName(TypeTag<R>{});
    }
  }

  std::map<std::string, Invoker> table_;
  std::map<std::string, RawInvoker> raw_;
  std::map<std::string, BindingSignature> signatures_;
};

}  // namespace pindral
