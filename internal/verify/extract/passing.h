// The passing analysis of one function body: for every parameter whether the body changes what
// it refers to and whether its value outlives the call; the effects; the parameter or receiver
// field returned; the fields and globals read and written with the lock state of each write; the
// locals with their types; and the synchronisation and spawning the body does.
//
// One `passCtx` lives for one call of `analyzePassing`. Its walks are iterative, so a deep body
// cannot exhaust the native stack; the lock state of a write is read from per-block memos, so a
// block's statements are scanned for lock calls once however many writes follow them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {

// "mutated" and "escapes" of one parameter: "false", "true" or "unknown". Facts only move away
// from "false"; once "true" they stay.
struct paramFacts {
  std::string mutated = "false";
  std::string escapes = "false";
  // Raises `fact` with `value` ("true" or "unknown"): "true" always sets, "unknown" only
  // replaces "false", and a "true" fact never changes.
  static void mark(std::string& fact, std::string_view value);
};

// One piece of state used by the function: a field of a parameter or of the receiver (`owner`
// set) or an outer name (`owner` empty).
struct stateFact {
  std::string owner, name;
  bool read = false, write = false, locked = false, unlocked = false;
  // "readwrite", "write" or "read".
  std::string access() const;
  // "none", "locked", "unlocked" or "mixed".
  std::string sync(bool hasLocks) const;
};

struct bodyFacts {
  std::map<std::string, paramFacts, std::less<>> params;
  std::set<std::string, std::less<>> effects;
  std::string returnsParam, returnsField;
  int64_t calls = 0;
  bool nonLocalWrite = false;
  std::unordered_map<std::string, stateFact> fields, globals;
  std::vector<verify::LocalFact> locals;
  std::unordered_set<const Node*> written;
  std::set<std::string, std::less<>> syncUsed, spawns;
  int64_t awaits = 0;
  std::vector<std::string> order;
};

struct passingResult {
  std::map<std::string, paramFacts, std::less<>> params;
  std::string effects;
  std::string returnsParam, returnsField;
  std::vector<verify::FieldFact> fields;
  std::vector<verify::GlobalFact> globals;
  std::vector<verify::LocalFact> locals;
  verify::ConcurrencyFacts concurrency;
};

// The first hop of an access path: the access made directly on the base variable.
struct hopInfo {
  const Node* hop = nullptr;
  std::string base, member;
  bool isMember = false;
};

class passCtx {
 public:
  std::string lang;
  std::string_view src;
  const Node* fn = nullptr;
  NameSet params;
  std::map<std::string, std::string, std::less<>> paramBy;
  std::string receiver;
  NameSet locals;
  // Names bound by the nested functions around the node being visited, each with the number
  // of enclosing nested functions that bind it.
  std::map<std::string, int, std::less<>> shadow;
  bool nested = false;
  bodyFacts facts;

  passCtx(std::string_view lang, std::string_view src, const Node* fn);

  // Names and nested functions.
  std::string target(std::string_view name) const;
  bool isParam(std::string_view name) const;
  bool isReceiverName(std::string_view name) const;
  bool isNestedFunction(const Node* n) const;
  void collectLocals(const Node* body);
  void declare(const Node* n);
  NameSet globalsDeclared(const Node* body) const;
  // The live parameters that a nested function captures (marking them as `enter` does).
  std::vector<std::string> captured(const Node* n);
  void collectNames(const Node* n, NameSet& into) const;
  // The live parameters named in a subtree, nested functions left out, in order of first
  // appearance.
  std::vector<std::string> paramsIn(const Node* n);

  // The statement pass and the read pass.
  void visit(const Node* body);
  // On entry into a nested function: a parameter of the analysed function that it mentions
  // and does not bind as its own parameter may escape, and may be changed when it assigns it.
  void enter(const Node* n);
  void statement(const Node* n);
  void readPass(const Node* body);
  bool isValueUse(const Node* id) const;
  bool isMethodCallee(const Node* access) const;
  bool isCallBase(const Node* id) const;

  // Access paths and callees.
  std::pair<std::string, bool> root(const Node* n) const;
  bool isChain(const Node* n) const;
  std::string calleeText(const Node* call) const;
  std::string fieldName(const Node* access) const;
  const Node* chainObject(const Node* access) const;

