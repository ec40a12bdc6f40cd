#include "internal/agentloop/loop_yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include "internal/base/strings.h"

namespace tessivane::agentloop::detail {
namespace {

using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Scalar resolution (what a plain scalar means)

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The YAML 1.1 boolean words that older readers still take as booleans.
std::optional<bool> oldBoolWord(std::string_view s) {
  static const char* kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto* w : kTrue)
    if (s == w) return true;
  for (auto* w : kFalse)
    if (s == w) return false;
  return std::nullopt;
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

std::optional<int64_t> intWord(std::string_view in) {
  std::string s = withoutUnderscores(in);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 1 && s[i] == '0') {
    char b = s[i + 1];
    if (b == 'x' || b == 'X')
      base = 16, i += 2;
    else if (b == 'o' || b == 'O')
      base = 8, i += 2;
    else if (b == 'b' || b == 'B')
      base = 2, i += 2;
    else
      base = 8, i += 1;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1
               ? std::numeric_limits<int64_t>::min()
               : -int64_t(v);
  }
  if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return int64_t(v);
}

std::optional<double> floatWord(std::string_view in) {
  static const char* kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const char* kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static const char* kNaN[] = {".nan", ".NaN", ".NAN"};
  for (auto* w : kInf)
    if (in == w) return std::numeric_limits<double>::infinity();
  for (auto* w : kNegInf)
    if (in == w) return -std::numeric_limits<double>::infinity();
  for (auto* w : kNaN)
    if (in == w) return std::numeric_limits<double>::quiet_NaN();
  std::string s = withoutUnderscores(in);
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    if (digits == 0 && frac == 0) return std::nullopt;
  } else if (digits == 0) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string t = s;
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (p != t.data() + t.size()) return std::nullopt;
  return v;
}

bool looksLikeDate(std::string_view s) {
  // YYYY-M-D at the start, as timestamp readers take it.
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++n;
    return n >= min;
  };
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  return digits(1, 2);
}

// ---------------------------------------------------------------------------------------------
// Reading

constexpr int kMaxDepth = 200;
constexpr size_t kMaxValues = 200'000;

std::string tagWord(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  if (n.Tag() == "!") return "!!str";
  const std::string& s = n.Scalar();
  if (isNullWord(s)) return "!!null";
  if (boolWord(s)) return "!!bool";
  if (intWord(s)) return "!!int";
  if (floatWord(s)) return "!!float";
  return "!!str";
}

class Decoder {
 public:
  std::vector<std::string> errors;

  void typeError(const YAML::Node& n, std::string_view into) {
    std::string shown = n.IsScalar() ? n.Scalar() : "";
    std::string msg =
        "line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + tagWord(n);
    if (n.IsScalar()) msg += " `" + std::string(base::TruncateBytes(shown, 64)) + "`";
    msg += " into " + std::string(into);
    errors.push_back(std::move(msg));
  }

