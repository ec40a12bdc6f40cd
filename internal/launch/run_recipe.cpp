#include "internal/launch/run_recipe.h"

#include <algorithm>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/projecttoolchain/projecttoolchain.h"

namespace tessivane::launch {

namespace fp = base::filepath;
using base::Json;

// ---- JSON ----

base::OrderedJson Spec::ToJSON() const {
  Json env = Json::object();
  for (const auto& [k, v] : Env) env[k] = v;
  return base::Obj()
      .Field("id", ID)
      .Field("name", Name)
      .Field("source", Source)
      .Field("kind", Kind)
      .FieldOmitEmpty("build", Build)
      .Field("run", Run)
      .FieldOmitEmpty("cwd", Cwd)
      .FieldOmitEmpty("env", base::OrderedJson(env))
      .FieldOmitEmpty("readyURL", ReadyURL)
      .Build();
}

base::Result<Spec> Spec::FromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail("json: launch spec is not an object");
  Spec s;
  auto str = [&](const char* key, std::string& out) -> base::Status {
    ASSIGN_OR_RETURN(auto v, base::GetString(j, key));
    out = v.value_or("");
    return base::Ok();
  };
  TRY_STATUS(str("id", s.ID));
  TRY_STATUS(str("name", s.Name));
  TRY_STATUS(str("source", s.Source));
  TRY_STATUS(str("kind", s.Kind));
  TRY_STATUS(str("cwd", s.Cwd));
  TRY_STATUS(str("readyURL", s.ReadyURL));
  ASSIGN_OR_RETURN(s.Build, base::GetStringList(j, "build"));
  ASSIGN_OR_RETURN(s.Run, base::GetStringList(j, "run"));
  if (auto it = j.find("env"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field \"env\" is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return base::Fail("json: field \"env\" holds a non-text value");
      s.Env[k] = v.get<std::string>();
    }
  }
  return s;
}

// ---- JSON with comments ----

namespace detail {

namespace {

// Calls `fn(i)` for each position outside string literals; fn returns how many bytes it consumed
// (0 to copy the byte through).
template <typename Fn>
std::string scanOutsideStrings(std::string_view text, Fn fn) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (size_t n = fn(text, i, out)) {
      i += n;
      continue;
    }
    if (c == '"') in_string = true;
    out.push_back(c);
    ++i;
  }
  return out;
}

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string stripJSONC(std::string_view text) {
  std::string s = scanOutsideStrings(text, [](std::string_view t, size_t i, std::string&) {
    if (t.substr(i, 2) != "/*") return size_t{0};
    size_t end = t.find("*/", i + 2);
    return end == std::string_view::npos ? t.size() - i : end + 2 - i;
  });
  s = scanOutsideStrings(s, [](std::string_view t, size_t i, std::string&) {
    if (t.substr(i, 2) != "//") return size_t{0};
    size_t end = t.find('\n', i);
    return end == std::string_view::npos ? t.size() - i : end - i;
  });
  return scanOutsideStrings(s, [](std::string_view t, size_t i, std::string&) {
    if (t[i] != ',') return size_t{0};
    size_t j = i + 1;
    while (j < t.size() && isJSONSpace(t[j])) ++j;
    return (j < t.size() && (t[j] == '}' || t[j] == ']')) ? size_t{1} : size_t{0};
  });
}

base::Result<Json> parseJSONC(std::string_view text) {
  return base::DecodeStrict(stripJSONC(text));
}

int priorityFor(std::string_view source) {
  if (source == "script") return 0;
  if (source == "vscode") return 10;
  if (source.starts_with("framework")) return 20;
  if (source == "generic") return 40;
  return 50;
}

}  // namespace detail

base::Status ValidateJSONC(std::string_view text) {
  auto parsed = detail::parseJSONC(text);
  if (!parsed) return base::Fail(parsed.error());
  return base::Ok();
}

std::string StripEditorPrefix(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  while (s.starts_with("editor: ")) s = base::TrimSpace(s.substr(8));
  return std::string(s);
}

// ---- detectors ----

namespace {

bool exists(const std::string& root, std::string_view name) {
  return base::Stat(fp::Join(root, name)).has_value();
}

class ScriptPlugin : public Plugin {
 public:
  std::string Name() const override { return "script"; }
  std::vector<Spec> Detect(const std::string& root) const override {
    if (!exists(root, "run.sh")) return {};
    Spec s;
    s.Name = "run.sh";
    s.Source = "script";
    s.Run = {"bash", "run.sh"};
    if (exists(root, "build.sh")) s.Build = {"bash", "build.sh"};
    s.Kind = std::string(kKindWeb);
    if (auto text = base::ReadFile(fp::Join(root, "run.sh"))) {
      if (std::string_view(*text).substr(0, 200).find("tessivane:native") != std::string::npos)
        s.Kind = std::string(kKindNative);
    }
    return {s};
  }
};

struct EditorTask {
  std::string Label, Type, Command, Script;
  std::vector<std::string> Args;
  bool IsBackground = false;
  Json Group;
};

std::optional<EditorTask> decodeTask(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  EditorTask t;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("label", t.Label) || !str("type", t.Type) || !str("command", t.Command) ||
      !str("script", t.Script))
    return std::nullopt;
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
      if (!a.is_string()) return std::nullopt;
      t.Args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("isBackground"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    t.IsBackground = it->get<bool>();
  }
  if (auto it = j.find("group"); it != j.end()) t.Group = *it;
  return t;
}

