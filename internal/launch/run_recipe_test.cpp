#include "internal/launch/run_recipe.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"

namespace tessivane::launch {
namespace {

using V = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

struct Project {
  base::TempDir tmp{"launchspec-"};
  explicit Project(const Files& files) {
    base::MkdirAll(tmp.Join(".git")).value();
    for (const auto& [rel, content] : files) tmp.Write(rel, content);
  }
  std::string root() const { return tmp.path(); }
};

std::vector<std::pair<std::string, V>> summary(const std::vector<Spec>& specs) {
  std::vector<std::pair<std::string, V>> out;
  for (const auto& s : specs) out.emplace_back(s.Name, s.Run);
  return out;
}

TEST(Resolve, RunScriptFirstAndDuplicatesDropped) {
  Project p(Files{
      {"run.sh", "#!/bin/bash\nnode server.js\n"},
      {"build.sh", "true\n"},
      {".vscode/tasks.json", R"({"tasks":[
          {"label":"dev","type":"process","command":"bash","args":["run.sh"]},
          {"label":"dev shell","type":"shell","command":"bash run.sh"}]})"},
      {"package.json", R"({"scripts":{"dev":"node server.js"}})"},
  });
  auto specs = Resolve(p.root());
  EXPECT_EQ(summary(specs), (std::vector<std::pair<std::string, V>>{
                                {"run.sh", {"bash", "run.sh"}},
                                {"editor: dev shell", {"bash", "-c", "bash run.sh"}},
                                {"node dev", {"npm", "run", "dev"}},
                            }));
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].ID, "script:run.sh");
  EXPECT_EQ(specs[0].Build, (V{"bash", "build.sh"}));
  EXPECT_EQ(specs[0].Kind, "web");
  EXPECT_EQ(specs[0].Priority, 0);
  EXPECT_EQ(specs[1].Priority, 10);
  EXPECT_EQ(specs[2].Source, "framework:node");
  EXPECT_EQ(specs[2].Priority, 20);
}

TEST(Resolve, NextPortArguments) {
  for (bool pnpm : {false, true}) {
    SCOPED_TRACE(pnpm ? "pnpm" : "npm");
    Files files{{"package.json",
                 R"({"dependencies":{"next":"14.0.0","vue":""},
                     "scripts":{"dev":"next dev","build":"next build","start":"next start"}})"}};
    if (pnpm) files["pnpm-lock.yaml"] = "";
    Project p(files);
    auto specs = Resolve(p.root());
    ASSERT_EQ(specs.size(), 2u);
    std::string pm = pnpm ? "pnpm" : "npm";
    V port = pnpm ? V{"--port"} : V{"--", "--port"};
    EXPECT_EQ(specs[0].Name, "next dev");
    EXPECT_EQ(specs[0].Run, (V{pm, "run", "dev"}));
    EXPECT_TRUE(specs[0].Build.empty());
    EXPECT_EQ(specs[0].PortArgs, port);
    EXPECT_EQ(specs[1].Name, "next start");
    EXPECT_EQ(specs[1].Build, (V{pm, "run", "build"}));
    EXPECT_EQ(specs[1].PortArgs, port);
  }
}

