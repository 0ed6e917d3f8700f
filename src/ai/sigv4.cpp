/*
 * Signs an HTTP request with AWS Signature Version 4 by setting a date header and an Authorization
 * header. SignV4 parses the URL, hashes the body, joins method, path, query, headers and body hash
 * into one canonical text, hashes that, and signs the result with a key derived from the secret,
 * day, region and service. The helpers build those pieces without touching the request; headers
 * change only after the last step that can fail. The server rebuilds the same text from what it
 * receives, so one differing byte makes the signature fail.
 */
#include "ai/sigv4.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/encoding.hpp"
#include "util/escape.hpp"
#include "util/strings.hpp"

namespace korvel::ai {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kScopeEnd = "aws4_request";
// These spellings go on the request or are looked up in it. The signed list in signedHeaders
// writes its own lower-case names, so a change of header has to be made in both places.
constexpr std::string_view kDateHeader = "X-Amz-Date";
constexpr std::string_view kContentTypeHeader = "Content-Type";
constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr std::size_t kSHA256Bytes = 32;
constexpr unsigned long kMaxPort = 65535;
// Enough of a bad URL to recognise it in a message.
constexpr std::size_t kMaxURLInMessageBytes = 200;
constexpr const char* kSigningFailed = "no se pudo firmar la petición";

using Digest = std::string;  // raw bytes

// Derived keys are as good as the secret: wiped once used.
struct WipedString {
  std::string bytes;
  // Wipes only what bytes holds at that moment. Code that replaces the contents has to cleanse the
  // old ones first, as signature does.
  ~WipedString() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Returns 32 raw bytes, not hex. An OpenSSL failure or an unexpected length gives nullopt, which
// SignV4 turns into an Internal error.
std::optional<Digest> sha256(std::string_view data) {
  Digest out(kSHA256Bytes, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != kSHA256Bytes)
    return std::nullopt;
  return out;
}

// Key and result are both raw bytes, so signature can feed one result in as the next key.
std::optional<Digest> hmacSHA256(std::string_view key, std::string_view data) {
  Digest out(kSHA256Bytes, '\0');
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr ||
      length != kSHA256Bytes)
    return std::nullopt;
  return out;
}

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amzTimestamp(std::chrono::system_clock::time_point now) {
  // floor rounds towards the past even before 1970, which keeps the time of day below from going
  // negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  // Zero padding fixes the width (March is written 03). SignV4 relies on that when it takes the
  // first eight characters as the day.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The path as the URL writes it, each segment escaped once more.
std::string canonicalURI(const boost::urls::url_view& u) {
  const std::string_view path = u.encoded_path();
  if (path.empty()) return "/";
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // On the last segment slash is npos and the count runs past the end, which substr cuts to what
    // is left. Slashes go back in unescaped, so /a%20b/c gives /a%2520b/c.
    out += util::EscapeURLComponent(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string canonicalQuery(const boost::urls::url_view& u) {
  if (u.encoded_query().empty()) return "";
  // Only percent-escapes are decoded: a "+" stays a "+".
  const boost::urls::encoding_opts percentOnly(false, false, false);
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : u.params(percentOnly)) params.emplace_back(p.key, p.value);
  // Sorting by name and then value makes the order in the URL irrelevant: b=2&a=1 gives a=1&b=2. A
  // parameter written without "=" still gets one, so flag becomes flag=.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += util::EscapeURLComponent(name) + "=" + util::EscapeURLComponent(value);
  }
  return out;
}

// The URL's port as a number; nullopt when out of range (the URL parser
// accepts any run of digits).
std::optional<unsigned long> portNumber(std::string_view digits) {
  unsigned long port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // All digits must be consumed. 70000 parses but exceeds kMaxPort, and a run too long for the
  // type is reported through ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || port > kMaxPort) return std::nullopt;
  return port;
}

// What the HTTP client sends as Host: the port only when it is not the
// scheme's own.
std::optional<std::string> hostHeader(const boost::urls::url_view& u) {
  std::string host(u.encoded_host());
  if (u.port().empty()) return host;
  const auto port = portNumber(u.port());
  if (!port) return std::nullopt;
  const auto scheme = u.scheme_id();
  // With https, port 443 leaves the bare host while 8443 gives host:8443. Comparing and printing
  // the parsed number drops leading zeros, so 0443 counts as 443.
  const bool isDefault =
      (scheme == boost::urls::scheme::http && *port == 80) || (scheme == boost::urls::scheme::https && *port == 443);
  if (!isDefault) host += fmt::format(":{}", *port);
  return host;
}

bool sameName(std::string_view a, std::string_view b) { return util::ToLowerASCII(a) == util::ToLowerASCII(b); }

void eraseHeader(HTTPRequest& req, std::string_view name) {
  std::erase_if(req.headers, [&](const auto& h) { return sameName(h.first, name); });
}

// Gives the first match in any letter case, or null. The pointer leads into req.headers and must
// not be used after that list changes.
const std::string* findHeader(const HTTPRequest& req, std::string_view name) {
  auto it =
      std::find_if(req.headers.begin(), req.headers.end(), [&](const auto& h) { return sameName(h.first, name); });
  return it == req.headers.end() ? nullptr : &it->second;
}

struct SignedHeaders {
  std::string lines;  // "name:value\n" each
  std::string names;  // "name;name"
};

SignedHeaders signedHeaders(const std::string& host, const std::string& timestamp, const std::string* contentType) {
  // Listed in name order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Content-Type is signed only when the request has one. Both outputs come from this one list, so
  // they cannot disagree; a header added here must keep the order and also be sent.
  if (contentType != nullptr) headers.emplace_back("content-type", util::TrimSpace(*contentType));
  headers.emplace_back("host", host);
  headers.emplace_back("x-amz-date", timestamp);
  SignedHeaders out;
  for (const auto& [name, value] : headers) {
    out.lines += name + ":" + value + "\n";
    if (!out.names.empty()) out.names += ';';
    out.names += name;
  }
  return out;
}

// The signature of stringToSign under the key derived for this day, region
// and service.
std::optional<std::string> signature(const SigV4Credentials& c, std::string_view date, std::string_view stringToSign) {
  WipedString key{"AWS4" + c.secret};
  // Each HMAC result becomes the key for the next part, so the order day, region, service,
  // terminator is part of the scheme. The old key is wiped before it is replaced.
  for (std::string_view part : {date, std::string_view(c.region), std::string_view(c.service), kScopeEnd}) {
    auto next = hmacSHA256(key.bytes, part);
    if (!next) return std::nullopt;
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    key.bytes = std::move(*next);
  }
  auto mac = hmacSHA256(key.bytes, stringToSign);
  if (!mac) return std::nullopt;
  return util::HexEncode(*mac);
}

std::string badURL(const std::string& url) {
  return "URL no válida: " + util::Quote(util::Abbreviate(url, kMaxURLInMessageBytes));
}

}  // namespace

// Everything is worked out before req changes, so a failure leaves it as it was.
Result<void> SignV4(HTTPRequest& req, const SigV4Credentials& c, std::chrono::system_clock::time_point now) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return Fail(badURL(req.url));
  const boost::urls::url_view& u = *parsed;
  auto host = hostHeader(u);
  if (!host) return Fail(badURL(req.url));

