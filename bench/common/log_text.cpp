#include "bench/common/log_text.h"

#include <array>
#include <cstdio>
#include <random>

namespace bench {
namespace {

// mt19937_64 is specified bit-exactly; the distributions of <random> are not, so draws are
// reduced by hand.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t Below(std::uint64_t n) { return engine_() % n; }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(N)];
  }
  // Skewed pick: earlier items far more often, as in real logs.
  template <typename T, std::size_t N>
  const T& PickSkewed(const std::array<T, N>& items) {
    const std::uint64_t a = Below(N);
    const std::uint64_t b = Below(N);
    return items[a < b ? a : b];
  }

 private:
  std::mt19937_64 engine_;
};

constexpr std::array<const char*, 5> kLevels = {"INFO ", "DEBUG", "INFO ", "WARN ", "ERROR"};
constexpr std::array<const char*, 12> kModules = {
    "Net.Http",     "Update.Check", "Store.Cache",  "Ui.MainWindow", "Race.Feed",   "Odds.Sync",
    "Auth.Session", "Db.Local",     "Log.Upload",   "Sched.Timer",   "Video.Player", "Print.Job"};
constexpr std::array<const char*, 8> kHosts = {
    "api.torvane.example",  "cdn1.torvane.example", "cdn2.torvane.example", "auth.torvane.example",
    "feed.torvane.example", "odds.torvane.example", "127.0.0.1:8443",       "update.torvane.example"};
constexpr std::array<const char*, 10> kPaths = {
    "/lgdwn/sts/Main",      "/lgdwn/fdl/Main/",   "/api/v2/races/",   "/api/v2/odds/win/",
    "/api/v2/odds/place/",  "/api/v2/horses/",    "/auth/token",      "/feed/live/",
    "/lgLogUpload/health",  "/api/v2/jockeys/"};
constexpr std::array<const char*, 9> kFiles = {
    "C:\\Program Files (x86)\\Torvane\\Torvane.exe",
    "C:\\Program Files (x86)\\Torvane\\TRL\\Bootrelay_20251216.trl",
    "C:\\Program Files (x86)\\Torvane\\TEMP\\updFiles_Main.dat",
    "C:\\Program Files (x86)\\Torvane\\TRD\\user.trd",
    "C:\\Users\\owner\\AppData\\Local\\Torvane\\cache\\races.db",
    "C:\\Users\\owner\\AppData\\Local\\Torvane\\cache\\odds.db",
    "C:\\Program Files (x86)\\Torvane\\Relaymain.exe",
    "C:\\Program Files (x86)\\Torvane\\plugins\\video.dll",
    "C:\\Users\\owner\\Documents\\Torvane\\export.csv"};
constexpr std::array<const char*, 6> kVenues = {"TOKYO", "NAKAYAMA", "KYOTO", "HANSHIN",
                                               "CHUKYO", "NIIGATA"};
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendBase64(Draw& draw, std::size_t bytes, std::string* out) {
  const std::size_t chars = (bytes + 2) / 3 * 4;
  for (std::size_t i = 0; i < chars; ++i) out->push_back(kBase64[draw.Below(64)]);
}

void AppendGuid(Draw& draw, std::string* out) {
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(draw.Below(1ull << 32)),
                static_cast<unsigned long long>(draw.Below(1ull << 16)),
                static_cast<unsigned long long>(0x4000 | draw.Below(1ull << 12)),
                static_cast<unsigned long long>(0x8000 | draw.Below(1ull << 14)),
                static_cast<unsigned long long>(draw.Below(1ull << 48)));
  *out += text;
}