TEST(Resolve, Frameworks) {
  struct Case {
    const char* name;
    Files files;
    std::vector<std::pair<std::string, V>> want;
  } cases[] = {
      {"vue with empty version is plain node",
       {{"package.json", R"({"dependencies":{"vue":""},"scripts":{"serve":"x","storybook":""}})"}},
       {{"node serve", {"npm", "run", "serve"}}, {"Storybook", {"npm", "run", "storybook"}}}},
      {"angular",
       {{"package.json",
         R"({"devDependencies":{"@angular/core":"17"},"scripts":{"start":"ng serve"}})"}},
       {{"angular serve", {"npm", "run", "start"}}}},
      {"empty scripts", {{"package.json", R"({"dependencies":{"react":"18"},"scripts":{}})"}}, {}},
      {"fastapi in app.py",
       {{"app.py", ""}, {"requirements.txt", "FastAPI==0.110\n"}},
       {{"Uvicorn (ASGI)", {"python3", "-m", "uvicorn", "app:app", "--port", "8000"}}}},
      {"flask in main.py",
       {{"main.py", ""}, {"requirements.txt", "flask\n"}},
       {{"Flask run", {"python3", "-m", "flask", "run", "--port", "5000"}}}},
      {"django",
       {{"manage.py", ""}},
       {{"Django runserver", {"python3", "manage.py", "runserver"}}}},
      {"nothing", {{"README.md", "hi"}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p(c.files);
    auto specs = Resolve(p.root());
    EXPECT_EQ(summary(specs), c.want);
    if (std::string(c.name) == "angular") {
      EXPECT_EQ(specs.at(0).Source, "framework:angular");
    }
    if (std::string(c.name) == "flask in main.py") {
      EXPECT_EQ(specs.at(0).Env, (std::map<std::string, std::string>{{"FLASK_APP", "main.py"}}));
    }
  }
}

TEST(Resolve, EditorTasks) {
  Project p(Files{
      {".vscode/tasks.json", R"({
        // line comment
        /* block
           comment */
        "tasks": [
          {"label": "Lint", "type": "shell", "command": "eslint", "isBackground": true,},
          {"label": "Check", "type": "shell", "command": "eslint"},
          {"label": "editor: editor: Serve", "type": "npm", "script": "serve"},
          {"label": "", "type": "process", "command": "vite", "args": ["--host"], "isBackground": true},
          {"label": "", "type": "process", "command": "vite", "args": ["build"]},
        ],
      })"},
      {".cursor/launch.json",
       R"({"configurations":[{"name":"x"},{"url":"http://localhost:5173/app"}]})"},
  });
  auto specs = Resolve(p.root());
  EXPECT_EQ(summary(specs), (std::vector<std::pair<std::string, V>>{
                                {"editor: Lint", {"eslint"}},
                                {"editor: Serve", {"npm", "run", "serve"}},
                                {"editor: vite", {"vite", "--host"}},
                            }));
  for (const auto& s : specs) EXPECT_EQ(s.ReadyURL, "http://localhost:5173/app");
}

TEST(Resolve, NativeMarker) {
  Project p(Files{{"run.sh", "#!/bin/bash\n# tessivane:native\n./app\n"}});
  EXPECT_EQ(Resolve(p.root()).at(0).Kind, "native");
}

TEST(Preferred, PicksWantedOrFirst) {
  Project p(Files{{"run.sh", ""}, {"package.json", R"({"scripts":{"dev":"x"}})"}});
  EXPECT_EQ(Preferred(p.root(), "framework:node:node dev")->Name, "node dev");
  EXPECT_EQ(Preferred(p.root(), "nope")->Name, "run.sh");
  EXPECT_EQ(Preferred(p.root(), "")->Name, "run.sh");
  Project empty(Files{});
  EXPECT_FALSE(Preferred(empty.root(), "").has_value());
}

TEST(JSONC, StripsOutsideStringsOnly) {
  EXPECT_TRUE(ValidateJSONC(R"({"u": "http://x//y /* no */", // c
                               "a": [1, 2, ], /* c */ })"));
  auto parsed = detail::parseJSONC(R"({"u": "http://x//y /* no */", "a": [1,],})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["u"], "http://x//y /* no */");
  // Block comments go first, so one opened inside a line comment runs to its end.
  EXPECT_EQ(detail::stripJSONC("{} // a /* b\nc */"), "{} ");
  EXPECT_FALSE(ValidateJSONC("{\"a\": }"));
}

TEST(StripEditorPrefix, Repeated) {
  EXPECT_EQ(StripEditorPrefix("  editor: editor: Dev "), "Dev");
  EXPECT_EQ(StripEditorPrefix("editor:Dev"), "editor:Dev");
}

TEST(SpecJSON, KeysAndOmissions) {
  Spec s;
  s.ID = "script:run.sh";
  s.Name = "run.sh";
  s.Source = "script";
  s.Kind = "web";
  s.Run = {"bash", "run.sh"};
  s.PortArgs = {"--port"};
  s.Priority = 3;
  EXPECT_EQ(
      base::Marshal(s.ToJSON()).value(),
      R"({"id":"script:run.sh","name":"run.sh","source":"script","kind":"web","run":["bash","run.sh"]})");
  s.Env["A"] = "1";
  s.Cwd = "web";
  auto back = Spec::FromJSON(base::Json::parse(base::Marshal(s.ToJSON()).value()));
  ASSERT_TRUE(back.has_value());
  s.PortArgs.clear();
  s.Priority = 0;
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace tessivane::launch
