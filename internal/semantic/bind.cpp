// Ties the environments of a semantic file to the index symbols that stand for the same
// functions.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/semantic/semantic.h"

namespace tessivane::semantic {
namespace {

std::string rangeKey(int64_t start, int64_t end) {
  return std::to_string(start) + ":" + std::to_string(end);
}

bool parseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The start and end bytes at the end of an owner key.
std::optional<std::pair<int64_t, int64_t>> ownerByteRange(std::string_view ownerKey) {
  std::string_view key = base::TrimSpace(ownerKey);
  size_t last = key.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  size_t prev = key.rfind(':', last - 1);
  if (prev == std::string_view::npos) return std::nullopt;
  int64_t start = 0, end = 0;
  if (!parseDecimal(key.substr(prev + 1, last - prev - 1), &start) ||
      !parseDecimal(key.substr(last + 1), &end) || start < 0 || end < start) {
    return std::nullopt;
  }
  return std::pair{start, end};
}

struct sortedSymbol {
  std::string id;  // trimmed
  const FunctionSymbol* symbol;
};

struct fallbackClaim {
  std::string candidateKey;
  std::string symbolID;
  const std::optional<core::FunctionFacts>* facts = nullptr;
};

}  // namespace

bool BindFunctionSymbols(core::SemanticFile* file, const std::vector<FunctionSymbol>& symbols) {
  if (file == nullptr) return false;
  std::vector<sortedSymbol> sorted;
  sorted.reserve(symbols.size());
  for (const auto& s : symbols) sorted.push_back({std::string(base::TrimSpace(s.SymbolID)), &s});
  std::stable_sort(sorted.begin(), sorted.end(), [](const sortedSymbol& a, const sortedSymbol& b) {
    if (a.symbol->StartByte != b.symbol->StartByte) {
      return a.symbol->StartByte < b.symbol->StartByte;
    }
    if (a.symbol->EndByte != b.symbol->EndByte) return a.symbol->EndByte < b.symbol->EndByte;
    return a.id < b.id;
  });

  std::map<std::string, const sortedSymbol*> exact;
  for (const auto& s : sorted) {
    if (s.id.empty() || s.symbol->StartByte < 0 || s.symbol->EndByte < s.symbol->StartByte) {
      continue;
    }
    auto key = rangeKey(s.symbol->StartByte, s.symbol->EndByte);
    auto it = exact.find(key);
    if (it == exact.end()) {
      exact.emplace(key, &s);
    } else if (s.id < it->second->id) {
      it->second = &s;
    }
  }

  struct assignment {
    std::string id;
    const std::optional<core::FunctionFacts>* facts = nullptr;
  };
  const size_t n = file->Functions.size();
  std::vector<std::optional<assignment>> assigned(n);
  std::vector<std::optional<std::pair<int64_t, int64_t>>> ranges(n);
  std::map<std::string, bool> taken;
  for (size_t i = 0; i < n; ++i) {
    ranges[i] = ownerByteRange(file->Functions[i].OwnerKey);
    if (!ranges[i]) continue;
    auto it = exact.find(rangeKey(ranges[i]->first, ranges[i]->second));
    if (it == exact.end() || it->second->id.empty()) continue;
    assigned[i] = assignment{it->second->id, &it->second->symbol->Facts};
    taken[it->first] = true;
  }

  std::vector<std::optional<fallbackClaim>> claims(n);
  std::map<std::string, int> claimCounts;
  for (size_t i = 0; i < n; ++i) {
    if (assigned[i] || !ranges[i]) continue;
    std::optional<fallbackClaim> claim;
    for (const auto& s : sorted) {
      // Impossible ranges are no candidates either.
      if (s.id.empty() || s.symbol->StartByte < 0 || s.symbol->StartByte >= ranges[i]->first ||
          s.symbol->EndByte != ranges[i]->second ||
          taken.contains(rangeKey(s.symbol->StartByte, s.symbol->EndByte))) {
        continue;
      }
      std::string candidate = rangeKey(s.symbol->StartByte, s.symbol->EndByte) + ":" + s.id;
      if (claim && claim->candidateKey != candidate) {
        claim.reset();
        break;
      }
      claim = fallbackClaim{candidate, s.id, &s.symbol->Facts};
    }
    if (claim) {
      ++claimCounts[claim->candidateKey];
      claims[i] = std::move(claim);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (claims[i] && claimCounts[claims[i]->candidateKey] == 1) {
      assigned[i] = assignment{claims[i]->symbolID, claims[i]->facts};
    }
  }

  bool changed = false;
  for (size_t i = 0; i < n; ++i) {
    auto& env = file->Functions[i];
    std::string id = assigned[i] ? assigned[i]->id : "";
    if (env.SymbolID != id) {
      env.SymbolID = id;
      changed = true;
    }
    std::optional<core::FunctionFacts> facts;
    if (assigned[i] && assigned[i]->facts != nullptr) facts = *assigned[i]->facts;
    const core::FunctionFacts* have = env.Facts ? &*env.Facts : nullptr;
    const core::FunctionFacts* want = facts ? &*facts : nullptr;
    if ((have == nullptr) != (want == nullptr) ||
        (have != nullptr && !core::EqualFunctionFacts(have, want))) {
      env.Facts = std::move(facts);
      changed = true;
    }
  }
  return changed;
}

}  // namespace tessivane::semantic
