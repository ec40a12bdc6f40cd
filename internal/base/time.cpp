#include "internal/base/time.h"

#include <cstdio>
#include <limits>

#include "internal/base/strings.h"

namespace tessivane::base {

namespace {

using namespace std::chrono;

std::string Format(Time t, minutes offset, bool nano, bool fixed = false) {
  // Whole seconds and the fraction apart: the ends of the nanosecond clock moved by an offset,
  // or floored to their day, lie outside what nanoseconds can hold.
  const long long ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac_ns = ns % 1000000000;
  if (frac_ns < 0) {
    frac_ns += 1000000000;
    --secs;
  }
  const long long local = secs + duration_cast<seconds>(offset).count();
  long long day_count = local / 86400;
  if (local % 86400 < 0) --day_count;
  year_month_day ymd{sys_days{days{day_count}}};
  hh_mm_ss<nanoseconds> hms(seconds(local - day_count * 86400) + nanoseconds(frac_ns));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (nano) {
    long long frac = hms.subseconds().count();
    if (frac != 0 || fixed) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%09lld", frac);
      std::string_view d(digits, 9);
      while (!fixed && !d.empty() && d.back() == '0') d.remove_suffix(1);
      out.push_back('.');
      out.append(d);
    }
  }
  if (offset == minutes::zero()) {
    out.push_back('Z');
  } else {
    long long m = offset.count();
    char sign = m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, m / 60, m % 60);
    out.append(buf);
  }
  return out;
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) {
  return Format(t, minutes::zero(), false);
}
std::string FormatRFC3339Nano(Time t) {
  return Format(t, minutes::zero(), true);
}
std::string FormatRFC3339NanoFixed(Time t) {
  return Format(t, minutes::zero(), true, true);
}
std::string FormatRFC3339(Time t, minutes utc_offset) {
  return Format(t, utc_offset, false);
}
std::string FormatRFC3339Nano(Time t, minutes utc_offset) {
  return Format(t, utc_offset, true);
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("parse time " + Quote(text) + ": " + std::string(why));
  };
  std::string_view s = text;
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return bad("not RFC 3339");
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
    for (size_t k = pos - start; k < 9; ++k) nanos *= 10;
  }
  minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om))
      return bad("bad offset");
    if (oh > 23 || om > 59) return bad("offset out of range");
    offset = minutes(oh * 60 + om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text");
  // Whole seconds first, in a type wide enough for any four-digit year: Time counts nanoseconds
  // and holds only the years from about 1678 to 2262 (not Go's zero time, year 1).
  long long secs = static_cast<long long>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                   hour * 3600LL + minute * 60LL + second - offset.count() * 60LL;
  if (secs <= duration_cast<seconds>(Time::duration::min()).count() ||
      secs >= duration_cast<seconds>(Time::duration::max()).count())
    return bad("year out of range");
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string FormatDuration(nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  bool neg = d.count() < 0;
  unsigned long long u = static_cast<unsigned long long>(d.count());
  if (neg) u = 0 - u;
  // Writes the fraction of v / 10^prec without trailing zeros and returns v / 10^prec.
  auto frac = [&](unsigned long long v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](unsigned long long v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return Fail("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad();
  constexpr unsigned long long kMax = 1ULL << 63;  // |min int64|
  unsigned long long total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return bad();
    unsigned long long v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && is_digit(s[i])) {
      if (__builtin_mul_overflow(v, 10ULL, &v) ||
          __builtin_add_overflow(v, static_cast<unsigned long long>(s[i] - '0'), &v))
        overflow = true;
      ++i;
    }
    bool pre = i > 0;
    unsigned long long f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && is_digit(s[i])) {
        if (f < (1ULL << 60) / 10) {  // Further digits cannot change the result.
          f = f * 10 + static_cast<unsigned long long>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return bad();
    if (overflow) return bad();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    std::string_view unit_text = s.substr(i, u - i);
    unsigned long long unit;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000ULL;
    else if (unit_text == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      return Fail(unit_text.empty()
                      ? "time: missing unit in duration " + Quote(text)
                      : "time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text));
    unsigned long long part;
    if (__builtin_mul_overflow(v, unit, &part) || part > kMax) return bad();
    if (f > 0) {
      part += static_cast<unsigned long long>(static_cast<double>(f) *
                                              (static_cast<double>(unit) / scale));
      if (part > kMax) return bad();
    }
    if (__builtin_add_overflow(total, part, &total) || total > kMax) return bad();
    s.remove_prefix(u);
  }
  if (!neg && total > kMax - 1) return bad();
  long long out = neg ? static_cast<long long>(0 - total) : static_cast<long long>(total);
  return nanoseconds(out);
}

SystemClock& SystemClock::Get() {
  static SystemClock* const c = new SystemClock();
  return *c;
}

}  // namespace tessivane::base
