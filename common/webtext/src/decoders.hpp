#pragma once
// The decoders behind kestro::text::decode, one a function: each turns the bytes of its
// encoding into UTF-8 with every bad sequence as U+FFFD, reading no byte-order mark.
#include <string>
#include <string_view>

#include "single_byte_tables.hpp"

namespace kestro::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

std::string decode_utf8(std::string_view bytes);
std::string decode_utf16(std::string_view bytes, bool big_endian);

// The table of a single-byte encoding by its name; null for an encoding that has none.
const SingleByteTable* single_byte_table(std::string_view encoding);
std::string decode_single_byte(std::string_view bytes, const SingleByteTable& table);
std::string decode_x_user_defined(std::string_view bytes);

std::string decode_gb18030(std::string_view bytes);  // gbk as well
std::string decode_big5(std::string_view bytes);
std::string decode_euc_jp(std::string_view bytes);
std::string decode_iso_2022_jp(std::string_view bytes);
std::string decode_shift_jis(std::string_view bytes);
std::string decode_euc_kr(std::string_view bytes);

}  // namespace kestro::text
