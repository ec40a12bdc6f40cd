// The three text and byte forms of the record (JSON, YAML, binary), all driven by one field list
// per record type.
#include "internal/core/codec.h"

#include <yaml-cpp/yaml.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/store/store.h"

namespace tessivane::guardian::store {

namespace {

// Go writes its zero time this way; the zero Time stands for it in both directions.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

enum : unsigned {
  kOmitEmpty = 1,     // left out of JSON and YAML when empty
  kYAMLOmitZero = 2,  // always in JSON, left out of YAML when zero
  kNoYAML = 4,        // never in YAML
};

// A field: its name (binary form), its JSON key, its YAML key and its flags.
struct Key {
  std::string_view name;
  std::string_view json;
  std::string_view yaml;
  unsigned flags = 0;
};

constexpr Key K(std::string_view name, std::string_view json, unsigned flags = 0) {
  return Key{name, json, json, flags};
}

template <typename T, typename R>
concept Rec = std::same_as<std::remove_const_t<T>, R>;

// ---- field lists ---------------------------------------------------------------------------

template <typename V, Rec<core::LLMProvider> T>
void fields(V& v, T& x) {
  // Providers have no YAML keys of their own: the lower-cased field names, all present.
  v(Key{"ID", "id", "id"}, x.ID);
  v(Key{"Name", "name", "name"}, x.Name);
  v(Key{"Kind", "kind", "kind"}, x.Kind);
  v(Key{"BaseURL", "baseUrl", "baseurl"}, x.BaseURL);
  v(Key{"APIKey", "apiKey", "apikey"}, x.APIKey);
  v(Key{"Managed", "managed", "managed"}, x.Managed);
}

template <typename V, Rec<ConfigModel> T>
void fields(V& v, T& x) {
  v(K("ID", "id"), x.ID);
  v(K("Name", "name", kOmitEmpty), x.Name);
  v(K("ProviderID", "providerId"), x.ProviderID);
  v(K("ModelName", "modelName"), x.ModelName);
  v(K("Managed", "managed", kOmitEmpty | kNoYAML), x.Managed);
  v(K("SupportsVision", "supportsVision", kOmitEmpty), x.SupportsVision);
}

template <typename V, Rec<CLIAgentProfile> T>
void fields(V& v, T& x) {
  v(K("Mode", "mode", kOmitEmpty), x.Mode);
  v(K("ModelID", "modelId", kOmitEmpty), x.ModelID);
}

template <typename V, Rec<GatewayEnforcement> T>
void fields(V& v, T& x) {
  v(K("MaliciousCommands", "maliciousCommands", kOmitEmpty), x.MaliciousCommands);
  v(K("Secrets", "secrets", kOmitEmpty), x.Secrets);
}

template <typename V, Rec<GatewayConfig> T>
void fields(V& v, T& x) {
  v(K("Enabled", "enabled"), x.Enabled);
  v(K("ListenAddress", "listenAddress", kOmitEmpty), x.ListenAddress);
  v(K("APIKey", "apiKey", kOmitEmpty), x.APIKey);
  v(K("APIKeyLabel", "apiKeyLabel", kOmitEmpty), x.APIKeyLabel);
  v(K("UserID", "userId", kOmitEmpty), x.UserID);
  v(K("UserEmail", "userEmail", kOmitEmpty), x.UserEmail);
  v(K("UserName", "userName", kOmitEmpty), x.UserName);
  v(K("TeamID", "teamId", kOmitEmpty), x.TeamID);
  v(K("ProviderID", "providerId", kOmitEmpty), x.ProviderID);
  v(K("ModelID", "modelId", kOmitEmpty), x.ModelID);
  v(K("ModelName", "modelName", kOmitEmpty), x.ModelName);
  v(K("ProviderName", "providerName", kOmitEmpty), x.ProviderName);
  v(K("Repository", "repository", kOmitEmpty), x.Repository);
  v(K("DefaultWorkingDirectory", "defaultWorkingDirectory", kOmitEmpty), x.DefaultWorkingDirectory);
  v(K("TraceDBPath", "traceDbPath", kOmitEmpty), x.TraceDBPath);
  v(K("MemoryFile", "memoryFile", kOmitEmpty), x.MemoryFile);
  v(K("Enforcement", "enforcement", kYAMLOmitZero), x.Enforcement);
}

template <typename V, Rec<AgentLoopRef> T>
void fields(V& v, T& x) {
  v(K("ID", "id"), x.ID);
  v(K("Name", "name", kOmitEmpty), x.Name);
  v(K("Mode", "mode", kOmitEmpty), x.Mode);
  v(K("Version", "version", kOmitEmpty), x.Version);
  v(K("Builtin", "builtin", kOmitEmpty), x.Builtin);
  v(K("Enabled", "enabled"), x.Enabled);
  v(K("SpecPath", "specPath", kOmitEmpty), x.SpecPath);
  v(K("UpdatedAt", "updatedAt", kYAMLOmitZero), x.UpdatedAt);
}

template <typename V, Rec<Config> T>
void fields(V& v, T& x) {
  v(K("SchemaVersion", "schemaVersion"), x.SchemaVersion);
  v(K("CreatedAt", "createdAt", kYAMLOmitZero), x.CreatedAt);
  v(K("UpdatedAt", "updatedAt", kYAMLOmitZero), x.UpdatedAt);
  v(K("LLMProviders", "llmProviders", kOmitEmpty), x.LLMProviders);
  v(K("LLMModels", "llmModels", kOmitEmpty), x.LLMModels);
  v(K("DefaultModelID", "defaultModelId", kOmitEmpty), x.DefaultModelID);
  v(K("AppIntelligenceModelID", "appIntelligenceModelId", kOmitEmpty), x.AppIntelligenceModelID);
  v(K("AgentModelIDs", "agentModelIds", kOmitEmpty), x.AgentModelIDs);
  v(K("PreferredCLIModelID", "preferredCliModelId", kOmitEmpty), x.PreferredCLIModelID);
  v(K("CLIAgentProfiles", "cliAgentProfiles", kOmitEmpty), x.CLIAgentProfiles);
  v(K("RecolloAPIKey", "recolloApiKey", kOmitEmpty), x.RecolloAPIKey);
  v(K("RecolloAPIURL", "recolloApiUrl", kOmitEmpty), x.RecolloAPIURL);
  v(K("GithubToken", "githubToken", kOmitEmpty), x.GithubToken);
  v(K("BraveSearchKey", "braveSearchKey", kOmitEmpty), x.BraveSearchKey);
  v(K("Gateway", "gateway", kYAMLOmitZero), x.Gateway);
  v(K("AgentLoops", "agentLoops", kOmitEmpty), x.AgentLoops);
}

template <typename T>
concept Record = std::is_same_v<T, core::LLMProvider> || std::is_same_v<T, ConfigModel> ||
    std::is_same_v<T, CLIAgentProfile> || std::is_same_v<T, GatewayEnforcement> ||
    std::is_same_v<T, GatewayConfig> || std::is_same_v<T, AgentLoopRef> ||
    std::is_same_v<T, Config>;

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Whether a member holds its zero value.
template <typename M>
bool isZero(const M& m) {
  if constexpr (std::is_same_v<M, core::ProviderKind>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, base::Time>) {
    return m == base::Time{};
  } else if constexpr (IsVector<M>::value || IsMap<M>::value) {
    return m.empty();
  } else {
    return m == M{};
  }
}

// ---- JSON ----------------------------------------------------------------------------------

template <typename M>
base::OrderedJson toJSON(const M& m);

struct JSONWriter {
  base::OrderedJson out = base::OrderedJson::object();
  template <typename M>
  void operator()(const Key& k, const M& m) {
    if ((k.flags & kOmitEmpty) && isZero(m)) return;
    out[std::string(k.json)] = toJSON(m);
  }
};

template <typename M>
base::OrderedJson toJSON(const M& m) {
  if constexpr (std::is_same_v<M, core::LLMProvider>) {
    return core::ToJson(m);
  } else if constexpr (Record<M>) {
    JSONWriter w;
    fields(w, m);
    return std::move(w.out);
  } else if constexpr (std::is_same_v<M, base::Time>) {
    return m == base::Time{} ? std::string(kZeroTime) : base::FormatRFC3339Nano(m);
  } else if constexpr (IsVector<M>::value) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const auto& e : m) a.push_back(toJSON(e));
    return a;
  } else if constexpr (IsMap<M>::value) {
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [key, e] : m) o[key] = toJSON(e);
    return o;
  } else {
    return base::OrderedJson(m);
  }
}

