#pragma once
// The one Brotli decoder of the embedded asset store, shared by the program's look-ups and the
// generator's checks.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestro {

// Decodes one complete Brotli stream into a new buffer first sized `unpacked_size` (when it is
// known) or the stream's size; nothing when the stream is damaged, truncated or followed by
// stray bytes.
std::optional<std::vector<std::uint8_t>> decode_brotli_stream(std::span<const std::uint8_t> stream,
                                                              std::size_t unpacked_size = 0);

}  // namespace kestro
