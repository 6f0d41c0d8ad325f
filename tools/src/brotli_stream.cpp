#include "kestro/brotli_stream.hpp"

#include <brotli/decode.h>

#include <memory>

namespace kestro {

std::optional<std::vector<std::uint8_t>> decode_brotli_stream(std::span<const std::uint8_t> stream,
                                                              std::size_t unpacked_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // The size the generator recorded makes it one pass into one buffer. Without it, most files
  // shrink, so the stored size is a fair first guess; the buffer doubles as needed.
  out.resize(unpacked_size > 0 ? unpacked_size : (stream.empty() ? 1 : stream.size()));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t produced = 0;
  while (true) {
    std::size_t avail_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = static_cast<std::size_t>(next_out - out.data());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the stream's end mean the entry is not what the generator wrote.
        if (avail_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input consumed: the stream is cut short
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace kestro