  const std::string timestamp = amzTimestamp(now);
  const std::string date = timestamp.substr(0, 8);
  auto payloadHash = sha256(req.body);
  if (!payloadHash) return Fail(kSigningFailed, ErrorKind::Internal);
  const SignedHeaders headers = signedHeaders(*host, timestamp, findHeader(req, kContentTypeHeader));
  // headers.lines already ends in a newline, so the one added after it produces the blank line the
  // format requires before the list of names.
  const std::string canonicalRequest = req.method + "\n" + canonicalURI(u) + "\n" + canonicalQuery(u) + "\n" +
                                       headers.lines + "\n" + headers.names + "\n" + util::HexEncode(*payloadHash);
  auto requestHash = sha256(canonicalRequest);
  if (!requestHash) return Fail(kSigningFailed, ErrorKind::Internal);
  const std::string scope = date + "/" + c.region + "/" + c.service + "/" + std::string(kScopeEnd);
  const std::string stringToSign =
      std::string(kAlgorithm) + "\n" + timestamp + "\n" + scope + "\n" + util::HexEncode(*requestHash);
  auto sig = signature(c, date, stringToSign);
  if (!sig) return Fail(kSigningFailed, ErrorKind::Internal);

  // Old copies go first, so signing the same request again replaces both headers rather than
  // adding a second pair.
  eraseHeader(req, kDateHeader);
  eraseHeader(req, kAuthorizationHeader);
  req.headers.emplace_back(kDateHeader, timestamp);
  req.headers.emplace_back(kAuthorizationHeader, fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                                                             kAlgorithm, c.accessKeyID, scope, headers.names, *sig));
  return {};
}

}  // namespace korvel::ai
