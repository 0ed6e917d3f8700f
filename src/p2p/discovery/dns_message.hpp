#pragma once
// DNS messages as multicast DNS uses them: header, questions and resource
// records (A, AAAA, PTR, TXT, SRV decoded; other types kept as raw bytes).
// The decoder takes input from anyone on the link, so every length is
// checked, name compression pointers may only point backwards (no loops) and
// follow a bounded number of hops, and the counts a header claims are checked
// against the bytes present before anything is allocated.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/error.hpp"

namespace p2p::discovery::dns {

// Largest message accepted or produced; multicast DNS allows up to this much.
inline constexpr std::size_t kMaxMessageBytes = 9000;
// Questions plus records of all sections in one message.
inline constexpr std::size_t kMaxEntries = 256;
// TXT strings over all TXT records of one message.
inline constexpr std::size_t kMaxTxtStrings = 512;
// Compression pointers followed while reading one name.
inline constexpr int kMaxPointerHops = 32;

// A domain name kept in its uncompressed wire form: each label as a length
// byte and its bytes, without the final zero. A label may hold any bytes
// (dots included) up to 63 of them; the whole name, with the final zero,
// fits 255 bytes. Names compare without regard to ASCII case.
class Name {
 public:
  static constexpr std::size_t kMaxLabelBytes = 63;
  static constexpr std::size_t kMaxWireBytes = 255;

  Name() = default;  // the root
  static Result<Name> FromLabels(const std::vector<std::string>& labels);
  // Splits at dots; for names written in code ("_services._dns-sd._udp.local").
  static Result<Name> Parse(std::string_view dotted);
  // From the uncompressed wire form (see Wire()); checks every label length.
  static Result<Name> FromWire(std::string wire);

  // This name with label in front of it.
  Result<Name> Prepend(std::string_view label) const;
  std::vector<std::string> Labels() const;
  std::string ToString() const;  // dotted, for logs
  // Uncompressed wire form without the final zero byte.
  const std::string& Wire() const { return wire_; }
  bool IsRoot() const { return wire_.empty(); }
  // The name without its first label; the root stays the root.
  Name Parent() const;

  friend bool operator==(const Name& a, const Name& b);

 private:
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_;
};

enum class Type : std::uint16_t {
  A = 1,
  Ptr = 12,
  Txt = 16,
  Aaaa = 28,
  Srv = 33,
  Any = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// Header flags.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;  // without the top bit
  bool unicastResponse = false;     // the top bit of the class: "answer me directly"
  friend bool operator==(const Question&, const Question&) = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};

using TxtStrings = std::vector<std::string>;
// Raw bytes for types we do not interpret; a Name for PTR.
using RecordData = std::variant<Bytes, Name, TxtStrings, boost::asio::ip::address_v4,
                                boost::asio::ip::address_v6, SrvData>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;  // without the top bit
  bool cacheFlush = false;          // the top bit of the class: "this is the whole set"
  std::uint32_t ttl = 0;            // seconds; 0 says the record is withdrawn
  RecordData data;
  friend bool operator==(const Record&, const Record&) = default;
};

Record MakePtr(Name name, Name target, std::uint32_t ttl);
Record MakeTxt(Name name, TxtStrings strings, std::uint32_t ttl);
Record MakeA(Name name, boost::asio::ip::address_v4 address, std::uint32_t ttl);
Record MakeAaaa(Name name, boost::asio::ip::address_v6 address, std::uint32_t ttl);
Record MakeSrv(Name name, SrvData srv, std::uint32_t ttl);

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Refuses anything malformed or beyond the limits above; bytes after the
// last record are ignored.
Result<Message> Decode(ByteView bytes);
// Compresses repeated names. Fails when a TXT string exceeds 255 bytes or the
// result exceeds kMaxMessageBytes.
Result<Bytes> Encode(const Message& message);

}  // namespace p2p::discovery::dns
