/*
 * Generates synthetic log text by drawing every variable part from one seeded engine. The public
 * function first fills a table of web resources, then loops, and each pass appends either a run of
 * diagnostic records or one application line whose message a helper formats. Both kinds advance
 * one millisecond clock, so times never run backwards through the text. All draws share the
 * engine, so adding, removing or reordering one changes everything generated after it.
 */
#include "bench/common/log_text.h"

#include <array>
#include <cstdio>
#include <random>
#include <vector>

namespace bench {
namespace {

// mt19937_64 is specified bit-exactly; the distributions of <random> are not, so draws are
// reduced by hand.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  // Takes one engine output and yields 0 to n - 1. `n` must not be 0, since the remainder would be
  // undefined.
  std::uint64_t Below(std::uint64_t n) { return engine_() % n; }
  // True for draws below `percent`: Chance(30) accepts 0 to 29, Chance(0) never succeeds and
  // Chance(100) always does.
  bool Chance(unsigned percent) { return Below(100) < percent; }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(N)];
  }
  // Skewed pick: earlier items far more often, as in real logs.
  template <typename T, std::size_t N>
  const T& PickSkewed(const std::array<T, N>& items) {
    // The smaller of two even draws favours low indexes. With five items the first comes up in 9
    // of 25 cases and the last in 1 of 25, so the order of an array passed here sets its
    // frequencies.
    const std::uint64_t a = Below(N);
    const std::uint64_t b = Below(N);
    return items[a < b ? a : b];
  }

 private:
  std::mt19937_64 engine_;
};

// INFO is listed twice to raise its share: under the skewed pick, positions 0 and 2 give it 9/25 +
// 5/25 = 56%, against 4% for ERROR. The names are padded to five characters so that the columns
// line up.
constexpr std::array<const char*, 5> kLevels = {"INFO ", "DEBUG", "INFO ", "WARN ", "ERROR"};
// The position here is also the case number in AppendMessage, so reordering the names pairs them
// with other messages. The last entry has no case of its own and takes the default.
constexpr std::array<const char*, 12> kModules = {
    "Net.Http",     "Update.Check", "Store.Cache",  "Ui.MainWindow", "Race.Feed",   "Odds.Sync",
    "Auth.Session", "Db.Local",     "Log.Upload",   "Sched.Timer",   "Video.Player", "Print.Job"};
constexpr std::array<const char*, 8> kHosts = {"api.torvane.example",  "cdn1.torvane.example",
                                               "cdn2.torvane.example", "auth.torvane.example",
                                               "feed.torvane.example", "odds.torvane.example",
                                               "127.0.0.1:8443",       "update.torvane.example"};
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
// The array also holds a terminating zero, so draws must stay below 64.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Draws the characters directly instead of encoding bytes, so no '=' is written. The length is
// rounded up to whole groups of four: 64 bytes give 66 / 3 * 4 = 88 characters.
void AppendBase64(Draw& draw, std::size_t bytes, std::string* out) {
  const std::size_t chars = (bytes + 2) / 3 * 4;
  for (std::size_t i = 0; i < chars; ++i) out->push_back(kBase64[draw.Below(64)]);
}

// The fixed bits give the form of a random (version 4) GUID: the third group starts with 4, and
// the fourth runs from 8000 to bfff. The text takes 36 characters and a terminator, which fits the
// buffer.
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

// A resource the application fetches again and again, with its size and usual latency.
struct Resource {
  std::string url;
  std::uint64_t size;
  std::uint64_t latency_ms;
};

// Diagnostic events come in fixed sequences (module, function, step), as the program's
// operations report them.
struct Event {
  // These numbers are written out as they are and are unrelated to the positions in kModules.
  int module;
  int function;
  int step;
};
constexpr std::array<std::array<Event, 4>, 6> kEventRuns = {{
    {{{20, 1, 1}, {20, 2, 1}, {21, 1, 1}, {21, 1, 9}}},
    {{{26, 20, 1}, {26, 20, 2}, {26, 21, 1}, {26, 21, 3}}},
    {{{22, 3, 1}, {22, 3, 4}, {22, 4, 1}, {22, 4, 2}}},
    {{{23, 1, 1}, {23, 2, 1}, {23, 2, 5}, {23, 3, 1}}},
    {{{24, 7, 1}, {24, 7, 2}, {24, 8, 1}, {24, 8, 6}}},
    {{{25, 1, 1}, {25, 1, 2}, {25, 1, 3}, {25, 2, 1}}},
}};
// The element type must match both the 0LL alternative and the %lld that prints it.
constexpr std::array<long long, 6> kErrorCodes = {12002, 12029, 5, 32, 2, -2147012889};