  bool isNull(const YAML::Node& n) {
    return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Tag() != "!" && n.Scalar() == "~");
  }

  void str(const YAML::Node& n, std::string& out) {
    if (isNull(n)) return;
    if (!n.IsScalar()) return typeError(n, "string");
    if (n.Tag() != "!" && isNullWord(n.Scalar())) return;
    out = n.Scalar();
  }

  void boolean(const YAML::Node& n, bool& out) {
    if (isNull(n)) return;
    if (n.IsScalar() && n.Tag() != "!") {
      if (auto b = boolWord(n.Scalar())) return void(out = *b);
      if (auto b = oldBoolWord(n.Scalar())) return void(out = *b);
    }
    typeError(n, "bool");
  }

  template <typename Int>
  void integer(const YAML::Node& n, Int& out) {
    if (isNull(n)) return;
    if (n.IsScalar() && n.Tag() != "!") {
      if (auto v = intWord(n.Scalar())) {
        if (*v >= std::numeric_limits<Int>::min() && *v <= std::numeric_limits<Int>::max())
          return void(out = static_cast<Int>(*v));
      } else if (auto f = floatWord(n.Scalar())) {
        if (std::isfinite(*f) && *f == std::trunc(*f) &&
            *f >= double(std::numeric_limits<Int>::min()) &&
            *f <= double(std::numeric_limits<Int>::max()))
          return void(out = static_cast<Int>(*f));
      }
    }
    typeError(n, "int");
  }

  void number(const YAML::Node& n, double& out) {
    if (isNull(n)) return;
    if (n.IsScalar() && n.Tag() != "!") {
      if (auto v = intWord(n.Scalar())) return void(out = double(*v));
      if (auto f = floatWord(n.Scalar())) return void(out = *f);
    }
    typeError(n, "float64");
  }

  void strings(const YAML::Node& n, std::vector<std::string>& out) {
    if (isNull(n)) return;
    if (!n.IsSequence()) return typeError(n, "[]string");
    out.clear();
    for (const auto& item : n) {
      std::string s;
      str(item, s);
      out.push_back(std::move(s));
    }
  }

  // Any value, resolved the way a reader into an untyped value resolves plain scalars.
  nlohmann::json any(const YAML::Node& n, int depth = 0) {
    if (++values_ > kMaxValues) {
      if (!budgetReported_) errors.push_back("document holds too many values");
      budgetReported_ = true;
      return nullptr;
    }
    if (depth > kMaxDepth) {
      if (!depthReported_) errors.push_back("document is nested too deeply");
      depthReported_ = true;
      return nullptr;
    }
    if (isNull(n)) return nullptr;
    if (n.IsScalar()) {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!") return s;
      if (isNullWord(s)) return nullptr;
      if (auto b = boolWord(s)) return *b;
      if (auto v = intWord(s)) return *v;
      if (auto f = floatWord(s)) {
        if (std::isfinite(*f)) return *f;
        return s;  // JSON has no infinities; keep the text
      }
      return s;
    }
    if (n.IsSequence()) {
      auto out = nlohmann::json::array();
      for (const auto& item : n) out.push_back(any(item, depth + 1));
      return out;
    }
    auto out = nlohmann::json::object();
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string key = it->first.IsScalar() ? it->first.Scalar() : "";
      out[key] = any(it->second, depth + 1);
    }
    return out;
  }

  nlohmann::json table(const YAML::Node& n) {
    if (isNull(n)) return nullptr;
    if (!n.IsMap()) {
      typeError(n, "map[string]interface {}");
      return nullptr;
    }
    return any(n);
  }

  // Calls fn(key, value) for each entry of a mapping; anything else but null is a type error.
  void fields(const YAML::Node& n, std::string_view into,
              const std::function<void(const std::string&, const YAML::Node&)>& fn) {
    if (isNull(n)) return;
    if (!n.IsMap()) return typeError(n, into);
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      fn(it->first.Scalar(), it->second);
    }
  }

  template <typename T>
  void list(const YAML::Node& n, std::string_view into, std::vector<T>& out,
            const std::function<void(const YAML::Node&, T&)>& fn) {
    if (isNull(n)) return;
    if (!n.IsSequence()) return typeError(n, into);
    out.clear();
    for (const auto& item : n) {
      T v{};
      fn(item, v);
      out.push_back(std::move(v));
    }
  }

  void agent(const YAML::Node& n, AgentDef& a) {
    fields(n, "agentloop.AgentDef", [&](const std::string& k, const YAML::Node& v) {
      if (k == "role")
        str(v, a.Role);
      else if (k == "system")
        str(v, a.System);
      else if (k == "model")
        str(v, a.Model);
      else if (k == "temperature")
        number(v, a.Temperature);
      else if (k == "max_tokens")
        integer(v, a.MaxTokens);
    });
  }

  void rung(const YAML::Node& n, RungYAML& r) {
    fields(n, "agentloop.RungYAML", [&](const std::string& k, const YAML::Node& v) {
      if (k == "strategy")
        str(v, r.Strategy);
      else if (k == "agent")
        str(v, r.Agent);
      else if (k == "attempts")
        integer(v, r.Attempts);
      else if (k == "hint")
        str(v, r.Hint);
      else if (k == "replan")
        boolean(v, r.Replan);
    });
  }

  void recovery(const YAML::Node& n, std::optional<RecoveryYAML>& out) {
    if (isNull(n)) return;
    RecoveryYAML r;
    fields(n, "agentloop.RecoveryYAML", [&](const std::string& k, const YAML::Node& v) {
      if (k == "rungs")
        list<RungYAML>(v, "[]agentloop.RungYAML", r.Rungs,
                       [&](const YAML::Node& x, RungYAML& y) { rung(x, y); });
      else if (k == "backoff_base_ms")
        integer(v, r.BackoffBaseMS);
      else if (k == "backoff_max_ms")
        integer(v, r.BackoffMaxMS);
      else if (k == "max_attempts")
        integer(v, r.MaxAttempts);
    });
    out = std::move(r);
  }

  void script(const YAML::Node& n, std::shared_ptr<RouteScriptSpec>& out) {
    if (isNull(n)) return;
    auto s = std::make_shared<RouteScriptSpec>();
    fields(n, "agentloop.RouteScriptSpec", [&](const std::string& k, const YAML::Node& v) {
      if (k == "cmd")
        str(v, s->Cmd);
      else if (k == "args")
        strings(v, s->Args);
      else if (k == "dir")
        str(v, s->Dir);
      else if (k == "timeout_s")
        integer(v, s->TimeoutS);
    });
    out = std::move(s);
  }

  void route(const YAML::Node& n, std::shared_ptr<RouteEvaluator>& out) {
    if (isNull(n)) return;
    auto r = std::make_shared<RouteEvaluator>();
    fields(n, "agentloop.RouteEvaluator", [&](const std::string& k, const YAML::Node& v) {
      if (k == "kind")
        str(v, r->Kind);
      else if (k == "order")
        integer(v, r->Order);
      else if (k == "function")
        str(v, r->Function);
      else if (k == "script")
        script(v, r->Script);
    });
    out = std::move(r);
  }

  void edge(const YAML::Node& n, Edge& e) {
    fields(n, "agentloop.Edge", [&](const std::string& k, const YAML::Node& v) {
      if (k == "from")
        str(v, e.From);
      else if (k == "to")
        str(v, e.To);
      else if (k == "type")
        str(v, e.Type);
      else if (k == "from_port")
        str(v, e.FromPort);
      else if (k == "to_port")
        str(v, e.ToPort);
      else if (k == "condition")
        str(v, e.Condition);
      else if (k == "route")
        route(v, e.Route);
    });
  }

  void output(const YAML::Node& n, std::optional<OutputContract>& out) {
    if (isNull(n)) return;
    OutputContract c;
    fields(n, "agentloop.OutputContract", [&](const std::string& k, const YAML::Node& v) {
      if (k == "format")
        str(v, c.Format);
      else if (k == "description")
        str(v, c.Description);
      else if (k == "keys")
        list<OutputKeySpec>(v, "[]agentloop.OutputKeySpec", c.Keys,
                            [&](const YAML::Node& x, OutputKeySpec& y) {
                              fields(x, "agentloop.OutputKeySpec",
                                     [&](const std::string& kk, const YAML::Node& vv) {
                                       if (kk == "name")
                                         str(vv, y.Name);
                                       else if (kk == "type")
                                         str(vv, y.Type);
                                       else if (kk == "description")
                                         str(vv, y.Description);
                                       else if (kk == "example")
                                         str(vv, y.Example);
                                       else if (kk == "optional")
                                         boolean(vv, y.Optional);
                                     });
                            });
    });
    out = std::move(c);
  }

  void node(const YAML::Node& n, NodeYAML& y) {
    fields(n, "agentloop.NodeYAML", [&](const std::string& k, const YAML::Node& v) {
      if (k == "id")
        str(v, y.ID);
      else if (k == "kind")
        str(v, y.Kind);
      else if (k == "title")
        str(v, y.Title);
      else if (k == "parent")
        str(v, y.Parent);
      else if (k == "agent")
        str(v, y.Agent);
      else if (k == "model")
        str(v, y.Model);
      else if (k == "permission")
        str(v, y.Permission);
      else if (k == "subflow") {
        if (isNull(v)) return;
        SubflowRef ref;
        fields(v, "agentloop.SubflowRef", [&](const std::string& kk, const YAML::Node& vv) {
          if (kk == "flow_id") str(vv, ref.FlowID);
        });
        y.Subflow = std::move(ref);
      } else if (k == "locked")
        boolean(v, y.Locked);
      else if (k == "instructions")
        str(v, y.Instructions);
      else if (k == "validator") {
        if (isNull(v)) return;
        ValidatorYAML val;
        fields(v, "agentloop.ValidatorYAML", [&](const std::string& kk, const YAML::Node& vv) {
          if (kk == "type")
            str(vv, val.Type);
          else if (kk == "params")
            val.Params = table(vv);
        });
        y.Validator = std::move(val);
      } else if (k == "file_mods") {
        list<FileModYAML>(
            v, "[]agentloop.FileModYAML", y.FileMods, [&](const YAML::Node& x, FileModYAML& f) {
              fields(x, "agentloop.FileModYAML", [&](const std::string& kk, const YAML::Node& vv) {
                if (kk == "path")
                  str(vv, f.Path);
                else if (kk == "op")
                  str(vv, f.Op);
                else if (kk == "anchor")
                  str(vv, f.Anchor);
                else if (kk == "spec")
                  str(vv, f.Spec);
              });
            });
      } else if (k == "recovery")
        recovery(v, y.Recovery);
      else if (k == "position") {
        if (isNull(v)) return;
        NodePositionYAML p;
        fields(v, "agentloop.NodePositionYAML", [&](const std::string& kk, const YAML::Node& vv) {
          if (kk == "x")
            number(vv, p.X);
          else if (kk == "y")
            number(vv, p.Y);
        });
        y.Position = p;
      } else if (k == "extra")
        y.Extra = table(v);
      else if (k == "output")
        output(v, y.Output);
      else if (k == "requires")
        list<InputRequirement>(v, "[]agentloop.InputRequirement", y.Requires,
                               [&](const YAML::Node& x, InputRequirement& r) {
                                 fields(x, "agentloop.InputRequirement",
                                        [&](const std::string& kk, const YAML::Node& vv) {
                                          if (kk == "from")
                                            str(vv, r.From);
                                          else if (kk == "key")
                                            str(vv, r.Key);
                                          else if (kk == "type")
                                            str(vv, r.Type);
                                        });
                               });
      else if (k == "status")
        str(v, y.Status);
      else if (k == "attempts")
        integer(v, y.Attempts);
    });
  }

  void agents(const YAML::Node& v, std::vector<AgentDef>& out) {
    list<AgentDef>(v, "[]agentloop.AgentDef", out,
                   [&](const YAML::Node& x, AgentDef& a) { agent(x, a); });
  }
  void nodes(const YAML::Node& v, std::vector<NodeYAML>& out) {
    list<NodeYAML>(v, "[]agentloop.NodeYAML", out,
                   [&](const YAML::Node& x, NodeYAML& y) { node(x, y); });
  }
  void edges(const YAML::Node& v, std::vector<Edge>& out) {
    list<Edge>(v, "[]agentloop.Edge", out, [&](const YAML::Node& x, Edge& e) { edge(x, e); });
  }

  base::Status finish() {
    if (errors.empty()) return base::Ok();
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& e : errors) msg += "\n  " + e;
    return base::Fail(msg);
  }

 private:
  size_t values_ = 0;
  bool depthReported_ = false;
  bool budgetReported_ = false;
};

