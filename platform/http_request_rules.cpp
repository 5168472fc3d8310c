/*
 * Decides with stateless checks whether a caller's text may go into an HTTP request. Small
 * predicates judge single UTF-16 units, and the public functions apply them across the text. Where
 * non-ASCII text is allowed, a trial conversion to UTF-8 also refuses unpaired surrogates, which a
 * unit-by-unit check cannot see. A header block is cut into lines first, and one bad line rejects
 * it whole.
 */
#include "platform/http_request_rules.h"

#include <algorithm>

#include "platform/text.h"

namespace platform {
namespace {

bool IsAsciiLetterOrDigit(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

bool IsTokenChar(char16_t c) {
  return IsAsciiLetterOrDigit(c) ||
         std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

bool IsHostChar(char16_t c) {
  return IsAsciiLetterOrDigit(c) || c == u'.' || c == u'-' || c == u'_';
}

bool IsIpv6LiteralChar(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
         c == u':' || c == u'.';
}

bool IsValidUtf16(std::u16string_view text) { return Utf16ToUtf8(text).has_value(); }

bool IsHeaderLine(std::u16string_view line) {
  // Only the first colon separates name from value, so later ones belong to the value: in "X-A:
  // b:c" the name is the three units before index 3.
  const std::size_t colon = line.find(u':');
  return colon != std::u16string_view::npos && colon > 0 &&
         std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     IsTokenChar) &&
         line.find_first_of(std::u16string_view(u"\r\n\0", 3)) == std::u16string_view::npos &&
         IsValidUtf16(line);
}

}  // namespace

std::optional<std::u16string> HttpServerName(std::u16string_view host) {
  if (host.empty()) return std::nullopt;
  if (std::all_of(host.begin(), host.end(), IsHostChar)) return std::u16string(host);
  std::u16string_view inner = host;
  // "[]" has size 2 and keeps its brackets, so it fails the literal check below.
  if (inner.size() > 2 && inner.front() == u'[' && inner.back() == u']') {
    inner = inner.substr(1, inner.size() - 2);
  }
  // The colon is required because digits, dots and hex letters alone do not make an IPv6 literal.
  if (inner.find(u':') == std::u16string_view::npos ||
      !std::all_of(inner.begin(), inner.end(), IsIpv6LiteralChar)) {
    return std::nullopt;
  }
  return std::u16string(inner);
}

bool IsHttpMethod(std::u16string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), IsTokenChar);
}

bool IsHttpRequestPath(std::u16string_view path) {
  return !path.empty() && path.front() == u'/' &&
         std::all_of(path.begin(), path.end(),
                     [](char16_t c) { return c > 0x20 && c != 0x7F && c != u'#'; }) &&
         IsValidUtf16(path);
}

bool IsHttpUserAgent(std::u16string_view agent) {
  // The explicit length 3 keeps the NUL in the set; built from the pointer alone, the view would
  // end before it.
  return agent.find_first_of(std::u16string_view(u"\r\n\0", 3)) == std::u16string_view::npos &&
         IsValidUtf16(agent);
}

bool IsHttpAcceptType(std::u16string_view type) {
  return !type.empty() &&
         type.find_first_of(std::u16string_view(u"\r\n\0,", 4)) == std::u16string_view::npos &&
         IsValidUtf16(type);
}

std::optional<std::vector<std::u16string_view>> SplitHttpHeaderLines(std::u16string_view headers) {
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find(u"\r\n", start);
    if (end == std::u16string_view::npos) end = headers.size();
    const std::u16string_view line = headers.substr(start, end - start);
    // After a last line without CR LF this lands two past the end, which the loop condition
    // handles.
    start = end + 2;
    if (line.empty()) continue;
    if (!IsHeaderLine(line)) return std::nullopt;
    // The views point into the caller's text, which must outlive them.
    lines.push_back(line);
  }
  return lines;
}

}  // namespace platform
