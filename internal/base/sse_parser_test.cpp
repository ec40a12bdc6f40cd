#include "internal/base/sse_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivane::base {
namespace {

using namespace std::string_literals;

struct Ev {
  std::string event, data, id;
  bool operator==(const Ev&) const = default;
};

std::vector<Ev> ParseWhole(std::string_view stream, size_t split_every = 0) {
  SseParser p;
  std::vector<Ev> out;
  auto take = [&](std::string_view piece) {
    auto evs = p.Feed(piece);
    EXPECT_TRUE(evs.has_value());
    if (!evs) return;
    for (auto& e : *evs) out.push_back({e.event, e.data, e.id});
  };
  if (split_every == 0) {
    take(stream);
  } else {
    for (size_t i = 0; i < stream.size(); i += split_every) take(stream.substr(i, split_every));
  }
  return out;
}

TEST(SseParser, FollowsTheEventStreamRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Ev> want;
  };
  const std::vector<Case> cases = {
      {"plain", "data: hello\n\n", {{"message", "hello", ""}}},
      {"multi-line data joined by LF",
       "data: a\ndata:b\ndata:  c\n\n",
       {{"message", "a\nb\n c", ""}}},
      {"event and id; id persists",
       "event: add\nid: 7\ndata: x\n\ndata: y\n\n",
       {{"add", "x", "7"}, {"message", "y", "7"}}},
      {"CRLF and CR line ends",
       "data: a\r\n\r\ndata: b\r\rdata: c\n\n",
       {{"message", "a", ""}, {"message", "b", ""}, {"message", "c", ""}}},
      {"comments ignored", ": keep-alive\ndata: v\n: more\n\n", {{"message", "v", ""}}},
      {"field without colon", "data\n\n", {{"message", "", ""}}},
      {"event without data is not dispatched",
       "event: ping\n\ndata: z\n\n",
       {{"message", "z", ""}}},
      {"event type resets after dispatch",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", ""}, {"message", "2", ""}}},
      {"unknown fields and bad retry ignored",
       "foo: bar\nretry: 1x\ndata: q\n\n",
       {{"message", "q", ""}}},
      {"leading BOM stripped",
       "\xEF\xBB\xBF"
       "data: b\n\n",
       {{"message", "b", ""}}},
      {"id with NUL ignored",
       "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
       {{"message", "a", "1"}, {"message", "b", "1"}}},
      {"incomplete last event discarded", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
      {"JSON payloads with colons", "data: {\"a\": 1}\n\n", {{"message", "{\"a\": 1}", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWhole(c.stream), c.want) << c.name;
    // The same stream split at every possible place gives the same events.
    for (size_t split = 1; split <= 3; ++split)
      EXPECT_EQ(ParseWhole(c.stream, split), c.want) << c.name << " split " << split;
  }
}

TEST(SseParser, CrLfSplitAcrossChunksIsOneLineEnd) {
  SseParser p;
  ASSERT_TRUE(p.Feed("data: a\r").has_value());
  auto evs = p.Feed("\n\r\n");
  ASSERT_TRUE(evs.has_value());
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_EQ((*evs)[0].data, "a");
  // A lone CR followed later by a non-LF still ends the line.
  ASSERT_TRUE(p.Feed("data: b\r").has_value());
  evs = p.Feed("\rdata: c\n\n");
  ASSERT_TRUE(evs.has_value());
  ASSERT_EQ(evs->size(), 2u);
  EXPECT_EQ((*evs)[0].data, "b");
  EXPECT_EQ((*evs)[1].data, "c");
  EXPECT_FALSE(p.has_pending());
}

TEST(SseParser, RetryAndOverlongLines) {
  SseParser p(64);
  auto evs = p.Feed("retry: 2500\ndata: r\n\n");
  ASSERT_TRUE(evs.has_value());
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_EQ((*evs)[0].retry, 2500);

  EXPECT_FALSE(p.Feed("data: " + std::string(100, 'x')).has_value());
  EXPECT_FALSE(p.Feed("\n\n").has_value());  // stays failed

  SseParser q(64);
  std::string many;
  for (int i = 0; i < 20; ++i) many += "data: 0123456789\n";
  EXPECT_FALSE(q.Feed(many).has_value());
}

}  // namespace
}  // namespace tessivane::base