base::Status fromJSON(const base::Json& j, std::string_view key, std::string& m);
base::Status fromJSON(const base::Json& j, std::string_view key, bool& m);
base::Status fromJSON(const base::Json& j, std::string_view key, int64_t& m);
base::Status fromJSON(const base::Json& j, std::string_view key, base::Time& m);
template <typename M>
base::Status fromJSON(const base::Json& j, std::string_view key, M& m);

base::Error typeError(std::string_view what, std::string_view key) {
  return base::Error("json: cannot unmarshal " + std::string(what) + " into field " +
                     base::Quote(key));
}

base::Status fromJSON(const base::Json& j, std::string_view key, std::string& m) {
  if (!j.is_string()) return base::Fail(typeError(j.type_name(), key));
  m = j.get<std::string>();
  return {};
}
base::Status fromJSON(const base::Json& j, std::string_view key, bool& m) {
  if (!j.is_boolean()) return base::Fail(typeError(j.type_name(), key));
  m = j.get<bool>();
  return {};
}
base::Status fromJSON(const base::Json& j, std::string_view key, int64_t& m) {
  if (j.is_number_integer()) {
    m = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned() &&
      j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    m = int64_t(j.get<uint64_t>());
    return {};
  }
  return base::Fail(typeError(j.type_name(), key));
}
base::Status fromJSON(const base::Json& j, std::string_view key, base::Time& m) {
  if (!j.is_string()) return base::Fail(typeError(j.type_name(), key));
  const auto& text = j.get_ref<const std::string&>();
  if (text == kZeroTime) {
    m = base::Time{};
    return {};
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(base::Wrap(t.error(), "json: field " + base::Quote(key)));
  m = *t;
  return {};
}

struct JSONReader {
  const base::Json& in;
  base::Status st;
  template <typename M>
  void operator()(const Key& k, M& m) {
    if (!st) return;
    auto it = in.find(std::string(k.json));
    if (it == in.end() || it->is_null()) return;
    st = fromJSON(*it, k.json, m);
  }
};

template <typename M>
base::Status fromJSON(const base::Json& j, std::string_view key, M& m) {
  if constexpr (std::is_same_v<M, core::LLMProvider>) {
    return core::FromJson(j, &m);
  } else if constexpr (Record<M>) {
    if (!j.is_object()) return base::Fail(typeError(j.type_name(), key));
    JSONReader r{j, {}};
    fields(r, m);
    if (!r.st) return r.st;
    if constexpr (std::is_same_v<M, ConfigModel>) {
      // The older form named the provider's model "modelId".
      if (m.ModelName.empty()) {
        if (auto legacy = j.find("modelId"); legacy != j.end() && legacy->is_string()) {
          m.ModelName = legacy->get<std::string>();
        }
      }
    }
    return {};
  } else if constexpr (IsVector<M>::value) {
    if (!j.is_array()) return base::Fail(typeError(j.type_name(), key));
    m.clear();
    for (const auto& e : j) {
      typename M::value_type v{};
      if (!e.is_null()) TRY_STATUS(fromJSON(e, key, v));
      m.push_back(std::move(v));
    }
    return {};
  } else if constexpr (IsMap<M>::value) {
    if (!j.is_object()) return base::Fail(typeError(j.type_name(), key));
    m.clear();
    for (const auto& [k, e] : j.items()) {
      typename M::mapped_type v{};
      if (!e.is_null()) TRY_STATUS(fromJSON(e, key, v));
      m[k] = std::move(v);
    }
    return {};
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type");
  }
}

// ---- YAML ----------------------------------------------------------------------------------

template <typename M>
void toYAML(YAML::Emitter& e, const M& m);

struct YAMLWriter {
  YAML::Emitter& e;
  template <typename M>
  void operator()(const Key& k, const M& m) {
    if (k.flags & kNoYAML) return;
    if ((k.flags & (kOmitEmpty | kYAMLOmitZero)) && isZero(m)) return;
    e << YAML::Key << std::string(k.yaml) << YAML::Value;
    toYAML(e, m);
  }
};

template <typename M>
void toYAML(YAML::Emitter& e, const M& m) {
  if constexpr (Record<M>) {
    e << YAML::BeginMap;
    YAMLWriter w{e};
    fields(w, m);
    e << YAML::EndMap;
  } else if constexpr (std::is_same_v<M, base::Time>) {
    // Fixed-width fractions, so stored times sort as text.
    e << base::FormatRFC3339NanoFixed(m);
  } else if constexpr (std::is_same_v<M, core::ProviderKind>) {
    e << YAML::DoubleQuoted << m.value();
  } else if constexpr (std::is_same_v<M, std::string>) {
    e << YAML::DoubleQuoted << m;
  } else if constexpr (IsVector<M>::value) {
    e << YAML::BeginSeq;
    for (const auto& x : m) toYAML(e, x);
    e << YAML::EndSeq;
  } else if constexpr (IsMap<M>::value) {
    e << YAML::BeginMap;
    for (const auto& [key, x] : m) {
      e << YAML::Key << YAML::DoubleQuoted << key << YAML::Value;
      toYAML(e, x);
    }
    e << YAML::EndMap;
  } else if constexpr (std::is_same_v<M, bool>) {
    e << YAML::TrueFalseBool << m;
  } else {
    e << m;
  }
}

base::Error yamlError(std::string_view key, std::string_view why) {
  return base::Error("yaml: field " + base::Quote(key) + ": " + std::string(why));
}

template <typename M>
base::Status fromYAML(const YAML::Node& n, std::string_view key, M& m);

struct YAMLReader {
  const YAML::Node& in;
  base::Status st;
  template <typename M>
  void operator()(const Key& k, M& m) {
    if (!st || (k.flags & kNoYAML)) return;
    YAML::Node child = in[std::string(k.yaml)];
    if (!child || child.IsNull()) return;
    st = fromYAML(child, k.yaml, m);
  }
};

template <typename M>
base::Status fromYAML(const YAML::Node& n, std::string_view key, M& m) {
  if constexpr (Record<M>) {
    if (!n.IsMap()) return base::Fail(yamlError(key, "not a mapping"));
    YAMLReader r{n, {}};
    fields(r, m);
    return r.st;
  } else if constexpr (IsVector<M>::value) {
    if (!n.IsSequence()) return base::Fail(yamlError(key, "not a sequence"));
    m.clear();
    for (const auto& e : n) {
      typename M::value_type v{};
      if (!e.IsNull()) TRY_STATUS(fromYAML(e, key, v));
      m.push_back(std::move(v));
    }
    return {};
  } else if constexpr (IsMap<M>::value) {
    if (!n.IsMap()) return base::Fail(yamlError(key, "not a mapping"));
    m.clear();
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) return base::Fail(yamlError(key, "key is not a scalar"));
      typename M::mapped_type v{};
      if (!kv.second.IsNull()) TRY_STATUS(fromYAML(kv.second, key, v));
      m[kv.first.Scalar()] = std::move(v);
    }
    return {};
  } else {
    if (!n.IsScalar()) return base::Fail(yamlError(key, "not a scalar"));
    if constexpr (std::is_same_v<M, std::string>) {
      m = n.Scalar();
    } else if constexpr (std::is_same_v<M, core::ProviderKind>) {
      m = core::ProviderKind(n.Scalar());
    } else if constexpr (std::is_same_v<M, base::Time>) {
      auto t = base::ParseRFC3339(n.Scalar());
      if (!t) return base::Fail(yamlError(key, t.error().message()));
      m = *t;
    } else if constexpr (std::is_same_v<M, bool>) {
      bool b = false;
      if (!YAML::convert<bool>::decode(n, b)) return base::Fail(yamlError(key, "not a boolean"));
      m = b;
    } else if constexpr (std::is_same_v<M, int64_t>) {
      long long v = 0;
      if (!YAML::convert<long long>::decode(n, v)) {
        return base::Fail(yamlError(key, "not an integer"));
      }
      m = v;
    } else {
      static_assert(sizeof(M) == 0, "unsupported member type");
    }
    return {};
  }
}