// One application-log message after the common prefix.
void AppendMessage(Draw& draw, std::string* out) {
  char text[512];
  switch (draw.Below(12)) {
    case 0:
    case 1:
      std::snprintf(text, sizeof text, "GET https://%s%s%llu -> %d in %llu ms (%llu bytes)",
                    draw.PickSkewed(kHosts), draw.PickSkewed(kPaths),
                    static_cast<unsigned long long>(202512160000 + draw.Below(400)),
                    draw.Chance(95) ? 200 : 304, static_cast<unsigned long long>(draw.Below(900)),
                    static_cast<unsigned long long>(draw.Below(200000)));
      break;
    case 2:
      std::snprintf(text, sizeof text, "Race %s R%llu updated: %llu runners, status=%s",
                    draw.Pick(kVenues), static_cast<unsigned long long>(1 + draw.Below(12)),
                    static_cast<unsigned long long>(8 + draw.Below(11)),
                    draw.Chance(80) ? "OPEN" : "CLOSED");
      break;
    case 3:
      std::snprintf(text, sizeof text, "Odds snapshot %s R%llu: win=%llu.%llu place=%llu.%llu-%llu.%llu",
                    draw.Pick(kVenues), static_cast<unsigned long long>(1 + draw.Below(12)),
                    static_cast<unsigned long long>(1 + draw.Below(99)),
                    static_cast<unsigned long long>(draw.Below(10)),
                    static_cast<unsigned long long>(1 + draw.Below(20)),
                    static_cast<unsigned long long>(draw.Below(10)),
                    static_cast<unsigned long long>(1 + draw.Below(40)),
                    static_cast<unsigned long long>(draw.Below(10)));
      break;
    case 4:
      std::snprintf(text, sizeof text, "Opened \"%s\" (size %llu, attributes 0x%02llx)",
                    draw.PickSkewed(kFiles), static_cast<unsigned long long>(draw.Below(1 << 24)),
                    static_cast<unsigned long long>(draw.Chance(90) ? 0x20 : 0x21));
      break;
    case 5:
      std::snprintf(text, sizeof text, "Cache hit ratio %llu%% (%llu hits, %llu misses), %llu entries",
                    static_cast<unsigned long long>(50 + draw.Below(50)),
                    static_cast<unsigned long long>(draw.Below(100000)),
                    static_cast<unsigned long long>(draw.Below(5000)),
                    static_cast<unsigned long long>(draw.Below(20000)));
      break;
    case 6: {
      std::string session = "Session ";
      AppendGuid(draw, &session);
      std::snprintf(text, sizeof text, "%s refreshed, expires in %llu s", session.c_str(),
                    static_cast<unsigned long long>(600 + draw.Below(3000)));
      break;
    }
    case 7:
      std::snprintf(text, sizeof text, "Timer tick %llu: %llu jobs queued, %llu running",
                    static_cast<unsigned long long>(draw.Below(1000000)),
                    static_cast<unsigned long long>(draw.Below(8)),
                    static_cast<unsigned long long>(draw.Below(3)));
      break;
    case 8:
      std::snprintf(text, sizeof text,
                    "WinHttpSendRequest failed (12002) The operation timed out; retry %llu of 3",
                    static_cast<unsigned long long>(1 + draw.Below(3)));
      break;
    case 9:
      std::snprintf(text, sizeof text, "Frame %llu rendered in %llu.%03llu ms, dropped %llu",
                    static_cast<unsigned long long>(draw.Below(10000000)),
                    static_cast<unsigned long long>(draw.Below(40)),
                    static_cast<unsigned long long>(draw.Below(1000)),
                    static_cast<unsigned long long>(draw.Chance(90) ? 0 : draw.Below(5)));
      break;
    case 10:
      std::snprintf(text, sizeof text, "SELECT * FROM races WHERE venue='%s' AND day=%llu returned %llu rows",
                    draw.Pick(kVenues), static_cast<unsigned long long>(20251201 + draw.Below(30)),
                    static_cast<unsigned long long>(draw.Below(300)));
      break;
    default:
      std::snprintf(text, sizeof text, "Memory: working set %llu KB, private %llu KB, handles %llu",
                    static_cast<unsigned long long>(120000 + draw.Below(80000)),
                    static_cast<unsigned long long>(90000 + draw.Below(60000)),
                    static_cast<unsigned long long>(400 + draw.Below(300)));
      break;
  }
  *out += text;
}

}  // namespace

std::string MakeLogText(std::size_t size, std::uint64_t seed) {
  Draw draw(seed);
  std::string text;
  text.reserve(size + 1024);
  std::uint64_t unix_ms = 1765843200123;
  char line[256];
  while (text.size() < size) {
    unix_ms += draw.Below(draw.Chance(90) ? 40 : 4000);
    if (draw.Chance(35)) {
      // Diagnostic log: numbered events, now and then a sealed data record.
      if (draw.Chance(6)) {
        std::snprintf(line, sizeof line, "D,%llu,E,", static_cast<unsigned long long>(unix_ms));
        text += line;
        AppendBase64(draw, 48 + draw.Below(64), &text);
      } else {
        std::snprintf(line, sizeof line, "R,%llu,%d,%llu,%llu,%llu,%lld",
                      static_cast<unsigned long long>(unix_ms), draw.Chance(92) ? 2 : 4,
                      static_cast<unsigned long long>(20 + draw.Below(10)),
                      static_cast<unsigned long long>(1 + draw.Below(12)),
                      static_cast<unsigned long long>(1 + draw.Below(draw.Chance(70) ? 1 : 9)),
                      draw.Chance(85) ? 0LL : static_cast<long long>(draw.Below(20000)) - 100);
        text += line;
      }
    } else {
      const std::uint64_t seconds = unix_ms / 1000;
      std::snprintf(line, sizeof line, "2025-12-16 %02llu:%02llu:%02llu.%03llu [%s] [%5llu] %-14s ",
                    static_cast<unsigned long long>(seconds / 3600 % 24),
                    static_cast<unsigned long long>(seconds / 60 % 60),
                    static_cast<unsigned long long>(seconds % 60),
                    static_cast<unsigned long long>(unix_ms % 1000), draw.PickSkewed(kLevels),
                    static_cast<unsigned long long>(draw.Chance(70) ? 5532 : 4000 + draw.Below(4000)),
                    draw.PickSkewed(kModules));
      text += line;
      AppendMessage(draw, &text);
    }
    text += "\r\n";
  }
  text.resize(size);
  return text;
}

}  // namespace bench