// The tasks of one tasks file; an unreadable or invalid file gives none.
std::vector<EditorTask> readTasks(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto doc = detail::parseJSONC(*text);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("tasks");
  if (it == doc->end() || it->is_null()) return {};
  if (!it->is_array()) return {};
  std::vector<EditorTask> tasks;
  for (const auto& j : *it) {
    auto t = decodeTask(j);
    if (!t) return {};  // the file does not decode as a whole
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

std::string launchURL(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto doc = detail::parseJSONC(*text);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("configurations");
  if (it == doc->end() || !it->is_array()) return {};
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    auto u = c.find("url");
    if (u != c.end() && u->is_string() && !u->get<std::string>().empty())
      return u->get<std::string>();
  }
  return {};
}

std::vector<std::string> vscodeTaskArgv(const EditorTask& t) {
  if (t.Type == "npm") {
    if (t.Script.empty()) return {};
    return {"npm", "run", t.Script};
  }
  if (t.Command.empty()) return {};
  if (t.Type == "shell" && t.Args.empty()) {
    if (t.Command.find_first_of(" |&><") == std::string::npos) return {t.Command};
    return {"bash", "-c", t.Command};
  }
  std::vector<std::string> argv{t.Command};
  argv.insert(argv.end(), t.Args.begin(), t.Args.end());
  return argv;
}

class VSCodePlugin : public Plugin {
 public:
  std::string Name() const override { return "vscode"; }
  std::vector<Spec> Detect(const std::string& root) const override {
    std::vector<EditorTask> tasks;
    for (const char* folder : {".vscode", ".cursor"}) {
      auto t = readTasks(fp::Join(root, folder, "tasks.json"));
      tasks.insert(tasks.end(), t.begin(), t.end());
    }
    std::string url = launchURL(fp::Join(root, ".vscode/launch.json"));
    if (url.empty()) url = launchURL(fp::Join(root, ".cursor/launch.json"));
    std::vector<Spec> specs;
    for (const auto& t : tasks) {
      auto argv = vscodeTaskArgv(t);
      if (argv.empty()) continue;
      if (!t.IsBackground) {
        std::string hay = base::ToLower(t.Label + " " + t.Command + " " + t.Script);
        bool looks_like_server = false;
        for (const char* w : {"dev", "serve", "start", "run", "watch", "storybook"})
          looks_like_server = looks_like_server || hay.find(w) != std::string::npos;
        if (!looks_like_server) continue;
      }
      std::string display =
          StripEditorPrefix(base::TrimSpace(t.Label).empty() ? t.Command : t.Label);
      Spec s;
      s.Name = "editor: " + display;
      s.Source = "vscode";
      s.Kind = std::string(kKindWeb);
      s.Run = std::move(argv);
      s.ReadyURL = url;
      specs.push_back(std::move(s));
    }
    return specs;
  }
};

// A map of text to text from a manifest; null values read as "". Fails on other kinds.
bool textMap(const Json& doc, const char* key, std::map<std::string, std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (v.is_null()) {
      out[k];
      continue;
    }
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

class NodePlugin : public Plugin {
 public:
  std::string Name() const override { return "node"; }
  std::vector<Spec> Detect(const std::string& root) const override {
    auto text = base::ReadFile(fp::Join(root, "package.json"));
    if (!text) return {};
    auto doc = base::DecodeStrict(*text);
    if (!doc || !(doc->is_object() || doc->is_null())) return {};
    std::map<std::string, std::string> scripts, deps, dev_deps;
    if (doc->is_object() &&
        (!textMap(*doc, "scripts", scripts) || !textMap(*doc, "dependencies", deps) ||
         !textMap(*doc, "devDependencies", dev_deps)))
      return {};
    if (scripts.empty()) return {};
    auto cfg = projecttoolchain::DetectNode(root);
    if (!cfg) return {};
    const std::string pm = cfg->Manager;

    auto has = [&](const std::string& pkg) {
      auto a = deps.find(pkg);
      if (a != deps.end() && !a->second.empty()) return true;
      auto b = dev_deps.find(pkg);
      return b != dev_deps.end() && !b->second.empty();
    };
    static const std::pair<const char*, const char*> kFrameworks[] = {
        {"next", "next"}, {"@angular/core", "angular"}, {"vue", "vue"},
        {"nuxt", "vue"},  {"svelte", "svelte"},         {"@sveltejs/kit", "svelte"},
        {"vite", "vite"}, {"react-scripts", "react"},   {"react", "react"},
    };
    std::string fw = "node";
    for (const auto& [pkg, name] : kFrameworks) {
      if (has(pkg)) {
        fw = name;
        break;
      }
    }
    std::vector<std::string> build;
    if (auto b = scripts.find("build"); b != scripts.end() && !b->second.empty())
      build = {pm, "run", "build"};

    std::vector<Spec> specs;
    auto add = [&](const std::string& script, std::string name, bool with_build) {
      if (!scripts.contains(script)) return;
      Spec s;
      s.Name = std::move(name);
      s.Source = "framework:" + fw;
      s.Kind = std::string(kKindWeb);
      s.Run = {pm, "run", script};
      if (with_build) s.Build = build;
      if (fw == "next" && (script == "dev" || script == "start")) {
        s.PortArgs = pm == "npm" ? std::vector<std::string>{"--", "--port"}
                                 : std::vector<std::string>{"--port"};
      }
      specs.push_back(std::move(s));
    };
    add("dev", fw + " dev", false);
    add("start", fw == "angular" ? "angular serve" : fw + " start", true);
    add("serve", fw + " serve", true);
    add("storybook", "Storybook", false);
    return specs;
  }
};

class PythonPlugin : public Plugin {
 public:
  std::string Name() const override { return "python"; }
  std::vector<Spec> Detect(const std::string& root) const override {
    using projecttoolchain::PythonCommand;
    std::vector<Spec> specs;
    if (exists(root, "manage.py")) {
      Spec s;
      s.Name = "Django runserver";
      s.Source = "framework:django";
      s.Kind = std::string(kKindWeb);
      s.Run = PythonCommand(root, {"manage.py", "runserver"});
      specs.push_back(std::move(s));
    }
    std::string deps;
    for (const char* f : {"requirements.txt", "pyproject.toml", "Pipfile", "setup.py"}) {
      if (auto text = base::ReadFile(fp::Join(root, f))) deps += *text + "\n";
    }
    deps = base::ToLower(deps);
    auto firstModule = [&](std::initializer_list<const char*> files) -> std::string {
      for (const char* f : files) {
        if (exists(root, f)) return std::string(base::TrimSuffix(f, ".py"));
      }
      return {};
    };
    auto mentions = [&](std::initializer_list<const char*> words) {
      for (const char* w : words)
        if (deps.find(w) != std::string::npos) return true;
      return false;
    };
    if (auto mod = firstModule({"main.py", "app.py", "asgi.py"});
        !mod.empty() && mentions({"fastapi", "uvicorn", "starlette"})) {
      Spec s;
      s.Name = "Uvicorn (ASGI)";
      s.Source = "framework:fastapi";
      s.Kind = std::string(kKindWeb);
      s.Run = PythonCommand(root, {"-m", "uvicorn", mod + ":app", "--port", "8000"});
      specs.push_back(std::move(s));
    }
    if (auto mod = firstModule({"app.py", "main.py", "wsgi.py"});
        !mod.empty() && mentions({"flask"})) {
      Spec s;
      s.Name = "Flask run";
      s.Source = "framework:flask";
      s.Kind = std::string(kKindWeb);
      s.Run = PythonCommand(root, {"-m", "flask", "run", "--port", "5000"});
      s.Env["FLASK_APP"] = mod + ".py";
      specs.push_back(std::move(s));
    }
    return specs;
  }
};

}  // namespace

const std::vector<std::unique_ptr<Plugin>>& Plugins() {
  static const auto* plugins = [] {
    auto* v = new std::vector<std::unique_ptr<Plugin>>();
    v->push_back(std::make_unique<ScriptPlugin>());
    v->push_back(std::make_unique<VSCodePlugin>());
    v->push_back(std::make_unique<NodePlugin>());
    v->push_back(std::make_unique<PythonPlugin>());
    return v;
  }();
  return *plugins;
}

std::vector<Spec> Resolve(const std::string& root) {
  std::vector<Spec> out;
  std::set<std::string> seen;
  for (const auto& plugin : Plugins()) {
    for (auto& spec : plugin->Detect(root)) {
      std::string key = spec.Cwd;
      key.push_back('\0');
      key += base::Join(spec.Run, " ");
      if (!seen.insert(key).second) continue;
      spec.Priority = detail::priorityFor(spec.Source);
      if (spec.ID.empty()) spec.ID = spec.Source + ":" + spec.Name;
      out.push_back(std::move(spec));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Spec& a, const Spec& b) { return a.Priority < b.Priority; });
  return out;
}

std::optional<Spec> Preferred(const std::string& root, std::string_view wanted) {
  auto specs = Resolve(root);
  if (specs.empty()) return std::nullopt;
  if (!wanted.empty()) {
    for (const auto& s : specs)
      if (s.ID == wanted) return s;
  }
  return specs.front();
}

}  // namespace tessivane::launch
