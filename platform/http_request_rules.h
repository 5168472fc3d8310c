// What an HTTP request takes from its caller, checked by every platform's HTTP client before any
// of it reaches the system's HTTP code: the server name, the method, the object path, the accept
// types and the header lines. One set of rules, so that every client refuses the same input.
// Text is UTF-16, as the client interface takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The server name a client connects to: a DNS name or an IPv4 literal (ASCII letters, digits, '.',
// '-' and '_') as given; an IPv6 literal (hex digits, ':' and '.', at least one ':') without
// brackets, whether or not it came in them. nullopt for anything else: empty, a port, a path, user
// information, spaces, non-ASCII text.
[[nodiscard]] std::optional<std::u16string> HttpServerName(std::u16string_view host);

// True for a request method: one or more token characters (ASCII letters, digits and
// !#$%&'*+-.^_`|~).
[[nodiscard]] bool IsHttpMethod(std::u16string_view method);

// True for an object path that can go on the request line as given: valid UTF-16 starting with
// '/', with no control character, space, DEL or '#' (text from U+0080 up passes).
[[nodiscard]] bool IsHttpRequestPath(std::u16string_view path);

// True for a user agent: valid UTF-16 (empty allowed), no CR, LF or NUL.
[[nodiscard]] bool IsHttpUserAgent(std::u16string_view agent);

// True for one entry of an "Accept" header: valid UTF-16, not empty, no CR, LF, NUL or ','.
[[nodiscard]] bool IsHttpAcceptType(std::u16string_view type);

// The lines of a header block, in order: "Name: value" lines, each ending in CR LF (the last CR
// LF may be left out); empty lines are skipped. nullopt when any line lacks a token name before
// its first colon, holds a CR, LF or NUL, or is not valid UTF-16, so a caller adds all or none.
[[nodiscard]] std::optional<std::vector<std::u16string_view>> SplitHttpHeaderLines(
    std::u16string_view headers);

}  // namespace platform
