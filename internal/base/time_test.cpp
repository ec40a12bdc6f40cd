#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace tessivane::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return time_point_cast<Time::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) +
                                         minutes(mi) + seconds(s) + nanoseconds(ns));
}

TEST(Time, FormatRFC3339) {
  Time t = At(2024, 2, 29, 13, 4, 5, 120000000);
  EXPECT_EQ(FormatRFC3339(t), "2024-02-29T13:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-02-29T13:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 2, 29, 13, 4, 5)), "2024-02-29T13:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 2, 29, 13, 4, 5, 1)), "2024-02-29T13:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339NanoFixed(t), "2024-02-29T13:04:05.120000000Z");
  EXPECT_EQ(FormatRFC3339NanoFixed(At(2024, 2, 29, 13, 4, 5)), "2024-02-29T13:04:05.000000000Z");
  EXPECT_EQ(FormatRFC3339(t, 120min), "2024-02-29T15:04:05+02:00");
  EXPECT_EQ(FormatRFC3339(t, -(14h + 30min)), "2024-02-28T22:34:05-14:30");
  EXPECT_EQ(FormatRFC3339Nano(t, 330min), "2024-02-29T18:34:05.12+05:30");
  EXPECT_EQ(FormatRFC3339(t, 0min), "2024-02-29T13:04:05Z");
  EXPECT_EQ(FormatRFC3339(Time{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1969, 12, 31, 23, 59, 59, 500000000)), "1969-12-31T23:59:59.5Z");

  // The ends of the clock's range, moved past them by an offset.
  const struct {
    Time t;
    minutes offset;
    const char* want;
  } ends[] = {
      {Time::max(), 0min, "2262-04-11T23:47:16.854775807Z"},
      {Time::max(), 60min, "2262-04-12T00:47:16.854775807+01:00"},
      {Time::min(), 0min, "1677-09-21T00:12:43.145224192Z"},
      {Time::min(), -60min, "1677-09-20T23:12:43.145224192-01:00"},
      {Time::min(), 14h + 0min, "1677-09-21T14:12:43.145224192+14:00"},
  };
  for (const auto& c : ends) EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.want) << c.want;
}

TEST(Time, ParseRFC3339) {
  struct Case {
    std::string_view text;
    Time want;
  } cases[] = {
      {"2024-02-29T13:04:05Z", At(2024, 2, 29, 13, 4, 5)},
      {"2024-02-29T13:04:05.12Z", At(2024, 2, 29, 13, 4, 5, 120000000)},
      {"2024-02-29T13:04:05.123456789123Z", At(2024, 2, 29, 13, 4, 5, 123456789)},
      {"2024-02-29T15:04:05+02:00", At(2024, 2, 29, 13, 4, 5)},
      {"2024-02-29T00:04:05-01:30", At(2024, 2, 29, 1, 34, 5)},
      {"1969-12-31T23:59:59.5Z", At(1969, 12, 31, 23, 59, 59, 500000000)},
      {"1700-01-01T00:00:00Z", At(1700, 1, 1, 0, 0, 0)},
      {"2262-01-01T00:00:00.999999999Z", At(2262, 1, 1, 0, 0, 0, 999999999)},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  Time t = At(2031, 7, 1, 8, 9, 10, 987654321);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t, -420min)).value(), t);

  for (std::string_view bad :
       {"", "2024-02-29", "2024-02-29T13:04:05", "2024-02-30T13:04:05Z", "2023-02-29T00:00:00Z",
        "2024-13-01T00:00:00Z", "2024-02-29T24:00:00Z", "2024-02-29T13:60:00Z",
        "2024-02-29T13:04:60Z", "2024-02-29 13:04:05Z", "2024-02-29T13:04:05.Z",
        "2024-02-29T13:04:05+0200", "2024-02-29T13:04:05+24:00", "2024-02-29T13:04:05Zjunk",
        "2024-2-29T13:04:05Z", "２０２４-02-29T13:04:05Z",
        // Valid text, but outside the years Time can hold (Go's zero time among them).
        "0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("parse time \"")) << r.error().message();
    }
  }
}

TEST(Time, DurationText) {
  struct Case {
    nanoseconds d;
    std::string_view text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-90s, "-1m30s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.d) << c.text;
  }
  EXPECT_EQ(ParseDuration("0").value(), 0ns);
  EXPECT_EQ(ParseDuration("1h30m").value(), 90min);
  EXPECT_EQ(ParseDuration("+5us").value(), 5us);
  EXPECT_EQ(ParseDuration(".5s").value(), 500ms);
  EXPECT_EQ(ParseDuration("1.5h").value(), 90min);
  for (std::string_view bad : {"", "-", "1", "s", "1x", "1.s2", ".s", "3000000h", "1h-2m"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

TEST(Time, Clocks) {
  FakeClock fake(At(2020, 1, 1, 0, 0, 0));
  const WallClock& clock = fake;
  EXPECT_EQ(FormatRFC3339(clock.Now()), "2020-01-01T00:00:00Z");
  fake.Advance(90s);
  EXPECT_EQ(FormatRFC3339(clock.Now()), "2020-01-01T00:01:30Z");
  fake.Set(At(2030, 6, 1, 12, 0, 0));
  EXPECT_EQ(FormatRFC3339(clock.Now()), "2030-06-01T12:00:00Z");
  EXPECT_GT(SystemClock::Get().Now(), At(2020, 1, 1, 0, 0, 0));
}

}  // namespace
}  // namespace tessivane::base