  // Writes, assignments, escapes, returns and calls.
  std::string proven() const { return nested ? "unknown" : "true"; }
  void write(const Node* target);
  void assignment(const Node* left, const Node* right);
  void stored(const Node* value, std::string_view cls);
  void escape(const Node* value, std::string_view mode);
  void returned(const Node* value);
  void call(const Node* n);
  void storedArgs(const Node* args, std::string_view cls);
  void unknownArgs(const Node* args);

  // Field and global state with the lock state of writes.
  stateFact& state(std::string_view owner, std::string_view name);
  hopInfo baseHop(const Node* n) const;
  // One step of `baseHop` from an access to its inner expression, or null; and the hop record of
  // an access whose inner expression is `base` (empty unless `base` is an identifier or "this").
  const Node* hopStep(const Node* access) const;
  hopInfo hopAt(const Node* hop, const Node* base) const;
  const Node* rootNode(const Node* n) const;
  void recordWrite(const Node* n);
  void noteWrite(stateFact& fact, const Node* at);
  bool lockedAt(const Node* n);
  std::string lockTransition(const Node* stmt);
  std::string lockMethod(std::string_view callee) const;
  bool withHoldsLock(const Node* with) const;
  bool hasLocks() const;
  std::vector<verify::FieldFact> fieldFacts() const;
  std::vector<verify::GlobalFact> globalFacts() const;

  // Concurrency.
  void noteConcurrency(const Node* call, std::string_view callee);
  verify::ConcurrencyFacts concurrencyFacts() const;

  // Local variable facts.
  void goLocal(const Node* n);
  void jsLocal(const Node* n);
  void pyLocal(const Node* n);
  void addLocal(std::string_view name, std::string_view type);
  std::string goExprType(const Node* n) const;

  // Counters of the lock memos, for tests: statements whose lock calls were collected, and
  // blocks whose statement transitions were laid out.
  int64_t transitionScans() const { return transitionScans_; }
  int64_t blockScans() const { return blockScans_; }

 private:
  // Per node, the parameters of the analysed function (as indexes into `paramNames_`) that its
  // subtree mentions (nested functions included), names outside nested functions, and binds by
  // a declaration or assignment. Built bottom-up for the subtree of the first node asked about
  // and kept, so no subtree is summarised twice; nodes without any are not stored.
  struct paramSummary {
    std::vector<uint32_t> mentioned, named, bound;
  };
  std::unordered_map<const Node*, paramSummary> summaries_;
  std::unordered_set<const Node*> summarized_;
  std::map<std::string, uint32_t, std::less<>> paramIndex_;
  std::vector<std::string> paramNames_;
  bool summariesReady_ = false;
  void summarize(const Node* start);
  const paramSummary& summaryOf(const Node* n);
  NameSet nestedParams(const Node* n) const;
  // The names bound anywhere in a nested function: by the statement pass's rules, or with
  // `shadowRules` also loop variables of every family and type-switch aliases (the read pass).
  NameSet bindings(const Node* n, bool shadowRules) const;
  NameSet openNested(const Node* n, bool outermost, bool shadowRules);
  void closeNested(const NameSet& added);

  std::string family_;
  NameSet localFactNames_;
  // Lock and unlock calls under each node of the body, nested functions and deferred calls
  // left out (bit 1: a lock call, bit 2: an unlock call); filled on the first lock question.
  std::unordered_map<const Node*, uint8_t> lockBits_;
  bool lockBitsReady_ = false;
  // For each statement of a block already asked about: the last lock transition among the
  // statements before it (0 none, 1 lock, 2 unlock).
  std::unordered_map<const Node*, uint8_t> before_;
  std::unordered_set<const Node*> blocksDone_;
  int64_t transitionScans_ = 0;
  int64_t blockScans_ = 0;

  void buildLockBits();
  void layOutBlock(const Node* block);
};

passingResult analyzePassing(std::string_view lang, std::string_view src, const Node* fn,
                             const std::vector<verify::Param>& inputs, const std::string& receiver);

std::string effectsOf(const passCtx& c);
bool isBuiltinName(std::string_view lang, std::string_view name);
const Node* returnExpr(const Node* ret);
std::string ktLambdaCallee(const Node* n, std::string_view src);
bool ktInlineLambda(const Node* n, std::string_view src);
// "call", "call_expression", "new_expression", "await_expression", "go_statement",
// "send_statement" or "defer_statement".
bool isCall(const Node* n);
// The transition of a lock callee: "lock", "unlock" or "".
std::string lockCallee(std::string_view callee);
std::vector<std::string> sortedKeys(const std::set<std::string, std::less<>>& s);
bool nullishLocalType(std::string_view t);

}  // namespace tessivane::extract::detail
