// Web, skill, context and browser tools against loopback servers and temp folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/temp_dir.h"
#include "internal/llm/swarm/tools/browser.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

const char* kPage = R"(<html><head><title>Pricing</title><script>var x = "<button>";</script></head>
<body><h1>Plans</h1>
<ul><li>Free</li><li>Pro</li><li>Team</li></ul>
<a href="/signup" id="choose-pro">Choose Pro</a>
<button data-testid="buy" disabled>Buy now</button>
</body></html>)";
const char* kSignup = R"(<html><head><title>Sign up</title></head><body>
<label for="email">Email</label><input id="email" type="email" placeholder="you@example.com">
<button type="submit">Create account</button></body></html>)";

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.HandlePrefix("GET", "/", [this](const base::ServerRequest& r) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
      }
      base::ServerResponse out;
      out.headers.Set("Content-Type", "text/html");
      if (r.path == "/pricing") {
        out.body = kPage;
      } else if (r.path == "/signup") {
        out.body = kSignup;
      } else if (r.path == "/big") {
        out.body = std::string(200000, 'b');
      } else if (r.path == "/res/v1/web/search" || r.path == "/search/web") {
        out.headers.Set("Content-Type", "application/json");
        out.body =
            R"({"web":{"results":[{"title":"<strong>Go</strong> docs","url":"https://go.dev","description":"The <b>Go</b> site","age":""},{"title":"B","url":"https://b.example","description":"d","age":"2 days"}]}})";
      } else if (r.path == "/search-fail") {
        out.status = 503;
        out.body = " busy \n";
      } else {
        out.status = 404;
        out.body = "missing";
      }
      return out;
    });
    ASSERT_TRUE(server_.Start());
    ::unsetenv("BRAVE_API_KEY");
    ::setenv("TESSIVANE_AGENTLOOP_DIR", runs_.path().c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { SetBraveSearchBaseURL("https://api.search.brave.com"); }
  std::vector<base::ServerRequest> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  base::HttpServer server_;
  std::mutex mu_;
  std::vector<base::ServerRequest> requests_;
  base::TempDir runs_{"runs-"}, home_{"home-"};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(NetTest, WebFetch) {
  Hub h;
  auto notFound =
      nlohmann::json::parse(*h.webFetch(ctx_, R"({"url":" )" + server_.url() + R"(/nope "})"));
  EXPECT_EQ(notFound["statusCode"], 404);
  EXPECT_EQ(notFound["body"], "missing");
  EXPECT_EQ(notFound["url"], server_.url() + "/nope");
  auto big = nlohmann::json::parse(*h.webFetch(ctx_, R"({"url":")" + server_.url() + R"(/big"})"));
  EXPECT_EQ(big["body"].get<std::string>().size(), 131072u);
  EXPECT_EQ(big["truncated"], true);
  for (const char* u : {"HTTP://x", "ftp://x"})
    EXPECT_EQ(h.webFetch(ctx_, nlohmann::json{{"url", u}}.dump()).error().message(),
              "web_fetch: only http(s) urls supported");
  EXPECT_EQ(h.webFetch(ctx_, "{}").error().message(), "web_fetch: url required");
}

TEST_F(NetTest, WebSearchTargetsAndResults) {
  Hub h;
  SetBraveSearchBaseURL(server_.url());
  auto saved = hostedSearchTarget;
  hostedSearchTarget = [](const Hub&) { return std::nullopt; };
  EXPECT_EQ(h.webSearch(ctx_, R"({"query":"go"})").error().message(),
            "web_search: no Brave Search API key configured — add one in Settings → Guardian, set "
            "the BRAVE_API_KEY env var, or sign in to Tessivane to use the hosted search proxy");
  // A hosted proxy gets a bearer token.
  hostedSearchTarget = [this](const Hub&) {
    return std::make_optional(std::make_pair(server_.url() + "/search/web", std::string("tok")));
  };
  ASSERT_TRUE(h.webSearch(ctx_, R"({"query":"go lang","count":25})"));
  auto r = requests().back();
  EXPECT_EQ(r.path, "/search/web");
  EXPECT_EQ(r.raw_query, "count=8&q=go+lang");
  EXPECT_EQ(r.headers.Get("Authorization").value_or(""), "Bearer tok");
  // An own key wins and goes out as the subscription token.
  ::setenv("BRAVE_API_KEY", " k1 ", 1);
  auto out = h.webSearch(ctx_, R"({"query":" go ","count":20})");
  ASSERT_TRUE(out) << out.error().message();
  r = requests().back();
  EXPECT_EQ(r.path, "/res/v1/web/search");
  EXPECT_EQ(r.raw_query, "count=20&q=go");
  EXPECT_EQ(r.headers.Get("X-Subscription-Token").value_or(""), "k1");
  EXPECT_EQ(
      *out,
      R"({"count":2,"query":"go","results":[{"title":"Go docs","url":"https://go.dev","description":"The Go site"},{"title":"B","url":"https://b.example","description":"d","age":"2 days"}]})");
  SetBraveSearchBaseURL(server_.url() + "/search-fail?");
  EXPECT_EQ(h.webSearch(ctx_, R"({"query":"go"})").error().message(),
            "web_search: search upstream returned HTTP 503: busy");
  ::unsetenv("BRAVE_API_KEY");
  hostedSearchTarget = saved;
}

TEST_F(NetTest, SkillTools) {
  Hub h;
  EXPECT_TRUE(h.findSkills(ctx_, "{}")->starts_with("find_skills requires a query"));
  EXPECT_EQ(*h.findSkills(ctx_, R"({"query":"go"})"),
            "Skill catalog is unavailable in this context.");
  h.SkillCatalogFn = [] {
    return std::vector<SkillCatalogEntry>{
        {"builtin:nextjs", "nextjs-app", "Build Next.js apps.\nMore.", "nextjs", "web", "coder", "",
         "tessivane"},
        {"u1", "django-api", "Django REST services", "django", "python", "", "", "user"}};
  };
  h.SkillFetchFn = [](std::string_view name) -> std::pair<std::string, bool> {
    if (name == "builtin:nextjs") return {"  Use the app router.  ", true};
    return {"", false};
  };
  EXPECT_EQ(*h.findSkills(ctx_, R"({"query":"nextjs"})"),
            "Found 1 playbook(s). Load one with get_skill(name). Bodies are not included.\n"
            "- nextjs-app (nextjs, coder): Build Next.js apps.\n");
  EXPECT_TRUE(h.findSkills(ctx_, R"({"framework":"django"})")->find("- django-api (django)") !=
              std::string::npos);
  EXPECT_TRUE(h.findSkills(ctx_, R"({"query":"cobol"})")
                  ->starts_with("No enabled playbooks matched \"cobol\"."));
  EXPECT_EQ(*h.getSkill(ctx_, R"({"name":"builtin:nextjs"})"),
            "# nextjs-app [tessivane] — nextjs\n\nUse the app router.");
  EXPECT_EQ(*h.getSkill(ctx_, R"({"name":"nope"})"),
            "Skill \"nope\" was not found among the enabled skills — check the name against "
            "find_skills or the AVAILABLE SKILLS list.");
  EXPECT_EQ(*h.getSkill(ctx_, "{}"),
            "get_skill requires the exact playbook name from find_skills or AVAILABLE SKILLS.");
}

TEST_F(NetTest, ArchitectureAndIndexTools) {
  base::TempDir ws("arch-");
  Hub h;
  h.WorkDir = ws.path();
  const std::string diagram = ws.Join(".tessivane/system-diagram.json");
  for (auto m :
       {&Hub::getArchitectureOverview, &Hub::getArchitectureNode, &Hub::searchArchitecture}) {
    auto r = (h.*m)(ctx_, R"({"id":"a","query":"a"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "architecture: no diagram at " + diagram + " (run index rebuild first)");
  }
  EXPECT_EQ(nlohmann::json::parse(*h.getIndexStatus(ctx_, ""))["diagramPath"], diagram);
  ASSERT_TRUE(base::MkdirAll(ws.Join(".tessivane")));
  ASSERT_TRUE(base::WriteFile(diagram, R"({"nodes":[
    {"id":"a","label":"API","kind":"module","parentId":"root","path":"api"},
    {"id":"b","label":"Store","kind":"module","parentId":"app","summary":"keeps rows"},
    {"id":"c","label":"Handlers","kind":"pkg","parentId":"a"},
    {"id":"d","label":"Odd","kind":"x","parentId":"Root"}],
    "edges":[{"from":"a","to":"b","kind":"calls"},{"from":"a","to":"zz"}]})"));
  auto ov = nlohmann::json::parse(*h.getArchitectureOverview(ctx_, ""));
  EXPECT_EQ(ov["nodes"].size(), 2u);
  EXPECT_EQ(ov["index"]["note"], "index stats unavailable");
  EXPECT_TRUE(
      nlohmann::json::parse(*h.getArchitectureSubgraph(ctx_, R"({"parentId":"q"})"))["nodes"]
          .is_null());
  auto node = *h.getArchitectureNode(ctx_, R"({"id":" a "})");
  auto nj = nlohmann::json::parse(node);
  EXPECT_EQ(nj["children"].size(), 1u);
  EXPECT_EQ(nj["edges"][1]["toLabel"], "");
  EXPECT_EQ(nj["edges"][0]["toLabel"], "Store");
  EXPECT_NE(
      node.find(
          R"("node":{"id":"a","label":"API","kind":"module","parentId":"root","path":"api"})"),
      std::string::npos);
  auto leaf = nlohmann::json::parse(*h.getArchitectureNode(ctx_, R"({"id":"d"})"));
  EXPECT_TRUE(leaf["children"].is_null());
  EXPECT_EQ(leaf["edges"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(
                *h.searchArchitecture(ctx_, R"({"query":"API api","limit":0})"))["count"],
            1);
  EXPECT_EQ(nlohmann::json::parse(*h.searchArchitecture(ctx_, R"({"query":"ROWS"})"))["count"], 1);
  auto vs = nlohmann::json::parse(*h.verifyStatus(ctx_, "bad"));
  EXPECT_EQ(vs["available"], false);
  std::vector<std::string> seen{"x"};
  h.VerifyStatusFn =
      [&](const std::vector<std::string>& p) -> base::Result<std::map<std::string, base::Json>> {
    seen = p;
    return std::map<std::string, base::Json>{{"failing", 0}};
  };
  vs = nlohmann::json::parse(*h.verifyStatus(ctx_, "bad"));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(vs["available"], true);
  EXPECT_EQ(h.findInCodebase(ctx_, "{}").error().message(),
            "find_in_codebase: index not available");
  EXPECT_EQ(h.recolloRemember(ctx_, R"({"content":" "})").error().message(),
            "recollo_remember: recollo not configured");
}

// A session that records the locator text it was given.
class RecordingSession : public BrowserSession {
 public:
  std::string last;
  base::Result<std::string> Navigate(const base::Context&, std::string_view) override {
    return "{}";
  }
  base::Result<std::string> Snapshot(const base::Context&) override { return "{}"; }
  base::Result<std::string> Find(const base::Context&, std::string_view q) override {
    last = q;
    return "{}";
  }
  base::Result<std::string> Click(const base::Context&, std::string_view q) override {
    return Find(base::Context::Background(), q);
  }
  base::Result<std::string> Type(const base::Context&, std::string_view q, std::string_view,
                                 bool) override {
    return Find(base::Context::Background(), q);
  }
  base::Result<std::string> Read(const base::Context&, std::string_view q) override {
    return Find(base::Context::Background(), q);
  }
  base::Result<std::string> Screenshot(const base::Context&) override { return "png"; }
  std::string CurrentURL() const override { return ""; }
};

TEST_F(NetTest, BrowserToolsLocatorsAndSessions) {
  auto rec = std::make_shared<RecordingSession>();
  int made = 0;
  Browsers().SetFactory([&](const base::Context&) -> base::Result<std::shared_ptr<BrowserSession>> {
    ++made;
    return rec;
  });
  Hub h;
  h.SwarmID = "locators";
  EXPECT_EQ(h.browserType(ctx_, R"({"id":"x","value":""})").error().message(),
            "browser_type: value required (the text to type)");
  EXPECT_EQ(made, 0);
  ASSERT_TRUE(h.browserFind(ctx_, R"({"query":"Save"})"));
  EXPECT_EQ(rec->last, R"("Save")");
  ASSERT_TRUE(h.browserFind(ctx_, R"({"role":"button","text":"Save","value":"x"})"));
  EXPECT_EQ(rec->last, R"({"role":"button","text":"Save"})");
  EXPECT_EQ(h.browserNavigate(ctx_, R"({"url":"ftp://x"})").error().message(),
            "browser: only http(s)/data: urls supported, got \"ftp://x\"");
  EXPECT_EQ(h.browserNavigate(ctx_, R"({"url":" "})").error().message(), "browser: url required");
  ASSERT_TRUE(h.browserNavigate(ctx_, R"({"url":"data:text/html,hi"})"));
  EXPECT_EQ(made, 1);
  Browsers().SetFactory(nullptr);
  Browsers().Close("locators");

  EXPECT_EQ(CaptureBrowserScreenshot(ctx_, "never-opened"), "");
  EXPECT_EQ(Browsers().Existing("never-opened"), nullptr);
  EXPECT_TRUE(ReadRunArtifact("r", runs_.Join("r/artifacts/../../x"))
                  .error()
                  .message()
                  .ends_with("is outside the run's artifacts directory"));
}

TEST_F(NetTest, HttpBrowserSessionDrivesAPage) {
  Hub h;
  h.SwarmID = "run-web";
  auto nav = nlohmann::json::parse(
      *h.browserNavigate(ctx_, nlohmann::json{{"url", server_.url() + "/pricing"}}.dump()));
  EXPECT_EQ(nav["title"], "Pricing");
  auto snap = nlohmann::json::parse(*h.browserSnapshot(ctx_, "{}"));
  EXPECT_GE(snap["count"].get<int>(), 6);
  auto items = nlohmann::json::parse(*h.browserFind(ctx_, R"({"role":"listitem"})"));
  EXPECT_EQ(items["count"], 3);
  auto missing = nlohmann::json::parse(*h.browserFind(ctx_, R"({"query":"Enterprise"})"));
  EXPECT_EQ(missing["count"], 0);
  auto buy = nlohmann::json::parse(*h.browserRead(ctx_, R"({"testid":"buy"})"));
  EXPECT_EQ(buy["element"]["enabled"], false);
  auto click = nlohmann::json::parse(*h.browserClick(ctx_, R"({"query":"Choose Pro"})"));
  EXPECT_EQ(click["title"], "Sign up");
  ASSERT_TRUE(h.browserType(ctx_, R"({"placeholder":"you@","value":"a@b.c"})"));
  auto email = nlohmann::json::parse(*h.browserRead(ctx_, R"({"id":"email"})"));
  EXPECT_EQ(email["value"], "a@b.c");
  auto shot = nlohmann::json::parse(*h.browserScreenshot(ctx_, "{}"));
  EXPECT_EQ(shot["format"], "png");
  const std::string path = shot["path"];
  EXPECT_TRUE(path.starts_with(runs_.Join("run-web/artifacts/webtest-")));
  EXPECT_TRUE(ReadRunArtifact("run-web", path));
  const std::string second = CaptureBrowserScreenshot(ctx_, "run-web");
  EXPECT_NE(second, "");
  EXPECT_NE(second, path);
  Browsers().Close("run-web");
}

}  // namespace
}  // namespace tessivane::llm::swarm::tools
