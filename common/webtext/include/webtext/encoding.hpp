#pragma once
// Turning a reply body into text the way web content is decoded: a byte-order mark, else the
// "charset" of the Content-Type header read as a WHATWG encoding label, else UTF-8; every bad
// byte sequence becomes U+FFFD.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::text {

// The name of the encoding that `label` stands for ("utf-8", "windows-1252", "replacement",
// ...), after trimming ASCII white space and ignoring ASCII case; nothing for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Every label the table knows, in lower case.
std::vector<std::string_view> known_labels();

// The "charset" parameter of a Content-Type value read as a MIME type; nothing when the value
// holds a byte other than tab and space..tilde, does not read as a MIME type, or has no charset.
std::optional<std::string> charset_parameter(std::string_view content_type);

// `bytes` decoded from the named encoding (a name encoding_for_label gives) into UTF-8, each bad
// sequence as U+FFFD. No byte-order mark is looked at.
std::string decode(std::string_view bytes, std::string_view encoding);

// A reply body as text: the byte-order mark decides and is removed, else the charset of
// `content_type`, else UTF-8.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The text decode_body gives when that is the body's own bytes, with no decoding to do: the body
// is read as UTF-8 and is well-formed UTF-8. Then the bytes after a UTF-8 byte-order mark, or all
// of them; otherwise nothing, and decode_body has work to do.
std::optional<std::string_view> body_as_is(std::string_view bytes,
                                           std::optional<std::string_view> content_type);

// Whether `bytes` is well-formed UTF-8: no stray or missing continuation byte, no overlong form,
// no surrogate, nothing beyond U+10FFFF.
bool is_utf8(std::string_view bytes);

}  // namespace kestro::text
