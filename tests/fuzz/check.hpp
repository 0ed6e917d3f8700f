#pragma once
// A broken invariant must stop the fuzzer even in builds without asserts.
#include <cstdlib>

namespace p2p::fuzzing {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace p2p::fuzzing
