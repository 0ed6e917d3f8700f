// The checks of a TLS peer's certificate fed hostile bytes: the decoder of
// the libp2p extension (whatever it takes must be within bounds and encode
// back to the very same bytes) and whole certificates. Each is fed the input
// as it is, or a known good value with the input XORed over it, so the search
// starts near valid encodings. The good values must pass; a certificate that
// passes must name the peer of the key it carries, and never as a chain of two.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "fuzz_input.hpp"
#include "p2p/crypto/tls_identity.hpp"

namespace {

using p2p::Bytes;
using p2p::ByteView;
using namespace p2p::fuzzing;
namespace tls = p2p::crypto::tls;

// A certificate for an Ed25519 host key, valid from 1975 to 4096, and the
// content of its libp2p extension.
constexpr std::string_view kGoodCertificate =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
    "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
    "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
    "7c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d"
    "7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92"
    "a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d284"
    "27dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
constexpr std::string_view kGoodSignedKey =
    "3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e70"
    "6b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909";
constexpr std::string_view kGoodPeer = "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";

Bytes fromHex(std::string_view hex) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// A fixed moment inside the good certificate's validity, so runs repeat.
tls::Clock::time_point now() { return tls::Clock::from_time_t(1893456000); }  // 2030-01-01

void fuzzSignedKey(ByteView input) {
  static const Bytes good = fromHex(kGoodSignedKey);
  auto decoded = tls::DecodeSignedKey(input);
  if (Same(input, good)) Check(decoded.has_value());
  if (!decoded) return;
  Check(input.size() <= tls::kMaxSignedKeyBytes);
  Check(!decoded->publicKey.empty() && !decoded->signature.empty());
  Check(Same(tls::EncodeSignedKey(*decoded), input));
}

void fuzzCertificate(ByteView der) {
  static const Bytes good = fromHex(kGoodCertificate);
  auto verified = tls::VerifyCertificate(der, now());
  if (Same(der, good)) Check(verified.has_value() && verified->peer.ToBase58() == kGoodPeer);
  if (!verified) return;
  Check(der.size() <= tls::kMaxCertificateBytes);
  Check(verified->peer.Matches(verified->key));
  const std::vector<ByteView> twice = {der, der};
  Check(!tls::VerifyChain(twice, now()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Bytes goodCertificate = fromHex(kGoodCertificate);
  static const Bytes goodSignedKey = fromHex(kGoodSignedKey);
  const ByteView input(data + 1, size - 1);
  const bool certificate = data[0] % 2 == 1;
  const bool nearGood = (data[0] / 2) % 2 == 1;
  if (certificate) {
    fuzzCertificate(NearGood(input, goodCertificate, nearGood));
  } else {
    fuzzSignedKey(NearGood(input, goodSignedKey, nearGood));
  }
  return 0;
}