// One application-log message after the common prefix; `module` selects its kind.
void AppendMessage(Draw& draw, std::size_t module, const std::vector<Resource>& resources,
                   std::uint64_t* counter, std::string* out) {
  char text[512];
  // Counts before formatting, so a module's first message shows 1. It advances even for messages
  // that don't print it.
  ++*counter;
  switch (module) {
    case 0:
    case 1: {
      // Four fifths of the fetches go to the first 20 resources and the rest to the whole table,
      // so a small set of URLs repeats often. The table needs at least 20 entries.
      const Resource& r = resources[draw.Below(draw.Chance(80) ? 20 : resources.size())];
      // Drawn once and kept, so status and byte count agree: 200 with the full size, or 304 with 0
      // bytes.
      const bool fresh = draw.Chance(85);
      std::snprintf(text, sizeof text, "GET %s -> %d in %llu ms (%llu bytes)", r.url.c_str(),
                    fresh ? 200 : 304,
                    static_cast<unsigned long long>(r.latency_ms + draw.Below(8)),
                    static_cast<unsigned long long>(fresh ? r.size : 0));
      break;
    }
    case 2:
      // The ratio is its own draw from 90 to 99, while the counts follow the counter: message 230
      // reports 230 hits and 10 misses.
      std::snprintf(text, sizeof text, "Cache hit ratio %llu%% (%llu hits, %llu misses)",
                    static_cast<unsigned long long>(90 + draw.Below(10)),
                    static_cast<unsigned long long>(*counter),
                    static_cast<unsigned long long>(*counter / 23));
      break;
    case 3:
      std::snprintf(text, sizeof text, "Frame %llu rendered in %llu ms, dropped %d",
                    static_cast<unsigned long long>(*counter),
                    static_cast<unsigned long long>(14 + draw.Below(4)), draw.Chance(97) ? 0 : 1);
      break;
    case 4:
      std::snprintf(text, sizeof text, "Race %s R%llu updated: %llu runners, status=%s",
                    draw.PickSkewed(kVenues), static_cast<unsigned long long>(1 + draw.Below(12)),
                    static_cast<unsigned long long>(8 + draw.Below(11)),
                    draw.Chance(80) ? "OPEN" : "CLOSED");
      break;
    case 5:
      std::snprintf(text, sizeof text, "Odds snapshot %s R%llu: %llu entries, version %llu",
                    draw.PickSkewed(kVenues), static_cast<unsigned long long>(1 + draw.Below(12)),
                    static_cast<unsigned long long>(8 + draw.Below(11)),
                    static_cast<unsigned long long>(*counter));
      break;
    case 6: {
      std::string session = "Session ";
      if (draw.Chance(10)) {
        AppendGuid(draw, &session);
      } else {
        // Nine in ten messages repeat this one session, giving a long recurring string among the
        // fresh GUIDs.
        session += "6f1c2a9e-5b7d-4e21-9c3a-0d8e4f7b2a61";
      }
      std::snprintf(text, sizeof text, "%s refreshed, expires in %d s", session.c_str(),
                    draw.Chance(90) ? 3600 : 1800);
      break;
    }
    case 7:
      std::snprintf(
          text, sizeof text, "SELECT * FROM races WHERE venue='%s' AND day=%d returned %llu rows",
          draw.PickSkewed(kVenues), 20251216, static_cast<unsigned long long>(draw.Below(40)));
      break;
    case 8:
      std::snprintf(text, sizeof text, "Upload queue: %llu packages pending, next attempt in %d s",
                    static_cast<unsigned long long>(draw.Below(3)), draw.Chance(80) ? 60 : 300);
      break;
    case 9:
      std::snprintf(text, sizeof text, "Timer tick %llu: %llu jobs queued, %llu running",
                    static_cast<unsigned long long>(*counter),
                    static_cast<unsigned long long>(draw.Below(3)),
                    static_cast<unsigned long long>(draw.Below(2)));
      break;
    case 10:
      if (draw.Chance(70)) {
        std::snprintf(text, sizeof text, "Opened \"%s\" (attributes 0x20)",
                      draw.PickSkewed(kFiles));
      } else {
        std::snprintf(text, sizeof text,
                      "WinHttpSendRequest failed (12002) The operation timed out; retry %llu of 3",
                      static_cast<unsigned long long>(1 + draw.Below(3)));
      }
      break;
    default:
      std::snprintf(text, sizeof text, "Memory: working set %llu KB, private %llu KB, handles %llu",
                    static_cast<unsigned long long>(150000 + draw.Below(2000)),
                    static_cast<unsigned long long>(110000 + draw.Below(2000)),
                    static_cast<unsigned long long>(520 + draw.Below(20)));
      break;
  }
  *out += text;
}

}  // namespace

