// The fixed patterns and word tables the agent-loop service's code shares: test-declaration and
// case-row lines, quoted tokens, inventory marker reasons, design links and placeholders, custom
// node ids, task prefixes, judge verdicts, reasoning blocks, runtime placeholders, the coding
// agent node's link, escape and volatile-value patterns. Built once on first use, read-only after.
#pragma once

#include <re2/re2.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::services {

const std::set<std::string>& finalVerificationFlowIDs();
const std::set<std::string>& nodeTestScriptExtensions();
const std::vector<const RE2*>& testDeclarationPatterns();
const std::vector<const RE2*>& caseRowPatterns();
const RE2& quotedTokenPattern();
const std::set<std::string>& inventoryMarkerReasons();
const RE2& figmaDesignLinkPattern();
const RE2& figmaPlaceholderPattern();
const RE2& unresolvedPlaceholderPattern();
const RE2& customNodeIDPattern();
const RE2& taskNodePrefixPattern();
const RE2& governanceVerdictPattern();
const RE2& thinkBlockPattern();
const RE2& runtimePlaceholderPattern();
const RE2& productLinkPattern();
const RE2& escapedCharacterPattern();
const std::map<std::string, std::string>& piPhaseLabels();
const RE2& terminalEscapePattern();
const std::vector<const RE2*>& volatileValuePatterns();
const RE2& hexRunPattern();

// Whether a line opens a test declaration / is one row of a table-driven test.
bool isTestDeclLine(std::string_view line);
bool isCaseRowLine(std::string_view line);
// Volatile values (times, Unix times, durations, UUIDs, hex runs with a letter) replaced by "#",
// so repeated step results compare equal.
std::string maskVolatileValues(std::string_view text);

}  // namespace tessivane::services
