#pragma once
// Fuzz input aimed near a known good value, so the search starts from valid
// encodings as well as from nothing.
#include <algorithm>

#include "p2p/error.hpp"

namespace p2p::fuzzing {

// The input as it is, or good with the input XORed over it (input bytes past
// its end are appended).
inline Bytes NearGood(ByteView input, const Bytes& good, bool nearGood) {
  if (!nearGood) return Bytes(input.begin(), input.end());
  Bytes out = good;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i < out.size()) {
      out[i] ^= input[i];
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

inline bool Same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace p2p::fuzzing