// Resources are drawn once up front so that their URLs, sizes and latencies recur throughout the
// text. The loop may overshoot `size` by part of a pass, and the final resize cuts the excess.
std::string MakeLogText(std::size_t size, std::uint64_t seed) {
  Draw draw(seed);
  std::vector<Resource> resources;
  for (int i = 0; i < 200; ++i) {
    resources.push_back({std::string("https://") + draw.PickSkewed(kHosts) + draw.Pick(kPaths) +
                             std::to_string(202512160000 + draw.Below(400)),
                         2000 + draw.Below(200000), 20 + draw.Below(300)});
  }
  std::array<std::uint64_t, kModules.size()> counters{};
  std::string text;
  // The extra room takes the overshoot of the last pass, so the text is not reallocated near its
  // end.
  text.reserve(size + 1024);
  // Midnight UTC on 2025-12-16 plus 123 ms, which matches the date printed in the application
  // lines.
  std::uint64_t unix_ms = 1765843200123;
  char line[256];
  while (text.size() < size) {
    if (draw.Chance(30)) {
      // Diagnostic log: a run of numbered events, now and then a sealed data record.
      const auto& run = draw.Pick(kEventRuns);
      for (const Event& event : run) {
        unix_ms += draw.Below(30);
        // One draw sets both level and code: a failed event gets level 4 and an error code, any
        // other level 2 and code 0.
        const bool failed = draw.Chance(3);
        std::snprintf(line, sizeof line, "R,%llu,%d,%d,%d,%d,%lld\r\n",
                      static_cast<unsigned long long>(unix_ms), failed ? 4 : 2, event.module,
                      event.function, event.step, failed ? draw.Pick(kErrorCodes) : 0LL);
        text += line;
      }
      if (draw.Chance(8)) {
        std::snprintf(line, sizeof line, "D,%llu,E,", static_cast<unsigned long long>(unix_ms));
        text += line;
        // Record sizes are 48, 64, 80 or 96 bytes, hence 64 to 128 characters, appended straight
        // to the text after the prefix.
        AppendBase64(draw, 48 + 16 * draw.Below(4), &text);
        text += "\r\n";
      }
      continue;
    }
    // Mostly gaps under 40 ms, with one in ten drawn from a range of up to about four seconds.
    unix_ms += draw.Below(draw.Chance(90) ? 40 : 4000);
    const std::uint64_t seconds = unix_ms / 1000;
    // One index selects the printed name, the counter and the message kind, which keeps the three
    // consistent.
    const std::size_t module = draw.Below(kModules.size());
    std::snprintf(
        line, sizeof line, "2025-12-16 %02llu:%02llu:%02llu.%03llu [%s] [%5llu] %-14s ",
        static_cast<unsigned long long>(seconds / 3600 % 24),
        static_cast<unsigned long long>(seconds / 60 % 60),
        static_cast<unsigned long long>(seconds % 60),
        static_cast<unsigned long long>(unix_ms % 1000), draw.PickSkewed(kLevels),
        static_cast<unsigned long long>(draw.Chance(70) ? 5532 : 6100 + 4 * draw.Below(6)),
        kModules[module]);
    text += line;
    AppendMessage(draw, module, resources, &counters[module], &text);
    text += "\r\n";
  }
  // Can cut the last line anywhere, even between its \r and \n. The loop has already reached
  // `size`, so this never pads with zeros.
  text.resize(size);
  return text;
}

}  // namespace bench
