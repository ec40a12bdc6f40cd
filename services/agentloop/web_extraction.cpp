#include "services/agentloop/web_extraction.h"

#include <re2/re2.h>

#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "services/agentloop/url_parts.h"

namespace tessivane::services {

namespace {

// The item of an object, members matched without regard to case.
std::optional<extractionItem> itemOf(const nlohmann::json& v) {
  if (!v.is_object()) return v.is_null() ? std::optional(extractionItem{}) : std::nullopt;
  extractionItem it;
  for (auto m = v.begin(); m != v.end(); ++m) {
    std::string* field = nullptr;
    if (base::EqualFold(m.key(), "title"))
      field = &it.Title;
    else if (base::EqualFold(m.key(), "url"))
      field = &it.URL;
    if (!field || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *field = m->get<std::string>();
  }
  return it;
}

std::optional<std::vector<extractionItem>> itemsOf(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<extractionItem> out;
  for (const auto& e : list) {
    auto it = itemOf(e);
    if (!it) return std::nullopt;
    out.push_back(std::move(*it));
  }
  return out;
}

agentloop::ValidationResult invalid(std::string why) {
  return agentloop::ValidationResult{
      .Passed = false, .Name = "web_extraction", .Evidence = "extraction invalid: " + why};
}

std::string boardText(const agentloop::ValidateContext& vc, const char* key) {
  if (!vc.Blackboard || !vc.Blackboard->is_object()) return "";
  auto it = vc.Blackboard->find(key);
  return it != vc.Blackboard->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string lastJSONBlock(std::string_view message) {
  static const RE2 block(R"((?s)```(?:json)?\s*(\{.*?\}|\[.*?\])\s*```)");
  re2::StringPiece input(message.data(), message.size());
  re2::StringPiece captured;
  std::string last;
  bool found = false;
  while (RE2::FindAndConsume(&input, block, &captured)) {
    last.assign(captured.data(), captured.size());
    found = true;
  }
  return found ? std::string(base::TrimSpace(last)) : "";
}

std::variant<std::vector<extractionItem>, std::string> parseExtractionItems(
    std::string_view message) {
  const std::string block = lastJSONBlock(message);
  if (block.empty())
    return std::string(
        "no ```json result block in the final message — end with a fenced json object of the "
        "extracted items");
  auto doc = base::DecodeStrict(block);
  if (doc && doc->is_object()) {
    for (auto m = doc->begin(); m != doc->end(); ++m)
      if (base::EqualFold(m.key(), "items") && !m->is_null())
        if (auto items = itemsOf(*m)) return *items;
  }
  if (doc)
    if (auto items = itemsOf(*doc)) return *items;
  return std::string(
      "the json result block did not parse as {\"items\":[{title,url}]} or a [{title,url}] array");
}

int goalTargetCount(std::string_view goal) {
  static const RE2 re(
      R"((?i)\b(?:top|first|last|latest)\s+(\d{1,3})\b|\b(\d{1,3})\s+(?:links|results|items|images|posts|entries)\b)");
  std::string a, b;
  if (!RE2::PartialMatch(goal, re, &a, &b)) return 0;
  const std::string& n = a.empty() ? b : a;
  return n.empty() ? 0 : std::stoi(n);
}

base::Result<agentloop::ValidationResult> webExtractionValidator::Validate(
    const base::Context&, const agentloop::ValidateContext& vc) {
  const std::string browse = boardText(vc, "out:browse");
  if (base::TrimSpace(browse).empty())
    return invalid("no extraction produced — the browse step returned nothing");
  auto parsed = parseExtractionItems(browse);
  if (auto* problem = std::get_if<std::string>(&parsed)) return invalid(*problem);
  const auto& items = std::get<std::vector<extractionItem>>(parsed);
  if (items.empty())
    return invalid(
        "the extraction has zero items — open the actual result page and READ the links");
  std::vector<std::string> notes;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string url(base::TrimSpace(items[i].URL));
    auto u = parseURL(url);
    if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty())
      notes.push_back("item " + std::to_string(i + 1) + " url " + base::Quote(url) +
                      " is not an absolute http(s) link");
  }
  if (!notes.empty())
    return invalid("some extracted links are not real URLs:\n- " + base::Join(notes, "\n- "));
  const int want = goalTargetCount(boardText(vc, "agentloop/goal"));
  if (want > 0 && items.size() < static_cast<size_t>(want))
    return invalid("the task asks for " + std::to_string(want) + " items but only " +
                   std::to_string(items.size()) + " were extracted — collect the rest");
  return agentloop::ValidationResult{.Passed = true,
                                     .Name = "web_extraction",
                                     .Evidence = "extraction OK: " + std::to_string(items.size()) +
                                                 " items, all with valid http(s) URLs"};
}

agentloop::ValidatorRegistry::Factory newWebExtractionFactory() {
  auto shared = std::make_shared<webExtractionValidator>();
  return [shared](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(shared);
  };
}

}  // namespace tessivane::services
