#pragma once

// Small JSON scanning helpers for the transport: validation, skipping over values, and the
// compact, HTML-safe form of raw JSON that is echoed back (request ids, raw results). They work
// on the text itself so that raw values keep their exact spelling (an id 1.50 stays 1.50).

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::rpc {

/// Whether `text` is exactly one JSON value, white space around it allowed. Strings may hold any
/// byte from 0x20 up (invalid UTF-8 included); nesting deeper than 10000 is refused.
bool isValidJson(std::string_view text);

/// Index just past the JSON value starting at `pos` (no leading white space). `text` must
/// hold a valid value there.
std::size_t skipJsonValue(std::string_view text, std::size_t pos);

/// Index of the first byte at or after `pos` that is not JSON white space.
std::size_t skipJsonSpace(std::string_view text, std::size_t pos);

/// `text` without leading and trailing JSON white space.
std::string_view trimJsonSpace(std::string_view text);

/// The text of a valid JSON string literal (quotes included): escapes resolved, a lone or
/// broken surrogate and each invalid UTF-8 byte replaced by U+FFFD.
std::string decodeJsonString(std::string_view literal);

/// Appends the valid JSON value `raw` in compact form: white space outside strings dropped,
/// and inside strings "<" ">" "&" U+2028 U+2029 written as \u003c \u003e \u0026 \u2028 \u2029.
void appendCompactJson(std::string& out, std::string_view raw);

}  // namespace orvex::rpc
