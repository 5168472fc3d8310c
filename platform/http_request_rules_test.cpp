/*
 * Runs one table of inputs through the six request rules and compares acceptance with the expected
 * flag, then checks the exact text that the server name and header functions return. A table row
 * names its rule, and a small dispatcher turns that into the matching call, so functions returning
 * bool and functions returning an optional are tested alike.
 */
#include "platform/http_request_rules.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

using namespace std::string_literals;

// Cases the client contract tests leave out: NUL, DEL, '#', non-ASCII text, unpaired surrogates,
// IPv6 literals and what the server name and the header lines come out as.
TEST(HttpRequestRulesTest, AcceptsWhatCanGoOnTheWireAsGivenAndNothingElse) {
  // Selects the function under test; a new value also needs a branch in the dispatcher below.
  enum class Rule { kHost, kMethod, kPath, kUserAgent, kAcceptType, kHeaders };
  struct Case {
    Rule rule;
    // Owns its text, so a row can hold an embedded NUL or an unpaired surrogate.
    std::u16string input;
    bool accepted;
  };
  // Rows with a NUL need the s suffix, which keeps the literal's full length. Without it, u"a\0b"
  // would be read up to the NUL and become "a", a valid host, and the row would no longer test the
  // NUL.
  const Case cases[] = {
      {Rule::kHost, u"update.example-1.test", true},
      {Rule::kHost, u"under_score", true},
      {Rule::kHost, u"127.0.0.1", true},
      {Rule::kHost, u"::1", true},
      {Rule::kHost, u"[fe80::1:2]", true},
      {Rule::kHost, u"[::ffff:127.0.0.1]", true},
      {Rule::kHost, u"host:443", false},
      {Rule::kHost, u"[::1", false},
      {Rule::kHost, u"[]", false},
      {Rule::kHost, u"[example.test]", false},
      {Rule::kHost, u"b\u00FCcher.example", false},
      {Rule::kHost, u"a\0b"s, false},
      {Rule::kMethod, u"GET", true},
      {Rule::kMethod, u"M-SEARCH", true},
      {Rule::kMethod, u"X!#$%&'*+-.^_`|~9", true},
      {Rule::kMethod, u"GET\0"s, false},
      {Rule::kMethod, u"G\u00C9T", false},
      {Rule::kMethod, u"GET:", false},
      {Rule::kMethod, u"\xD800", false},
      {Rule::kPath, u"/", true},
      {Rule::kPath, u"/a/b?c=1&d=%20", true},
      {Rule::kPath, u"/\u30ED\u30B0", true},
      {Rule::kPath, u"/\U0001F600", true},
      {Rule::kPath, u"", false},
      {Rule::kPath, u"/a#top", false},
      {Rule::kPath, u"/a\x7F", false},
      {Rule::kPath, u"/a\tb", false},
      {Rule::kPath, u"/a\0b"s, false},
      {Rule::kPath, u"/a\xD800", false},
      {Rule::kUserAgent, u"Torvane \u30ED\u30B0/1.0 (x)", true},
      {Rule::kUserAgent, u"", true},
      {Rule::kUserAgent, u"agent\r\nX-Evil: 1", false},
      {Rule::kUserAgent, u"agent\0"s, false},
      {Rule::kUserAgent, u"agent\xD800", false},
      {Rule::kAcceptType, u"application/octet-stream", true},
      {Rule::kAcceptType, u"*/*; q=0.5", true},
      {Rule::kAcceptType, u"", false},
      {Rule::kAcceptType, u"text/plain,*/*", false},
      {Rule::kAcceptType, u"text/plain\r\nX-Evil: 1", false},
      {Rule::kAcceptType, u"text/plain\0"s, false},
      {Rule::kAcceptType, u"text/\xDC00", false},
      {Rule::kHeaders, u"", true},
      {Rule::kHeaders, u"X-A: 1", true},
      {Rule::kHeaders, u"X-A: 1\r\n\r\nX-B:\r\n", true},
      {Rule::kHeaders, u"X-A: \u00FC: \U0001F600", true},
      {Rule::kHeaders, u"X A: 1", false},
      {Rule::kHeaders, u"\u00C4: 1", false},
      {Rule::kHeaders, u"X-A\0: 1"s, false},
      {Rule::kHeaders, u"X-A: 1\0"s, false},
      {Rule::kHeaders, u"X-A: 1\r", false},
      {Rule::kHeaders, u"X-A: 1\r\nX-B: \xD800", false},
  };
  // Reduces both result kinds to one bool. For the optional results only presence counts here, so
  // an empty header block, which yields an empty list, is accepted.
  const auto accepts = [](Rule rule, std::u16string_view input) {
    switch (rule) {
      case Rule::kHost: return HttpServerName(input).has_value();
      case Rule::kMethod: return IsHttpMethod(input);
      case Rule::kPath: return IsHttpRequestPath(input);
      case Rule::kUserAgent: return IsHttpUserAgent(input);
      case Rule::kAcceptType: return IsHttpAcceptType(input);
      case Rule::kHeaders: return SplitHttpHeaderLines(input).has_value();
    }
    // Reached only for a value outside the enumerators, since every branch above returns.
    return false;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The comparison below prints just two booleans, so the index is what identifies the failing
    // row.
    SCOPED_TRACE(::testing::Message() << "case " << i);
    EXPECT_EQ(accepts(cases[i].rule, cases[i].input), cases[i].accepted);
  }

  // Letter case survives: a DNS name is copied as given, not lowercased.
  EXPECT_EQ(HttpServerName(u"Update.Example"), u"Update.Example");
  // Brackets are stripped, while the bare literal in the next check comes back unchanged.
  EXPECT_EQ(HttpServerName(u"[fe80::1:2]"), u"fe80::1:2");
  EXPECT_EQ(HttpServerName(u"::1"), u"::1");
  // The empty line vanishes, "X-B:" stays although its value is empty, and the last line needs no
  // CR LF. The returned views refer to a string literal, so they are still valid when compared.
  EXPECT_EQ(SplitHttpHeaderLines(u"X-A: 1\r\n\r\nX-B:\r\nX-C: 3"),
            (std::vector<std::u16string_view>{u"X-A: 1", u"X-B:", u"X-C: 3"}));
}

}  // namespace
}  // namespace platform
