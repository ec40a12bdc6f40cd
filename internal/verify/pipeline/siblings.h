// Sibling functions shown to the oracle: other functions of the same file that take some of the
// judged function's parameters, with their signature and the lines that read those parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/graph/graph.h"
#include "internal/verify/oracle/input.h"

namespace tessivane::verify::pipeline {

// At most three siblings of symbol `index`; empty when nothing qualifies.
std::vector<oracle::Sibling> siblingsOf(const graph::Graph* g,
                                        const std::vector<std::string>& bodies, int index);
// The index of the line that closes the signature's parentheses, or -1.
int signatureEnd(const std::vector<std::string>& lines);
bool readsName(std::string_view line, std::string_view name);
std::vector<std::string> dedent(std::vector<std::string> lines);

}  // namespace tessivane::verify::pipeline
