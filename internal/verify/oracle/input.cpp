#include "internal/verify/oracle/input.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::verify::oracle {

base::OrderedJson ToJson(const CallSiteFacts& v) {
  base::OrderedJson args = base::OrderedJson::array();
  for (const ArgFact& a : v.Args) args.push_back(verify::ToJson(a));
  base::Obj o;
  o.Field("file_role", v.FileRole).FieldOmitEmpty("line", v.Line);
  if (!v.Args.empty()) o.Field("args", std::move(args));
  o.FieldOmitEmpty("guard", v.Guard)
      .Field("awaited", v.Awaited)
      .FieldOmitEmpty("checked", v.Checked)
      .Field("analyzed", v.Analyzed);
  return std::move(o).Build();
}

base::OrderedJson ToJson(const CallerSnippet& v) {
  base::Obj o;
  if (v.Context) o.Field("context", spec::ToJson(*v.Context));
  o.Field("caller", v.Caller)
      .Field("snippet", v.Snippet)
      .FieldOmitEmpty("usage", v.Usage)
      .FieldOmitEmpty("usage_detail", v.UsageDetail);
  if (v.Site) o.Field("site", ToJson(*v.Site));
  return std::move(o).Build();
}

base::OrderedJson ToJson(const Sibling& v) {
  return base::Obj()
      .Field("name", v.Name)
      .Field("params", v.Params)
      .Field("signature", v.Signature)
      .Field("lines", v.Lines)
      .Build();
}

base::OrderedJson ToJson(const FieldUse& v) {
  return base::Obj().Field("method", v.Method).Field("lines", v.Lines).Build();
}

base::OrderedJson ToJson(const FieldFlow& v) {
  base::Obj o;
  o.Field("field", v.Field)
      .FieldOmitEmpty("created_in", v.CreatedIn)
      .FieldOmitEmpty("created", v.Created);
  if (!v.Uses.empty()) {
    base::OrderedJson uses = base::OrderedJson::array();
    for (const FieldUse& u : v.Uses) uses.push_back(ToJson(u));
    o.Field("uses", std::move(uses));
  }
  return std::move(o).Build();
}

base::OrderedJson ToJson(const PromptSection& v) {
  return base::Obj().Field("name", v.Name).Field("body", v.Body).Build();
}

namespace {

std::string withoutSpace(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (n == 0) n = 1;
    if (!base::IsSpace(r)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string orUnknown(std::string_view s) {
  return base::TrimSpace(s).empty() ? "unknown" : std::string(s);
}

std::string joinedOrNone(const std::vector<std::string>& list) {
  return list.empty() ? "none" : base::Join(list, ",");
}

}  // namespace

std::string renderLibraryContract(const LibraryContract& c) {
  std::string returns = withoutSpace(c.Returns);
  std::string out = "- " + c.Callee + ": library=" + c.Library +
                    " returns=" + (returns.empty() ? "unknown" : returns) +
                    " nullable=" + orUnknown(c.Nullable) + " raises=" + joinedOrNone(c.Raises) +
                    " effects=" + joinedOrNone(c.Effects) + " alloc=" + orUnknown(c.Space) + "\n";
  std::vector<std::string_view> words = base::Fields(c.Semantics);
  std::string semantics = base::Join(words, " ");
  if (!semantics.empty()) out += "  semantics: " + semantics + "\n";
  return out;
}

std::string renderLibraryContracts(const std::vector<LibraryContract>& contracts, int maxCount,
                                   int64_t budget) {
  if (contracts.empty()) return "";
  std::string out =
      "\nLIBRARY CONTRACTS (standard-library and runtime callees the body calls \u2014 facts of "
      "the language runtime, not of this repository)\n";
  size_t written = 0;
  for (const LibraryContract& c : contracts) {
    if (maxCount >= 1 && written >= static_cast<size_t>(maxCount)) break;
    std::string text = renderLibraryContract(c);
    if (budget > 0 && written > 0 && static_cast<int64_t>(out.size() + text.size()) > budget) break;
    out += text;
    ++written;
  }
  if (written < contracts.size())
    out += "[+" + std::to_string(contracts.size() - written) + " library callees omitted]\n";
  return out;
}

}  // namespace tessivane::verify::oracle
