#include "internal/verify/sftcapture/sftcapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::verify::sftcapture {
namespace {

std::vector<base::Json> lines(const std::string& path) {
  std::vector<base::Json> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  for (std::string_view l : base::Split(*text, "\n"))
    if (!l.empty()) out.push_back(base::Json::parse(l));
  return out;
}

TEST(Sink, FilesByTaskAndIds) {
  base::TempDir dir;
  Sink sink(dir.path());
  Record a;
  a.Task = "function_oracle";
  a.Messages = MessagesFromTurn("  ", "u", "a");
  Record j;
  j.Task = "rule_judge";
  Record own;
  own.Task = "other";
  own.ID = "mine";
  ASSERT_TRUE(sink.Append(a));
  ASSERT_TRUE(sink.Append(own));
  ASSERT_TRUE(sink.Append(j));
  auto oracle = lines(dir.Join("oracle.jsonl"));
  auto judge = lines(dir.Join("judge.jsonl"));
  ASSERT_EQ(oracle.size(), 2u);
  ASSERT_EQ(judge.size(), 1u);
  EXPECT_EQ(oracle[0]["id"], "capture-1");
  EXPECT_EQ(oracle[0]["messages"].size(), 2u);  // the blank system text gives no message
  EXPECT_EQ(oracle[1]["id"], "mine");
  EXPECT_TRUE(oracle[1]["messages"].is_null());
  EXPECT_EQ(judge[0]["id"], "capture-2");
  Record none;
  auto err = sink.Append(none);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "sftcapture: record task required");
  ASSERT_TRUE(sink.Close());
  EXPECT_EQ(sink.Append(a).error().message(), "sftcapture: sink closed");
}

TEST(Sink, FirstFailureSticks) {
  base::TempDir dir;
  ASSERT_EQ(::symlink("/dev/full", dir.Join("oracle.jsonl").c_str()), 0);
  Sink sink(dir.path());
  Record a;
  a.Task = "function_oracle";
  auto first = sink.Append(a);
  ASSERT_FALSE(first);
  Record j;
  j.Task = "rule_judge";
  auto second = sink.Append(j);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_FALSE(base::Exists(dir.Join("judge.jsonl")));
}

TEST(Capture, SeverityPackingAndSplitting) {
  EXPECT_EQ(CoerceSeverity(true, "error"), "none");
  EXPECT_EQ(CoerceSeverity(false, "none"), "error");
  EXPECT_EQ(CoerceSeverity(false, "bogus"), "error");
  EXPECT_EQ(CoerceSeverity(false, " Warning "), "warning");
  EXPECT_EQ(PackAssistantContent("", "answer"), "answer");
  EXPECT_EQ(PackAssistantContent(" t ", ""), "<redacted_thinking>t</redacted_thinking>");
  EXPECT_EQ(PackAssistantContent("t", "a"), "<redacted_thinking>t</redacted_thinking>\na");
  auto [t, a] = SplitAssistantContent("  plain answer ", " why ");
  EXPECT_EQ(t, "why");
  EXPECT_EQ(a, "plain answer");
}

}  // namespace
}  // namespace tessivane::verify::sftcapture
