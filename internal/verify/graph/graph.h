// The call graph of one verification run: every parsed function is a node named by its position
// in the run-wide symbol list, and every called name of its body is resolved by name, receiver
// type and module to exactly one node or to nothing. Also the strongly connected components by
// topological level, blast radii, closures and reachability from test cases.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/types.h"

namespace tessivane::verify::graph {

using SymbolList = std::vector<std::shared_ptr<parse::Symbol>>;

// What a call's receiver is: Origin "field", "local", "param", "global", ...; Detail its text;
// Type its declared or inferred type, possibly package-qualified ("server.Server").
struct Receiver {
  std::string Origin;
  std::string Detail;
  std::string Type;
  bool operator==(const Receiver&) const = default;
};

// (caller index, called name as written) → the receiver when one is known.
using ReceiverFunc = std::function<std::pair<Receiver, bool>(int caller, std::string_view name)>;

struct Topo {
  std::vector<int> SCCID;
  std::vector<std::vector<int>> Components;
  std::vector<std::vector<int>> Levels;
};

class Graph {
 public:
  SymbolList Symbols;
  std::vector<std::vector<int>> Callees;
  std::vector<std::vector<int>> Callers;
  std::vector<std::vector<std::string>> Opaque;

  // The node `name` denotes when called from `caller`; (0, false) when none or ambiguous.
  std::pair<int, bool> Resolve(int caller, std::string_view name) const;
  // As Resolve, but a bare name called on an unnamed receiver never resolves.
  std::pair<int, bool> ResolveSite(int caller, std::string_view name, bool hasReceiver) const;
  // What the receiver function the graph was built with knows of a call's receiver.
  std::pair<Receiver, bool> ReceiverOf(int caller, std::string_view name) const;
  // The symbols of `file` in symbol order.
  std::vector<int> FileSymbols(std::string_view file) const;
  Topo TopoLevels() const;
  std::vector<int64_t> BlastRadius(const std::vector<int>& sccid,
                                   const std::vector<std::vector<int>>& components,
                                   const std::vector<std::vector<int>>& levels) const;

  // Every node connected to the seeds by calls in either direction, ascending.
  base::Result<std::vector<int>> BidirectionalClosure(const std::vector<int>& seeds) const;
  // The seeds and every node they reach along callee edges, ascending.
  base::Result<std::vector<int>> DirectedReachableFromSymbols(const std::vector<int>& seeds) const;
  // The nodes reached from the functions a test case's references resolve to, ascending.
  base::Result<std::vector<int>> DirectedReachableFromTestCase(const TestCaseRecord& tc) const;

 private:
  friend Graph BuildWith(SymbolList symbols, ReceiverFunc recv);
  using Index = std::unordered_map<std::string, std::vector<int>>;

  std::pair<int, bool> resolve(int caller, std::string_view name) const;
  std::pair<int, bool> methodOf(const std::vector<int>& candidates, const std::string& callerFile,
                                std::string_view module, std::string_view dir) const;
  std::pair<int, bool> resolveExternalSeed(const TestCaseRecord& tc, std::string_view ref) const;
  std::pair<int, bool> resolveExternalBare(const TestCaseRecord& tc, std::string_view b) const;
  bool externalDottedRelationship(const TestCaseRecord& tc, std::string_view q, std::string_view r,
                                  const parse::Symbol& s) const;

  Index byFileBare;
  Index byBare;
  Index byQualified;
  Index byQualMethod;
  Index byModule;
  Index byFile;
  ReceiverFunc recv;
};

// Builds the graph of `symbols`; `recv` may be empty. Never fails.
Graph BuildWith(SymbolList symbols, ReceiverFunc recv);

// Whether `name` is a library or runtime type name of the language's family.
bool IsRuntimeGlobal(std::string_view lang, std::string_view name);

// The language-family key: "js", "ts" and "tsx" share the family "js".
std::string famKey(std::string_view lang, std::string_view name);
// Owner.method of a method symbol ("Server.Start"), empty for a free function.
std::string typeDotMethod(const parse::Symbol& s);
// The stem of a file and the name of its folder.
std::vector<std::string> moduleBases(std::string_view file);
// The module scope of a file for test resolution; empty when it has none.
std::string externalModuleScope(std::string_view file, std::string_view lang);
// Whether `q` is declared as a local variable of the Go test source.
bool externalGoLocalReceiver(std::string_view source, std::string_view q);

}  // namespace tessivane::verify::graph