// ---- binary --------------------------------------------------------------------------------
//
// A stream opens with a magic text and the descriptions of its record types (a name and the
// field names, in the order the fields are numbered); then comes one Config value. Every value
// carries a tag, so a reader can skip fields it does not know:
//   int: zig-zag varint; bool: one byte; string: length and bytes; time: zig-zag varint of
//   Unix seconds and varint of nanoseconds; list: count and values; map: count and pairs of
//   (length-prefixed key, value); record: type number, then (field number + 1, value) pairs
//   for the fields that are not zero, closed by 0.

constexpr std::string_view kMagic = "TVGCFG\x01";
enum Tag : uint8_t { kInt = 1, kBool, kString, kTime, kList, kMap, kRecord };
// Nesting deeper than this is not a stream we wrote.
constexpr int kMaxDepth = 16;

template <typename T>
struct TypeNumber;
template <>
struct TypeNumber<Config> : std::integral_constant<uint64_t, 0> {};
template <>
struct TypeNumber<core::LLMProvider> : std::integral_constant<uint64_t, 1> {};
template <>
struct TypeNumber<ConfigModel> : std::integral_constant<uint64_t, 2> {};
template <>
struct TypeNumber<CLIAgentProfile> : std::integral_constant<uint64_t, 3> {};
template <>
struct TypeNumber<GatewayConfig> : std::integral_constant<uint64_t, 4> {};
template <>
struct TypeNumber<GatewayEnforcement> : std::integral_constant<uint64_t, 5> {};
template <>
struct TypeNumber<AgentLoopRef> : std::integral_constant<uint64_t, 6> {};

void putUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(uint8_t(v)));
}
void putVarint(std::string& out, int64_t v) {
  putUvarint(out, (uint64_t(v) << 1) ^ uint64_t(v >> 63));
}
void putString(std::string& out, std::string_view s) {
  putUvarint(out, s.size());
  out.append(s);
}

struct NameCollector {
  std::vector<std::string_view> names;
  template <typename M>
  void operator()(const Key& k, const M&) {
    names.push_back(k.name);
  }
};

template <typename T>
void describe(std::string& out, std::string_view name) {
  NameCollector c;
  const T sample{};
  fields(c, sample);
  putString(out, name);
  putUvarint(out, c.names.size());
  for (auto n : c.names) putString(out, n);
}

template <typename M>
void encodeValue(std::string& out, const M& m);

struct BinaryWriter {
  std::string& out;
  uint64_t index = 0;
  template <typename M>
  void operator()(const Key&, const M& m) {
    ++index;
    if (isZero(m)) return;
    putUvarint(out, index);
    encodeValue(out, m);
  }
};

template <typename M>
void encodeValue(std::string& out, const M& m) {
  if constexpr (Record<M>) {
    out.push_back(char(kRecord));
    putUvarint(out, TypeNumber<M>::value);
    BinaryWriter w{out};
    fields(w, m);
    putUvarint(out, 0);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out.push_back(char(kString));
    putString(out, m);
  } else if constexpr (std::is_same_v<M, core::ProviderKind>) {
    out.push_back(char(kString));
    putString(out, m.value());
  } else if constexpr (std::is_same_v<M, bool>) {
    out.push_back(char(kBool));
    out.push_back(m ? 1 : 0);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    out.push_back(char(kInt));
    putVarint(out, m);
  } else if constexpr (std::is_same_v<M, base::Time>) {
    out.push_back(char(kTime));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m.time_since_epoch()).count();
    int64_t secs = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
      frac += 1'000'000'000;
      secs -= 1;
    }
    putVarint(out, secs);
    putUvarint(out, uint64_t(frac));
  } else if constexpr (IsVector<M>::value) {
    out.push_back(char(kList));
    putUvarint(out, m.size());
    for (const auto& e : m) encodeValue(out, e);
  } else if constexpr (IsMap<M>::value) {
    out.push_back(char(kMap));
    putUvarint(out, m.size());
    for (const auto& [k, e] : m) {
      putString(out, k);
      encodeValue(out, e);
    }
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type");
  }
}

