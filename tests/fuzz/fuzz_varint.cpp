// Varint decoding: never reads past the input, and what it accepts is exactly
// what the encoder writes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "p2p/multiformats/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::multiformats;
  const p2p::ByteView input(data, size);
  auto decoded = DecodeVarint(input);
  if (!decoded) {
    return 0;
  }
  const p2p::Bytes encoded = EncodeVarint(decoded->value);
  const p2p::ByteView consumed = input.first(decoded->size);
  if (decoded->size > kMaxVarintBytes || VarintSize(decoded->value) != decoded->size ||
      !std::equal(encoded.begin(), encoded.end(), consumed.begin(), consumed.end())) {
    std::abort();
  }
  return 0;
}
