// Probe certificates of the architect supervisor: the host-enumerated test cases of a card's
// test and probe sources (candidates with short identifiers, keyword hints per probe
// requirement), and the grounding of a witness map that cites them or exact source lines.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/probe_requirements.h"
#include "internal/base/error.h"

namespace tessivane::services {

struct supervisorTestSource {
  std::string Path;  // workspace-relative, normalised
  std::string Text;
};

struct supervisorProbeWitness {
  std::string requirementId;
  std::string candidateId;
  std::string evidencePath;
  int64_t startLine = 0;
  int64_t endLine = 0;
  std::string quote;
};
nlohmann::ordered_json ToJSON(const supervisorProbeWitness& w);
// Lenient: keys match without regard to case; unknown keys are ignored.
base::Result<supervisorProbeWitness> supervisorProbeWitnessFromJSON(const nlohmann::json& j);
base::Result<std::vector<supervisorProbeWitness>> supervisorProbeWitnessesFromJSON(
    const nlohmann::json& j);

struct probeCandidate {
  std::string ID;
  std::string Path;
  int Start = 0;
  int End = 0;
  std::string Label;
};

std::vector<std::string> salientBodyTokens(const std::vector<std::string_view>& lines,
                                           size_t maximum);
std::vector<probeCandidate> enumerateProbeCandidates(
    const std::vector<supervisorTestSource>& sources);
std::string renderProbeCandidates(const std::vector<probeCandidate>& candidates);
std::vector<supervisorProbeWitness> resolveCandidateWitnesses(
    std::vector<supervisorProbeWitness> witnesses, const std::vector<probeCandidate>& candidates);
std::vector<std::string> probeHintTerms(std::string_view id, std::string_view description,
                                        std::string_view component);
int probeCandidateHintScore(std::string_view id, std::string_view description,
                            std::string_view component, std::string_view label);
std::string candidateSaliencyHints(const std::vector<agentloop::ContractProbeRequirement>& reqs,
                                   const std::vector<probeCandidate>& candidates);
bool probeRequirementNeedsEndToEndScenario(std::string_view id);
bool probeRequirementNeedsDistinctScenario(std::string_view id);

// Grounding of a witness map.
std::string canonicalProbeRequirementID(std::string_view id);
std::pair<bool, std::string> groundedSupervisorProbeWitnesses(
    const std::vector<supervisorProbeWitness>& witnesses,
    const std::vector<agentloop::ContractProbeRequirement>& requirements,
    std::string_view joined_sources, const std::vector<supervisorTestSource>& sources);
bool apiConsumerCallsExported(std::string_view text);
bool sameComponentNegativeGrammar(
    std::string_view earlier, std::string_view current,
    const std::map<std::string, agentloop::ContractProbeRequirement>& by_id);
bool grammarDimensionEvidence(std::string_view dimension, std::string_view text);
int substantiveSourceLineCount(std::string_view text);
std::string probeWitnessComponentBindingReason(std::string_view id, std::string_view description,
                                               std::string_view component,
                                               std::string_view evidence);
std::string probeWitnessNormalizeBindingText(std::string_view text);
std::string probeWitnessEnclosingTestName(const std::vector<std::string_view>& lines, int start);
std::string probeWitnessDelimiterGlyph(std::string_view discriminator);

}  // namespace tessivane::services