// A decoded value of the stream, before it is matched to a member.
struct Value {
  Tag tag = kInt;
  int64_t i = 0;
  uint64_t u = 0;  // nanoseconds of a time, type number of a record
  std::string s;
  std::vector<Value> items;            // list elements, record fields
  std::vector<std::string> keys;       // map keys (parallel to items)
  std::vector<uint64_t> fieldNumbers;  // record field numbers (parallel to items)
};

struct TypeDesc {
  std::string name;
  std::vector<std::string> fieldNames;
};

class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  base::Result<uint64_t> uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return base::Fail("unexpected end of data");
      uint8_t b = uint8_t(data_[pos_++]);
      if (shift == 63 && b > 1) return base::Fail("varint overflows");
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return base::Fail("varint overflows");
  }
  base::Result<int64_t> varint() {
    ASSIGN_OR_RETURN(uint64_t u, uvarint());
    return int64_t(u >> 1) ^ -int64_t(u & 1);
  }
  base::Result<std::string> string() {
    ASSIGN_OR_RETURN(uint64_t n, uvarint());
    if (n > data_.size() - pos_) return base::Fail("string runs past the end of data");
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // A count of elements, each at least one byte long.
  base::Result<uint64_t> count() {
    ASSIGN_OR_RETURN(uint64_t n, uvarint());
    if (n > data_.size() - pos_) return base::Fail("count runs past the end of data");
    return n;
  }
  bool magic() {
    if (!data_.starts_with(kMagic)) return false;
    pos_ = kMagic.size();
    return true;
  }
  bool atEnd() const { return pos_ == data_.size(); }

  base::Result<Value> value(int depth) {
    if (depth > kMaxDepth) return base::Fail("values nest too deeply");
    if (pos_ >= data_.size()) return base::Fail("unexpected end of data");
    Value v;
    v.tag = Tag(uint8_t(data_[pos_++]));
    switch (v.tag) {
      case kInt: {
        ASSIGN_OR_RETURN(v.i, varint());
        break;
      }
      case kBool: {
        if (pos_ >= data_.size()) return base::Fail("unexpected end of data");
        uint8_t b = uint8_t(data_[pos_++]);
        if (b > 1) return base::Fail("bad boolean");
        v.i = b;
        break;
      }
      case kString: {
        ASSIGN_OR_RETURN(v.s, string());
        break;
      }
      case kTime: {
        ASSIGN_OR_RETURN(v.i, varint());
        ASSIGN_OR_RETURN(v.u, uvarint());
        if (v.u >= 1'000'000'000) return base::Fail("bad time");
        break;
      }
      case kList: {
        ASSIGN_OR_RETURN(uint64_t n, count());
        for (uint64_t k = 0; k < n; ++k) {
          ASSIGN_OR_RETURN(Value e, value(depth + 1));
          v.items.push_back(std::move(e));
        }
        break;
      }
      case kMap: {
        ASSIGN_OR_RETURN(uint64_t n, count());
        for (uint64_t k = 0; k < n; ++k) {
          ASSIGN_OR_RETURN(std::string key, string());
          ASSIGN_OR_RETURN(Value e, value(depth + 1));
          v.keys.push_back(std::move(key));
          v.items.push_back(std::move(e));
        }
        break;
      }
      case kRecord: {
        ASSIGN_OR_RETURN(v.u, uvarint());
        for (;;) {
          ASSIGN_OR_RETURN(uint64_t field, uvarint());
          if (field == 0) break;
          ASSIGN_OR_RETURN(Value e, value(depth + 1));
          v.fieldNumbers.push_back(field);
          v.items.push_back(std::move(e));
        }
        break;
      }
      default:
        return base::Fail("unknown value tag " + std::to_string(int(v.tag)));
    }
    return v;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

template <typename T>
struct TypeName;
template <>
struct TypeName<Config> {
  static constexpr std::string_view value = "Config";
};
template <>
struct TypeName<core::LLMProvider> {
  static constexpr std::string_view value = "LLMProvider";
};
template <>
struct TypeName<ConfigModel> {
  static constexpr std::string_view value = "ConfigModel";
};
template <>
struct TypeName<CLIAgentProfile> {
  static constexpr std::string_view value = "CLIAgentProfile";
};
template <>
struct TypeName<GatewayConfig> {
  static constexpr std::string_view value = "GatewayConfig";
};
template <>
struct TypeName<GatewayEnforcement> {
  static constexpr std::string_view value = "GatewayEnforcement";
};
template <>
struct TypeName<AgentLoopRef> {
  static constexpr std::string_view value = "AgentLoopRef";
};

template <typename M>
base::Status decodeValue(const std::vector<TypeDesc>& types, const Value& v, std::string_view key,
                         M& m);

struct BinaryReader {
  const std::vector<TypeDesc>& types;
  const Value& rec;
  const TypeDesc& desc;
  base::Status st;
  template <typename M>
  void operator()(const Key& k, M& m) {
    if (!st) return;
    for (size_t i = 0; i < rec.items.size(); ++i) {
      const std::string& name = desc.fieldNames[rec.fieldNumbers[i] - 1];
      if (name == k.name) {
        st = decodeValue(types, rec.items[i], k.name, m);
        return;
      }
    }
  }
};

base::Error binaryError(std::string_view key, std::string_view why) {
  return base::Error("field " + std::string(key) + ": " + std::string(why));
}

template <typename M>
base::Status decodeValue(const std::vector<TypeDesc>& types, const Value& v, std::string_view key,
                         M& m) {
  auto want = [&](Tag t) -> base::Status {
    if (v.tag != t) return base::Fail(binaryError(key, "value of the wrong kind"));
    return {};
  };
  if constexpr (Record<M>) {
    TRY_STATUS(want(kRecord));
    if (v.u >= types.size()) return base::Fail(binaryError(key, "undescribed record type"));
    const TypeDesc& desc = types[v.u];
    if (desc.name != TypeName<M>::value) {
      return base::Fail(binaryError(key, "record " + base::Quote(desc.name) + " where " +
                                             std::string(TypeName<M>::value) + " belongs"));
    }
    for (uint64_t f : v.fieldNumbers) {
      if (f > desc.fieldNames.size()) return base::Fail(binaryError(key, "undescribed field"));
    }
    BinaryReader r{types, v, desc, {}};
    fields(r, m);
    return r.st;
  } else if constexpr (std::is_same_v<M, std::string>) {
    TRY_STATUS(want(kString));
    m = v.s;
  } else if constexpr (std::is_same_v<M, core::ProviderKind>) {
    TRY_STATUS(want(kString));
    m = core::ProviderKind(v.s);
  } else if constexpr (std::is_same_v<M, bool>) {
    TRY_STATUS(want(kBool));
    m = v.i != 0;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    TRY_STATUS(want(kInt));
    m = v.i;
  } else if constexpr (std::is_same_v<M, base::Time>) {
    TRY_STATUS(want(kTime));
    // Outside the clock's range (about the years 1678 to 2261) is not a time we wrote.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    if (v.i > kLimit || v.i < -kLimit) return base::Fail(binaryError(key, "time out of range"));
    m = base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::nanoseconds(v.i * 1'000'000'000 + int64_t(v.u))));
  } else if constexpr (IsVector<M>::value) {
    TRY_STATUS(want(kList));
    m.clear();
    for (const auto& e : v.items) {
      typename M::value_type x{};
      TRY_STATUS(decodeValue(types, e, key, x));
      m.push_back(std::move(x));
    }
  } else if constexpr (IsMap<M>::value) {
    TRY_STATUS(want(kMap));
    m.clear();
    for (size_t i = 0; i < v.items.size(); ++i) {
      typename M::mapped_type x{};
      TRY_STATUS(decodeValue(types, v.items[i], key, x));
      m[v.keys[i]] = std::move(x);
    }
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type");
  }
  return {};
}

}  // namespace

base::OrderedJson ToJSON(const Config& cfg) {
  return toJSON(cfg);
}

base::Result<Config> ConfigFromJSON(const base::Json& value) {
  Config cfg;
  TRY_STATUS(fromJSON(value, "config", cfg));
  return cfg;
}

base::OrderedJson ToJSON(const Description& d) {
  return base::Obj()
      .Field("kind", d.Kind)
      .Field("location", d.Location)
      .Field("capabilities", base::Obj()
                                 .Field("humanReadable", d.Capabilities.HumanReadable)
                                 .Field("encryptedAtRest", d.Capabilities.EncryptedAtRest)
                                 .Field("syncsAcrossDevices", d.Capabilities.SyncsAcrossDevices))
      .Build();
}

base::OrderedJson ToJSON(const Status& s) {
  return base::Obj()
      .Field("ready", s.Ready)
      .Field("missing", s.Missing)
      .Field("backend", ToJSON(s.Backend))
      .Field("providerCount", s.ProviderCount)
      .Field("modelCount", s.ModelCount)
      .Build();
}

base::OrderedJson ToJSON(const AgentModelRole& r) {
  return base::Obj()
      .Field("id", r.ID)
      .Field("name", r.Name)
      .Field("description", r.Description)
      .Field("recommendedModelId", r.RecommendedModelID)
      .Build();
}

base::Result<std::string> MarshalYAML(const Config& cfg) {
  YAML::Emitter e;
  toYAML(e, cfg);
  if (!e.good()) return base::Fail("yaml: " + e.GetLastError());
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

base::Result<Config> UnmarshalYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Config cfg;
    if (!root || root.IsNull()) return cfg;
    TRY_STATUS(fromYAML(root, "config", cfg));
    return cfg;
  } catch (const YAML::Exception& ex) {
    return base::Fail(std::string("yaml: ") + ex.what());
  }
}

std::string MarshalBinary(const Config& cfg) {
  std::string out(kMagic);
  putUvarint(out, 7);
  describe<Config>(out, TypeName<Config>::value);
  describe<core::LLMProvider>(out, TypeName<core::LLMProvider>::value);
  describe<ConfigModel>(out, TypeName<ConfigModel>::value);
  describe<CLIAgentProfile>(out, TypeName<CLIAgentProfile>::value);
  describe<GatewayConfig>(out, TypeName<GatewayConfig>::value);
  describe<GatewayEnforcement>(out, TypeName<GatewayEnforcement>::value);
  describe<AgentLoopRef>(out, TypeName<AgentLoopRef>::value);
  encodeValue(out, cfg);
  return out;
}

base::Result<Config> UnmarshalBinary(std::string_view data) {
  Decoder d(data);
  if (!d.magic()) return base::Fail("not a configuration stream");
  std::vector<TypeDesc> types;
  ASSIGN_OR_RETURN(uint64_t n, d.count());
  for (uint64_t i = 0; i < n; ++i) {
    TypeDesc t;
    ASSIGN_OR_RETURN(t.name, d.string());
    ASSIGN_OR_RETURN(uint64_t fields, d.count());
    for (uint64_t f = 0; f < fields; ++f) {
      ASSIGN_OR_RETURN(std::string name, d.string());
      t.fieldNames.push_back(std::move(name));
    }
    types.push_back(std::move(t));
  }
  ASSIGN_OR_RETURN(Value root, d.value(0));
  if (!d.atEnd()) return base::Fail("data after the record");
  Config cfg;
  TRY_STATUS(decodeValue(types, root, "Config", cfg));
  return cfg;
}

}  // namespace tessivane::guardian::store
