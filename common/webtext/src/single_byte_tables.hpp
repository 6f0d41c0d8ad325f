#pragma once
// The single-byte encodings' tables, generated data (single_byte_tables.cpp).
#include <cstddef>

namespace kestro::text {

struct SingleByteTable {
  const char* name;    // the encoding's name
  char16_t high[128];  // the bytes 0x80..0xFF; 0xFFFD where the byte has no character
};

extern const SingleByteTable kSingleByteTables[];
extern const std::size_t kSingleByteTableCount;

}  // namespace kestro::text
