#include "internal/verify/spec/spec.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::verify::spec {

base::OrderedJson ToJson(const UpstreamCall& v) {
  return base::Obj()
      .Field("caller", v.Caller)
      .FieldOmitEmpty("signature", v.Signature)
      .FieldOmitEmpty("expression", v.Expression)
      .FieldOmitEmpty("line", v.Line)
      .Field("guard", v.Guard);
}

base::OrderedJson ToJson(const CallerContext& v) {
  base::Obj o;
  o.FieldOmitEmpty("signature", v.Signature).FieldOmitEmpty("expression", v.Expression);
  if (!v.Upstream.empty()) {
    base::OrderedJson up = base::OrderedJson::array();
    for (const auto& u : v.Upstream) up.push_back(ToJson(u));
    o.Field("upstream", std::move(up));
  }
  o.Field("upstream_recorded", v.UpstreamRecorded);
  return std::move(o).Build();
}

std::string BoundedContext(std::string_view text, size_t budget) {
  std::string_view t = base::TrimSpace(text);
  if (budget >= t.size()) return std::string(t);
  size_t cut = budget;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "\n[context truncated: " + std::to_string(cut) + " of " +
         std::to_string(t.size()) + " bytes shown]";
}

}  // namespace tessivane::verify::spec
