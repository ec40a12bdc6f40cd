#include "services/agentloop/web_extraction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

agentloop::ValidationResult check(const std::string& browse, const std::string& goal = "") {
  auto v = newLoopValidators(nullptr, {}, nullptr)->Build("web_extraction", nullptr);
  EXPECT_TRUE(v && *v);
  auto bb = std::make_shared<nlohmann::json>(
      nlohmann::json{{"out:browse", browse}, {"agentloop/goal", goal}});
  auto r = (*v)->Validate(base::Context::Background(), {.RunID = "r1", .Blackboard = bb});
  EXPECT_TRUE(r);
  EXPECT_EQ(r->Name, "web_extraction");
  return *r;
}

std::string fenced(const std::string& body, const std::string& tag = "json") {
  return "Here you are.\n```" + tag + "\n" + body + "\n```\n";
}

TEST(WebExtraction, Verdicts) {
  const std::string two =
      R"({"ITEMS":[{"TITLE":"a","URL":" HTTPS://a.example/x "},{"title":"b","url":"http://b.example"}]})";
  struct Case {
    std::string browse, goal, evidence;
    bool passed;
  } cases[] = {
      {fenced(R"([{"title":"x","url":"ftp://x"}])") + fenced(two), "",
       "extraction OK: 2 items, all with valid http(s) URLs", true},
      {fenced(two, "JSON"), "",
       "extraction invalid: no ```json result block in the final message — end with a fenced "
       "json object of the extracted items",
       false},
      {fenced(R"({"items":[]})"), "",
       "extraction invalid: the extraction has zero items — open the actual result page and "
       "READ the links",
       false},
      {fenced(R"({"other":1})"), "",
       "extraction invalid: the json result block did not parse as {\"items\":[{title,url}]} or "
       "a [{title,url}] array",
       false},
      {fenced(
           R"([{"url":"/rel"},{"url":"ftp://h/x"},{"url":"https://"},{"url":"https://ok.example"}])"),
       "",
       "extraction invalid: some extracted links are not real URLs:\n- item 1 url \"/rel\" is not "
       "an absolute http(s) link\n- item 2 url \"ftp://h/x\" is not an absolute http(s) link\n- "
       "item 3 url \"https://\" is not an absolute http(s) link",
       false},
      {fenced(two), "Find the top 10 results",
       "extraction invalid: the task asks for 10 items but only 2 were extracted — collect the "
       "rest",
       false},
      {"  ", "", "extraction invalid: no extraction produced — the browse step returned nothing",
       false},
  };
  for (const auto& c : cases) {
    auto r = check(c.browse, c.goal);
    EXPECT_EQ(r.Passed, c.passed) << c.browse;
    EXPECT_EQ(r.Evidence, c.evidence) << c.browse;
  }
  EXPECT_EQ(goalTargetCount("collect 1000 links"), 0);
  EXPECT_EQ(goalTargetCount("collect 100 links"), 100);
  EXPECT_EQ(goalTargetCount("the Latest 5 posts"), 5);
}

}  // namespace
}  // namespace tessivane::services
