#include <re2/re2.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace {
std::mutex gTrackMu;
TrackFunc gTrack;

std::mutex gSleepMu;
detail::Sleeper gSleeper;

std::mutex gEnvMu;
detail::EnvLookup gEnv;

double uniform01() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

constexpr std::string_view kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text: each step consumes an exact piece or fails.
struct dateReader {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view want) {
    if (ok && s.starts_with(want))
      s.remove_prefix(want.size());
    else
      ok = false;
  }
  int num(size_t width) {
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!ok || s.empty() || s[0] < '0' || s[0] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
    }
    return v;
  }
  // Index of the name the text starts with.
  template <size_t N>
  int name(const std::string_view (&names)[N]) {
    for (size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  // "HH:MM:SS"
  int64_t clock() {
    int h = num(2);
    lit(":");
    int m = num(2);
    lit(":");
    int sec = num(2);
    if (h > 23 || m > 59 || sec > 59) ok = false;
    return h * 3600LL + m * 60LL + sec;
  }
};

std::optional<int64_t> epochSeconds(int year, int month0, int day, int64_t secOfDay) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month0 + 1)),
                     std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + secOfDay;
}

// Reads one of the three HTTP date forms exactly (the fixed form "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994");
// returns seconds since the epoch. The weekday is read but not checked against the date.
std::optional<int64_t> parseHTTPDate(std::string_view v) {
  {
    dateReader r{v};
    r.name(kShortDays);
    r.lit(", ");
    int day = r.num(2);
    r.lit(" ");
    int month = r.name(kMonths);
    r.lit(" ");
    int year = r.num(4);
    r.lit(" ");
    int64_t secs = r.clock();
    r.lit(" GMT");
    if (r.ok && r.s.empty()) return epochSeconds(year, month, day, secs);
  }
  {
    dateReader r{v};
    r.name(kLongDays);
    r.lit(", ");
    int day = r.num(2);
    r.lit("-");
    int month = r.name(kMonths);
    r.lit("-");
    int yy = r.num(2);
    r.lit(" ");
    int64_t secs = r.clock();
    r.lit(" GMT");
    if (r.ok && r.s.empty())
      return epochSeconds(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, secs);
  }
  {
    dateReader r{v};
    r.name(kShortDays);
    r.lit(" ");
    int month = r.name(kMonths);
    r.lit(" ");
    int day = 0;
    if (r.ok && r.s.starts_with(' ')) {
      r.lit(" ");
      day = r.num(1);
    } else {
      day = r.num(2);
    }
    r.lit(" ");
    int64_t secs = r.clock();
    r.lit(" ");
    int year = r.num(4);
    if (r.ok && r.s.empty()) return epochSeconds(year, month, day, secs);
  }
  return std::nullopt;
}
}  // namespace

void SetTrackFunc(TrackFunc fn) {
  std::lock_guard lk(gTrackMu);
  gTrack = std::move(fn);
}

