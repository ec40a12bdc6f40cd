#include "internal/guardiangateway/controls.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

namespace tessivane::guardiangateway {
namespace {

ChatMessage Msg(std::string role, base::Json content, std::string name = "") {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Name = std::move(name);
  return m;
}

TEST(ControlsTest, ExtractsKnownCommandsOnly) {
  auto [commands, messages] = ExtractControlCommands(
      {Msg("user", "  fix it $$Tests_On$$ $$full-tests$$ $$nope$$ "), Msg("system", "  padded  "),
       Msg("user", base::Json::array({{{"type", "text"}, {"text", "$$help$$"}}})),
       Msg("assistant", "$$tests-on$$")});
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].Name, "full-tests");
  EXPECT_EQ(commands[1].Name, "tests-on");
  EXPECT_EQ(messages[0].Content, "fix it   $$nope$$");
  EXPECT_EQ(messages[1].Content, "padded");
  EXPECT_TRUE(messages[2].Content.is_array());  // parts are left alone
  EXPECT_EQ(messages[3].Content, "");

  auto msg = ControlCommandSystemMessage(commands);
  ASSERT_TRUE(msg);
  std::string text = msg->Content.get<std::string>();
  EXPECT_EQ(text,
            "Tessivane request controls detected. Apply these controls only to this request:\n"
            "- full-tests: Ask the model to plan the broadest practical local validation pass "
            "after implementation.\n"
            "- tests-on: Require the model to include relevant test planning and validation "
            "before the task is considered complete.\n"
            "Do not finish with unverified code. Include concrete commands for the strongest "
            "practical local validation pass.\n");
  EXPECT_FALSE(ControlCommandSystemMessage({}));
}

TEST(ControlsTest, HelpCompletion) {
  auto help = helpCompletion("trace-1", "");
  EXPECT_EQ(help["id"], "trace-1");
  EXPECT_EQ(help["model"], "tessivane-gateway");
  EXPECT_EQ(help["object"], "chat.completion");
  std::string text = help["choices"][0]["message"]["content"];
  EXPECT_TRUE(text.starts_with("Tessivane Gateway request controls:\n\n- $$tests-on$$"));
  EXPECT_TRUE(text.ends_with(
      "- $$help$$ — show this command menu without forwarding the request upstream.\n\nCommands "
      "can be appended to an IDE prompt. Tessivane strips them before forwarding to the "
      "destination model and records the enforcement decision in the trace."));
  EXPECT_EQ(helpCompletion("t", "m")["model"], "m");
}

TEST(ControlsTest, MemoryFileAndMessage) {
  base::TempDir dir;
  FileMemoryProvider missing(dir.path() + "/none.md");
  auto got = missing.RetrieveMemories(base::Context::Background(), "q", 6);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  FileMemoryProvider blank(dir.Write("blank.md", " \n\t"));
  EXPECT_TRUE(blank.RetrieveMemories(base::Context::Background(), "q", 6)->empty());
  FileMemoryProvider notes(dir.Write("notes.md", "\n  keep tests green \n"));
  got = notes.RetrieveMemories(base::Context::Background(), "q", 6);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Content, "keep tests green");
  EXPECT_EQ((*got)[0].Source, notes.Path);
  FileMemoryProvider folder(dir.path());
  EXPECT_FALSE(folder.RetrieveMemories(base::Context::Background(), "q", 6));

  auto msg = MemorySystemMessage({{"a", "  "}, {"", " second "}});
  ASSERT_TRUE(msg);
  std::string text = msg->Content.get<std::string>();
  EXPECT_TRUE(text.ends_with("solve the user's task.\n\nMemory 2:\n second \n")) << text;
  EXPECT_EQ(text.find("Memory 1"), std::string::npos);
  EXPECT_FALSE(MemorySystemMessage({}));
}

TEST(ControlsTest, RepositoryFromToolResults) {
  struct Case {
    std::string content;
    std::string repo, wd;  // empty repo: nothing found
  } cases[] = {
      {R"({"cwd": "/w/app", "git_root": "/w"})", "/w", "/w/app"},
      {R"({"working_directory": " /w/app "})", "/w/app", "/w/app"},
      {R"({"other": 1})", "", ""},
      {"/srv/repo", "/srv/repo", "/srv/repo"},
      {"~/code", "~/code", "~/code"},
      {"relative/path", "", ""},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    auto rc = repositoryContextFromToolContent(c.content);
    if (c.repo.empty()) {
      EXPECT_FALSE(rc) << c.content;
      continue;
    }
    ASSERT_TRUE(rc) << c.content;
    EXPECT_EQ(rc->Repository, c.repo);
    EXPECT_EQ(rc->WorkingDirectory, c.wd);
    EXPECT_EQ(rc->Source, "tool:get_working_directory");
  }
  // The newest fitting tool message wins; other tools are ignored.
  auto rc = repositoryContextFromMessages({Msg("tool", "/first", "get_working_directory"),
                                           Msg("TOOL", "/second"), Msg("tool", "/x", "run_shell"),
                                           Msg("user", "/y")});
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Repository, "/second");
}

TEST(ControlsTest, DiscoveryToolIsOfferedOnce) {
  auto out = InjectRepositoryDiscoveryTool(base::Json{{"model", "m"}});
  ASSERT_EQ(out["tools"].size(), 1u);
  EXPECT_EQ(toolName(out["tools"][0]), "get_working_directory");
  EXPECT_EQ(out["tools"][0]["function"]["parameters"]["required"], base::Json::array({"cwd"}));
  base::Json offered{{"tools", {{{"type", "function"}, {"function", {{"name", " Get_Working_Directory "}}}}}}};
  EXPECT_EQ(InjectRepositoryDiscoveryTool(offered)["tools"].size(), 1u);
  base::Json other{{"tools", {{{"type", "function"}, {"function", {{"name", "run"}}}}}}};
  EXPECT_EQ(InjectRepositoryDiscoveryTool(other)["tools"].size(), 2u);
  EXPECT_EQ(other["tools"].size(), 1u);
}

}  // namespace
}  // namespace tessivane::guardiangateway
