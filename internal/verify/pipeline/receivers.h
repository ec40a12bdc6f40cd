// Receiver facts of a run: for every (calling function, callee text) the receiver's origin and,
// when it can be told, its type, from the function's declarations, module-level instances and
// the declared result types of the calls that produced a receiver.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/verify/graph/graph.h"
#include "internal/verify/pipeline/catalog.h"
#include "internal/verify/types.h"

namespace tessivane::verify::pipeline {

// `extractions` is parallel to `symbols`; null where a function has none.
graph::ReceiverFunc receiverFacts(const graph::SymbolList& symbols,
                                  const std::vector<const Extraction*>& extractions,
                                  const typeCatalog* catalog);

std::string callResultType(const graph::Graph& g, const graph::SymbolList& symbols,
                           const std::vector<const Extraction*>& extractions,
                           const typeCatalog* catalog, int caller, const ReceiverFact& rf);
std::string declaredType(const ReceiverFact& receiver, const Spec& spec);
std::string receiverTypeHead(std::string_view text);
std::string declaredResultHead(const Output& output, bool awaited, const parse::Symbol& callee,
                               const parse::Symbol& caller);
std::pair<std::string, bool> resultElement(const Output& output, size_t index);
std::string ownerType(const parse::Symbol& s);
std::string packageOf(std::string_view path);

}  // namespace tessivane::verify::pipeline