GOAWAYInfo ParseGOAWAY(const base::Error* err) {
  GOAWAYInfo g;
  if (!err || err->message().find("GOAWAY") == std::string::npos) return g;
  g.IsGOAWAY = true;
  static const RE2 re(R"(LastStreamID=(\d+)(?:.*?ErrCode=([A-Z_]+))?)");
  std::string id, code;
  if (!RE2::PartialMatch(err->message(), re, &id, &code)) {
    g.ErrCode = "UNKNOWN";
    return g;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(id.c_str(), &end, 10);
  if (errno == 0 && end && *end == '\0' && v <= UINT32_MAX) {
    g.LastStreamID = static_cast<uint32_t>(v);
    g.RequestsOnConn = static_cast<int>((static_cast<uint64_t>(v) + 1) / 2);
  }
  g.ErrCode = code.empty() ? "UNKNOWN" : code;
  return g;
}

nlohmann::json GOAWAYProperties(const GOAWAYInfo& g, std::string_view host,
                                std::string_view model) {
  return nlohmann::json{{"last_stream_id", g.LastStreamID},
                        {"requests_on_conn", g.RequestsOnConn},
                        {"err_code", g.ErrCode},
                        {"host", std::string(host)},
                        {"model", std::string(model)},
                        {"transport_event_kind", "http2_goaway"}};
}

void ReportGOAWAY(const base::Error* err, std::string_view host, std::string_view model) {
  GOAWAYInfo g = ParseGOAWAY(err);
  if (!g.IsGOAWAY) return;
  detail::logLine("[llm] http2 GOAWAY: host=" + std::string(host) + " model=" + std::string(model) +
                  " last_stream_id=" + std::to_string(g.LastStreamID) + " requests_on_conn=" +
                  std::to_string(g.RequestsOnConn) + " err_code=" + g.ErrCode);
  TrackFunc t;
  {
    std::lock_guard lk(gTrackMu);
    t = gTrack;
  }
  if (t) t("llm_http2_goaway", GOAWAYProperties(g, host, model));
}

namespace detail {

std::chrono::nanoseconds retryBackoff(int attempt, int64_t floorMs) {
  using namespace std::chrono;
  nanoseconds base;
  if (floorMs > 0) {
    base = milliseconds(std::min<int64_t>(floorMs, 600000));
  } else {
    if (attempt <= 0) attempt = 1;
    base = milliseconds(750);
    for (int i = 1; i < attempt && base < seconds(30); ++i) base *= 2;
    if (base > seconds(30)) base = seconds(30);
  }
  auto jitter = static_cast<int64_t>(uniform01() * 0.2 * static_cast<double>(base.count()));
  return base + nanoseconds(jitter);
}

int64_t goawayRetryFloorMS(const base::Error& err) {
  return err.message().find("GOAWAY") != std::string::npos ? 4000 : 0;
}

int64_t parseRetryAfterHeader(std::string_view value, std::chrono::system_clock::time_point now) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::string_view v = TrimSpace(value);
  if (v.empty()) return 0;
  {
    size_t i = 0;
    bool neg = false;
    if (v[0] == '+' || v[0] == '-') {
      neg = v[0] == '-';
      i = 1;
    }
    bool digits = i < v.size();
    for (size_t k = i; k < v.size(); ++k)
      if (v[k] < '0' || v[k] > '9') digits = false;
    if (digits) {
      // Seconds, of any length: a number past the range saturates (the wait is capped later).
      int64_t ms = 0;
      for (size_t k = i; k < v.size(); ++k) {
        if (__builtin_mul_overflow(ms, 10, &ms) || __builtin_add_overflow(ms, v[k] - '0', &ms)) {
          ms = kMax;
          break;
        }
      }
      if (neg) return 0;
      if (__builtin_mul_overflow(ms, 1000, &ms)) return kMax;
      return ms;
    }
  }
  auto t = parseHTTPDate(v);
  if (!t) return 0;
  // Dates lie in years 0-9999, further than the nanosecond clock reaches: measure in 128 bits.
  __int128 untilNS =
      static_cast<__int128>(*t) * 1000000000 -
      static_cast<__int128>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  if (untilNS <= 0) return 0;
  __int128 ms = untilNS / 1000000;
  return ms > kMax ? kMax : static_cast<int64_t>(ms);
}

base::Error transportHTTPError(int status, std::string_view bodyIn, int64_t retryAfterMs) {
  std::string text(bodyIn);
  bool overflow = status >= 400 && status <= 499 && status != 429 && isContextOverflowMessage(text);
  if (text.size() > 500) text = text.substr(0, 500) + "\xE2\x80\xA6";
  if (overflow) text = "ContextWindowExceededError: " + text;
  if (TrimSpace(text).empty()) text = "(empty body)";
  std::string msg = "llm: http " + std::to_string(status) + ": " + text;
  if (retryAfterMs > 0) msg += " (retry-after_ms: " + std::to_string(retryAfterMs) + ")";
  return base::Error(msg);
}

std::string hostOf(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return "unknown";
  std::string_view rest = url.substr(p + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return "unknown";
  return std::string(host);
}

Sleeper SetSleeperForTest(Sleeper s) {
  std::lock_guard lk(gSleepMu);
  Sleeper prev = std::move(gSleeper);
  gSleeper = std::move(s);
  return prev;
}

base::Status sleepBackoff(const base::Context& ctx, std::chrono::nanoseconds d) {
  Sleeper s;
  {
    std::lock_guard lk(gSleepMu);
    s = gSleeper;
  }
  if (s) return s(ctx, d);
  return base::SleepContext(ctx, d);
}

EnvLookup SetEnvLookupForTest(EnvLookup fn) {
  std::lock_guard lk(gEnvMu);
  EnvLookup prev = std::move(gEnv);
  gEnv = std::move(fn);
  return prev;
}

std::string getenv(std::string_view name) {
  {
    std::lock_guard lk(gEnvMu);
    if (gEnv) return gEnv(name);
  }
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace detail
}  // namespace tessivane::llm