base::Result<YAML::Node> loadRoot(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
}

template <typename T>
base::Result<T> decodeRoot(
    std::string_view text, std::string_view into,
    const std::function<void(Decoder&, const std::string&, const YAML::Node&, T&)>& field) {
  ASSIGN_OR_RETURN(YAML::Node root, loadRoot(text));
  T out{};
  Decoder d;
  try {
    d.fields(root, into, [&](const std::string& k, const YAML::Node& v) { field(d, k, v, out); });
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  TRY_STATUS(d.finish());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool isPrintableByte(unsigned char c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

// Whether the text must be quoted because a reader would take it for something else.
bool resolvesToNonString(std::string_view s) {
  return isNullWord(s) || boolWord(s) || oldBoolWord(s) || intWord(s) || floatWord(s) ||
         looksLikeDate(s);
}

struct ScalarShape {
  bool plain = true;
  bool singleQuoted = true;
  bool block = true;
  bool special = false;
};

ScalarShape analyze(std::string_view s) {
  ScalarShape sh;
  if (s.empty()) {
    sh.plain = false;
    return sh;
  }
  if (s.starts_with("---") || s.starts_with("...")) sh.plain = false;
  bool lineBreaks = false, leadingSpace = false, trailingSpace = false, spaceBreak = false,
       breakSpace = false;
  auto blankAt = [&](size_t i) {
    return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (!isPrintableByte(c) || (c == 0xEF && s.substr(i, 3) == "\xEF\xBB\xBF")) sh.special = true;
    if (c >= 0x80) {
      auto [r, w] = base::DecodeRune(s.substr(i));
      if (r == base::kRuneError && w <= 1) sh.special = true;
      if (r == 0x85 || r == 0x2028 || r == 0x2029 || (r >= 0x80 && r < 0xA0)) sh.special = true;
      if (w > 1) i += w - 1;
      continue;
    }
    bool followedByBlank = blankAt(i + 1);
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          sh.plain = false;
          break;
        case '?':
        case ':':
          if (followedByBlank) sh.plain = false;
          break;
        case '-':
          if (followedByBlank) sh.plain = false;
          break;
        default:
          break;
      }
    } else {
      if (c == ':' && followedByBlank) sh.plain = false;
      if (c == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t')) sh.plain = false;
    }
    if (c == '\n') {
      lineBreaks = true;
      if (i > 0 && s[i - 1] == ' ') spaceBreak = true;
      if (i + 1 < s.size() && s[i + 1] == ' ') breakSpace = true;
    }
  }
  leadingSpace = s.front() == ' ' || s.front() == '\n';
  trailingSpace = s.back() == ' ';
  if (leadingSpace || trailingSpace || s.back() == '\n') sh.plain = false;
  if (lineBreaks) sh.plain = false;
  if (trailingSpace) sh.block = false;
  if (breakSpace) sh.plain = false, sh.singleQuoted = false;
  if (spaceBreak || sh.special) sh.plain = false, sh.singleQuoted = false, sh.block = false;
  return sh;
}

std::string doubleQuoted(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '\0':
          out += "\\0";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case 0x1B:
          out += "\\e";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, w] = base::DecodeRune(s.substr(i));
    if (r == base::kRuneError && w <= 1) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    if (r == 0xFEFF || r == 0x85 || r == 0x2028 || r == 0x2029 || r < 0xA0) {
      char buf[16];
      if (r <= 0xFF)
        snprintf(buf, sizeof buf, "\\x%02X", unsigned(r));
      else
        snprintf(buf, sizeof buf, "\\u%04X", unsigned(r));
      out += buf;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// A number in the form of Go's strconv.FormatFloat(f, 'g', -1, 64).
std::string formatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, p);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

class Emitter {
 public:
  std::string out;

  static int childIndent(int indent) { return 4 * ((indent + 4) / 4); }

  // Writes `prefix` (the key with its colon, or a "-" item marker) followed by a scalar; a
  // literal block's lines go at `contentIndent`.
  void scalar(const std::string& prefix, const ojson& v, int parentIndent, int contentIndent) {
    out += prefix;
    if (v.is_null()) return void(out += " null\n");
    if (v.is_boolean()) return void(out += v.get<bool>() ? " true\n" : " false\n");
    if (v.is_number_integer()) return void(out += " " + std::to_string(v.get<int64_t>()) + "\n");
    if (v.is_number_unsigned()) return void(out += " " + std::to_string(v.get<uint64_t>()) + "\n");
    if (v.is_number_float()) return void(out += " " + formatFloat(v.get<double>()) + "\n");
    const auto& s = v.get_ref<const std::string&>();
    if (s.find('\n') != std::string::npos) {
      auto sh = analyze(s);
      if (sh.block) return literal(s, parentIndent, contentIndent);
      return void(out += " " + doubleQuoted(s) + "\n");
    }
    out += " " + text(s) + "\n";
  }

  // A one-line form of a text (keys, and values without line breaks).
  static std::string text(const std::string& s) {
    if (resolvesToNonString(s) || s.find('\n') != std::string::npos) return doubleQuoted(s);
    auto sh = analyze(s);
    if (sh.plain) return s;
    if (sh.singleQuoted && !sh.special) return singleQuoted(s);
    return doubleQuoted(s);
  }

  void literal(const std::string& s, int parentIndent, int contentIndent) {
    out += " |";
    if (s.front() == ' ' || s.front() == '\n') out += std::to_string(contentIndent - parentIndent);
    if (s.back() != '\n')
      out += "-";
    else if (s.size() == 1 || s[s.size() - 2] == '\n')
      out += "+";
    out += "\n";
    std::string_view rest(s);
    if (!rest.empty() && rest.back() == '\n' && !(s.size() == 1 || s[s.size() - 2] == '\n'))
      rest.remove_suffix(1);
    else if (!rest.empty() && rest.back() == '\n')
      rest.remove_suffix(1);
    size_t start = 0;
    while (true) {
      size_t nl = rest.find('\n', start);
      std::string_view line =
          rest.substr(start, nl == std::string_view::npos ? rest.size() - start : nl - start);
      if (!line.empty()) out += std::string(static_cast<size_t>(contentIndent), ' ');
      out += line;
      out += "\n";
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  // A mapping whose keys sit at `indent`; `first` replaces the indentation of the first line
  // (a sequence item's "- ").
  void mapping(const ojson& m, int indent, std::string first) {
    bool isFirst = true;
    for (auto it = m.begin(); it != m.end(); ++it) {
      std::string lead = isFirst && !first.empty() ? first : std::string(indent, ' ');
      isFirst = false;
      value(lead + text(it.key()) + ":", it.value(), indent, false);
    }
  }

  void sequence(const ojson& s, int indent) {
    for (const auto& item : s) value(std::string(indent, ' ') + "-", item, indent, true);
  }

  // Writes one value after `prefix`, which sits at `indent` (a key) or is an item marker.
  void value(const std::string& prefix, const ojson& v, int indent, bool item) {
    if (v.is_object()) {
      if (v.empty()) return void(out += prefix + " {}\n");
      if (item) return mapping(v, indent + 2, prefix + " ");
      out += prefix + "\n";
      return mapping(v, childIndent(indent), "");
    }
    if (v.is_array()) {
      if (v.empty()) return void(out += prefix + " []\n");
      if (item) {
        // A sequence inside a sequence item starts on the item's line.
        bool firstItem = true;
        for (const auto& x : v) {
          std::string lead = firstItem ? prefix + " -" : std::string(indent + 2, ' ') + "-";
          firstItem = false;
          value(lead, x, indent + 2, true);
        }
        return;
      }
      out += prefix + "\n";
      return sequence(v, childIndent(indent));
    }
    scalar(prefix, v, indent, item ? indent + 2 : childIndent(indent));
  }
};

const char* kSecretKeys[] = {"api_key"};

std::string secretReference(const nlohmann::json& table) {
  std::string provider = "memory";
  if (table.is_object()) {
    auto it = table.find("provider");
    if (it != table.end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty())
      provider = std::string(base::TrimSpace(it->get<std::string>()));
  }
  std::string name = "TESSIVANE_";
  for (char c : provider)
    name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::toupper(c)) : '_';
  return "env:" + name + "_API_KEY";
}

ojson sortedTree(const nlohmann::json& v) {
  if (v.is_object()) {
    ojson out = ojson::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sortedTree(it.value());
    return out;
  }
  if (v.is_array()) {
    ojson out = ojson::array();
    for (const auto& x : v) out.push_back(sortedTree(x));
    return out;
  }
  return ojson::parse(v.dump());
}

}  // namespace

ojson SettingsTree(const nlohmann::json& table) {
  ojson out = sortedTree(table);
  if (!out.is_object()) return out;
  for (const char* key : kSecretKeys) {
    auto it = out.find(key);
    if (it == out.end() || !it->is_string()) continue;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || s.starts_with("env:")) continue;
    *it = secretReference(table);
  }
  return out;
}

std::string EmitYAML(const ojson& doc) {
  Emitter e;
  if (doc.is_object() && !doc.empty())
    e.mapping(doc, 0, "");
  else if (doc.is_object())
    e.out = "{}\n";
  return e.out;
}

ojson AgentDefTree(const AgentDef& a) {
  ojson j = ojson::object();
  j["role"] = a.Role;
  if (!a.System.empty()) j["system"] = a.System;
  if (!a.Model.empty()) j["model"] = a.Model;
  if (a.Temperature != 0) j["temperature"] = a.Temperature;
  if (a.MaxTokens != 0) j["max_tokens"] = a.MaxTokens;
  return j;
}

ojson RecoveryTree(const RecoveryYAML& r) {
  ojson j = ojson::object();
  if (!r.Rungs.empty()) {
    ojson rungs = ojson::array();
    for (const auto& g : r.Rungs) {
      ojson x = ojson::object();
      x["strategy"] = g.Strategy;
      if (!g.Agent.empty()) x["agent"] = g.Agent;
      if (g.Attempts != 0) x["attempts"] = g.Attempts;
      if (!g.Hint.empty()) x["hint"] = g.Hint;
      if (g.Replan) x["replan"] = true;
      rungs.push_back(std::move(x));
    }
    j["rungs"] = std::move(rungs);
  }
  if (r.BackoffBaseMS != 0) j["backoff_base_ms"] = r.BackoffBaseMS;
  if (r.BackoffMaxMS != 0) j["backoff_max_ms"] = r.BackoffMaxMS;
  if (r.MaxAttempts != 0) j["max_attempts"] = r.MaxAttempts;
  return j;
}

ojson EdgeTree(const Edge& e) {
  ojson j = ojson::object();
  j["from"] = e.From;
  j["to"] = e.To;
  j["type"] = e.Type;
  if (!e.FromPort.empty()) j["from_port"] = e.FromPort;
  if (!e.ToPort.empty()) j["to_port"] = e.ToPort;
  if (!e.Condition.empty()) j["condition"] = e.Condition;
  if (e.Route) {
    ojson r = ojson::object();
    r["kind"] = e.Route->Kind;
    if (e.Route->Order != 0) r["order"] = e.Route->Order;
    if (!e.Route->Function.empty()) r["function"] = e.Route->Function;
    if (e.Route->Script) {
      const auto& s = *e.Route->Script;
      ojson x = ojson::object();
      x["cmd"] = s.Cmd;
      if (!s.Args.empty()) x["args"] = s.Args;
      if (!s.Dir.empty()) x["dir"] = s.Dir;
      if (s.TimeoutS != 0) x["timeout_s"] = s.TimeoutS;
      r["script"] = std::move(x);
    }
    j["route"] = std::move(r);
  }
  return j;
}

ojson NodeYAMLTree(const NodeYAML& n) {
  ojson j = ojson::object();
  j["id"] = n.ID;
  j["kind"] = n.Kind;
  if (!n.Title.empty()) j["title"] = n.Title;
  if (!n.Parent.empty()) j["parent"] = n.Parent;
  if (!n.Agent.empty()) j["agent"] = n.Agent;
  if (!n.Model.empty()) j["model"] = n.Model;
  if (!n.Permission.empty()) j["permission"] = n.Permission;
  if (n.Subflow) j["subflow"] = ojson{{"flow_id", n.Subflow->FlowID}};
  if (n.Locked) j["locked"] = true;
  if (!n.Instructions.empty()) j["instructions"] = n.Instructions;
  if (n.Validator) {
    ojson v = ojson::object();
    v["type"] = n.Validator->Type;
    if (n.Validator->Params.is_object() && !n.Validator->Params.empty())
      v["params"] = sortedTree(n.Validator->Params);
    j["validator"] = std::move(v);
  }
  if (!n.FileMods.empty()) {
    ojson mods = ojson::array();
    for (const auto& f : n.FileMods) {
      ojson x = ojson::object();
      x["path"] = f.Path;
      x["op"] = f.Op;
      if (!f.Anchor.empty()) x["anchor"] = f.Anchor;
      if (!f.Spec.empty()) x["spec"] = f.Spec;
      mods.push_back(std::move(x));
    }
    j["file_mods"] = std::move(mods);
  }
  if (n.Recovery) j["recovery"] = RecoveryTree(*n.Recovery);
  if (n.Position) {
    ojson p = ojson::object();
    p["x"] = n.Position->X;
    p["y"] = n.Position->Y;
    j["position"] = std::move(p);
  }
  if (n.Extra.is_object() && !n.Extra.empty()) j["extra"] = SettingsTree(n.Extra);
  if (n.Output) {
    ojson o = ojson::object();
    o["format"] = n.Output->Format;
    if (!n.Output->Description.empty()) o["description"] = n.Output->Description;
    if (!n.Output->Keys.empty()) {
      ojson keys = ojson::array();
      for (const auto& k : n.Output->Keys) {
        ojson x = ojson::object();
        x["name"] = k.Name;
        if (!k.Type.empty()) x["type"] = k.Type;
        if (!k.Description.empty()) x["description"] = k.Description;
        if (!k.Example.empty()) x["example"] = k.Example;
        if (k.Optional) x["optional"] = true;
        keys.push_back(std::move(x));
      }
      o["keys"] = std::move(keys);
    }
    j["output"] = std::move(o);
  }
  if (!n.Requires.empty()) {
    ojson reqs = ojson::array();
    for (const auto& r : n.Requires) {
      ojson x = ojson::object();
      x["from"] = r.From;
      if (!r.Key.empty()) x["key"] = r.Key;
      if (!r.Type.empty()) x["type"] = r.Type;
      reqs.push_back(std::move(x));
    }
    j["requires"] = std::move(reqs);
  }
  if (!n.Status.empty()) j["status"] = n.Status;
  if (n.Attempts != 0) j["attempts"] = n.Attempts;
  return j;
}

base::Result<LoopSpec> DecodeLoopSpecYAML(std::string_view text) {
  return decodeRoot<LoopSpec>(
      text, "agentloop.LoopSpec",
      [](Decoder& d, const std::string& k, const YAML::Node& v, LoopSpec& s) {
        if (k == "owner_id")
          d.str(v, s.OwnerID);
        else if (k == "published_url")
          d.str(v, s.PublishedURL);
        else if (k == "id")
          d.str(v, s.ID);
        else if (k == "name")
          d.str(v, s.Name);
        else if (k == "summary")
          d.str(v, s.Summary);
        else if (k == "description")
          d.str(v, s.Description);
        else if (k == "version")
          d.integer(v, s.Version);
        else if (k == "builtin")
          d.boolean(v, s.Builtin);
        else if (k == "mode")
          d.str(v, s.Mode);
        else if (k == "access")
          d.str(v, s.Access);
        else if (k == "test_command")
          d.strings(v, s.TestCommand);
        else if (k == "agents")
          d.agents(v, s.Agents);
        else if (k == "pipeline")
          d.strings(v, s.Pipeline);
        else if (k == "recovery")
          d.recovery(v, s.Recovery);
        else if (k == "nodes")
          d.nodes(v, s.Nodes);
        else if (k == "edges")
          d.edges(v, s.Edges);
      });
}

base::Result<LoopFile> DecodeLoopFileYAML(std::string_view text) {
  return decodeRoot<LoopFile>(
      text, "agentloop.LoopFile",
      [](Decoder& d, const std::string& k, const YAML::Node& v, LoopFile& f) {
        if (k == "version")
          d.integer(v, f.Version);
        else if (k == "run_id")
          d.str(v, f.RunID);
        else if (k == "goal")
          d.str(v, f.Goal);
        else if (k == "workdir")
          d.str(v, f.Workdir);
        else if (k == "mode")
          d.str(v, f.Mode);
        else if (k == "pipeline")
          d.strings(v, f.Pipeline);
        else if (k == "agents")
          d.agents(v, f.Agents);
        else if (k == "recovery")
          d.recovery(v, f.Recovery);
        else if (k == "nodes")
          d.nodes(v, f.Nodes);
        else if (k == "edges")
          d.edges(v, f.Edges);
      });
}

base::Result<FlowSpec> DecodeFlowSpecYAML(std::string_view text) {
  return decodeRoot<FlowSpec>(
      text, "agentloop.FlowSpec",
      [](Decoder& d, const std::string& k, const YAML::Node& v, FlowSpec& f) {
        if (k == "id")
          d.str(v, f.ID);
        else if (k == "name")
          d.str(v, f.Name);
        else if (k == "description")
          d.str(v, f.Description);
        else if (k == "version")
          d.integer(v, f.Version);
        else if (k == "builtin")
          d.boolean(v, f.Builtin);
        else if (k == "agents")
          d.agents(v, f.Agents);
        else if (k == "nodes")
          d.nodes(v, f.Nodes);
        else if (k == "edges")
          d.edges(v, f.Edges);
      });
}

}  // namespace tessivane::agentloop::detail
