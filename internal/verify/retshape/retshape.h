// Return-shape facts of one JavaScript or TypeScript function, derived from its syntax tree
// without a model: the shape of every returned expression, the one constant every exit yields,
// non-nullness, the keys of a returned object literal, asynchrony, a coarse effect class with the
// names the body writes, whether it throws, and six single-return forms over the parameters.
// Everything here is a pure function of its arguments; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/types.h"

namespace tessivane::retshape {

// "null", "bool", "number", "string", "undefined", "emptyArray", "emptyObject".
using ValueKind = std::string;

// One constant as it reads in the source (strings without their quotes, escapes as written).
struct Value {
  ValueKind Kind;
  std::string Text;

  bool Nullish() const;
  bool Empty() const;
  // "?" without a kind, 'text' for strings, else the text.
  std::string Display() const;
  bool operator==(const Value&) const = default;
};

// "const", "array", "object", "new", "template", "other".
using ExprKind = std::string;

struct Field {
  std::string Key;
  Value Const;
  bool HasConst = false;
  bool operator==(const Field&) const = default;
};

struct Return {
  ExprKind Kind;
  Value Const;
  bool HasConst = false;
  std::vector<Field> Fields;  // object literals whose members can all be listed

  bool nonNull() const;
  bool operator==(const Return&) const = default;
};

struct IndexRef {
  std::string Param;
  int64_t Index = 0;
  bool Set() const { return !Param.empty(); }
  bool operator==(const IndexRef&) const = default;
};

struct MethodCall {
  std::string Receiver, Method;
  std::vector<std::string> Args;
  bool Set() const { return !Receiver.empty(); }
  bool operator==(const MethodCall&) const = default;
};

// 0 none, 1 Promise.resolve(v), 2 new Promise(r => r(v)).
using PromiseKind = int;

struct PromiseWrapper {
  std::string Resolved;
  PromiseKind Kind = 0;
  bool Set() const { return !Resolved.empty(); }
  bool operator==(const PromiseWrapper&) const = default;
};

struct Facts {
  bool Complete = false;
  std::string Abstain;
  std::vector<Return> Returns;
  int64_t ReturnCount = 0;
  bool ImplicitVoid = false;
  bool NeverReturns = false;
  Value Constant;
  bool HasConstant = false;
  bool AllNonNull = false;
  bool HasNullishReturn = false;
  std::optional<Return> ObjectShape;
  bool Async = false;
  verify::Effect Effects;  // "io", "writes_params" or "pure"
  std::vector<std::string> Params;
  std::set<std::string> WritesTo;
  bool Throws = false;
  std::string ReturnsParam;
  std::string ReturnsLengthOf;
  IndexRef ReturnsIndexOf;
  std::string ReturnsBinaryExpr;
  MethodCall ReturnsMethodCall;
  PromiseWrapper ReturnsPromiseWrapper;

  // Writes the fields above do not show, kept so that claims of immutability, purity and
  // "does not throw" are only proven when the body rules the write or the throw out.
  // Names the body may change through a member or hand to code that may: roots of member
  // chains that are assigned, incremented, decremented or deleted, receivers of method calls,
  // names passed as arguments, names copied into another variable.
  std::set<std::string> MayModify;
  // A member or element is incremented, decremented or deleted.
  bool MemberUpdates = false;
  // A plain name that the function does not declare is assigned, incremented or decremented.
  bool OuterWrites = false;
};

// Result of Gate: the function node, its body and the async flag, or the reason to abstain.
struct GateResult {
  const astmirror::Node* Fn = nullptr;
  const astmirror::Node* Body = nullptr;
  bool Async = false;
  std::string Reason;  // empty when admitted
};

// Admits JavaScript and TypeScript functions whose result is determined by their own body.
GateResult Gate(std::string_view lang, std::string_view source, const astmirror::Node* node);

// The return-shape facts; abstention (Complete false, Abstain set) is a result.
Facts Analyze(std::string_view lang, std::string_view source, const astmirror::Node* node);

// The shape of one expression (null node: "other").
Return classify(std::string_view source, const astmirror::Node* node);

// Looks through as/non-null/satisfies/parenthesised wrappers, at most 16 levels; null when a
// wrapper has no named child or the chain is deeper.
const astmirror::Node* unwrap(const astmirror::Node* node);

// The single-return detectors.
std::string singleReturnsParamFromBody(std::string_view source, const astmirror::Node* body,
                                       const std::vector<std::string>& params);
std::string singleReturnsLengthOfFromBody(std::string_view source, const astmirror::Node* body,
                                          const std::vector<std::string>& params);
IndexRef singleReturnsIndexOfFromBody(std::string_view source, const astmirror::Node* body,
                                      const std::vector<std::string>& params);
std::string singleReturnsBinaryExprFromBody(std::string_view source, const astmirror::Node* body,
                                            const std::vector<std::string>& params);
MethodCall singleReturnsMethodCallFromBody(std::string_view source, const astmirror::Node* body,
                                           const std::vector<std::string>& params);
PromiseWrapper singleReturnsPromiseWrapperFromBody(std::string_view source,
                                                   const astmirror::Node* body,
                                                   const std::vector<std::string>& params);

// Whether a statement, or the end of a block, cannot be passed: every path through it ends in
// a return or a throw (and, with `loopExits`, in a break or continue). Iterative.
bool statementTerminates(const astmirror::Node* stmt, bool loopExits = false);
bool blockTerminates(const astmirror::Node* block, bool loopExits = false);

// True for the node types whose returns belong to another function.
bool isNestedFunction(std::string_view type);

// The first child whose Named flag is set, or null.
const astmirror::Node* firstNamed(const astmirror::Node* n);

}  // namespace tessivane::retshape
