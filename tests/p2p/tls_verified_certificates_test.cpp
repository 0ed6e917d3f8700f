// A certificate found good is remembered by its bytes, since a peer sends the
// same one on every connection. The clock still decides on every check, and
// any other bytes are checked in full.
#include <gtest/gtest.h>

#include <chrono>

#include "p2p/crypto/tls_identity.hpp"
#include "support/io_tasks.hpp"

namespace p2p::crypto::tls {
namespace {

using p2p::testing::SeededKey;

TEST(TlsVerifiedCertificates, TheClockAndEveryByteStillCount) {
  const auto now = Clock::now();
  const auto hour = std::chrono::hours(1);
  const Validity validity{now - hour, now + hour};
  auto certificate = Certificate::Create(SignerFor(SeededKey(41)), validity);
  ASSERT_TRUE(certificate) << certificate.error().message;
  const Bytes der((*certificate)->Der().begin(), (*certificate)->Der().end());

  // Twice within its validity: the second answer comes from the first check.
  for (int round = 0; round < 2; ++round) {
    auto verified = VerifyCertificate(der, now);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->peer, PeerId::FromPublicKey(SeededKey(41).Public()));
  }
  auto late = VerifyCertificate(der, now + 2 * hour);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message.find("expired"), std::string::npos) << late.error().message;
  auto early = VerifyCertificate(der, now - 2 * hour);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message.find("not valid yet"), std::string::npos) << early.error().message;

  // The same certificate with its last byte (in the self-signature) changed.
  Bytes tampered = der;
  tampered.back() ^= 0x01;
  EXPECT_FALSE(VerifyCertificate(tampered, now));
}

}  // namespace
}  // namespace p2p::crypto::tls
