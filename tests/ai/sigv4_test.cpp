// Request signing for Bedrock: signatures that match ones worked out apart
// from this code, and the headers in the exact form the service reads.
#include "ai/sigv4.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace korvel::ai {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyID = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// 2024-07-15 09:08:07.5 UTC: the half second must not show.
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2024} / 7 / 15} + 9h + 8min + 7s + 500ms;

std::vector<std::string> headerValues(const HTTPRequest& req, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : req.headers)
    if (n == name) out.push_back(v);
  return out;
}

std::string authorization(const HTTPRequest& req) {
  auto values = headerValues(req, "Authorization");
  return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " cabeceras)";
}

struct Vector {
  const char* what;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  SigV4Credentials creds;
  std::chrono::system_clock::time_point now;
  std::string expected;  // Authorization
};

std::vector<Vector> vectors() {
  const SigV4Credentials east{kKeyID, kSecret};
  const auto json = std::pair<std::string, std::string>("Content-Type", "application/json");
  return {
      {"a bare GET of \"/\": no query, no body, another service",
       "GET",
       "https://example.amazonaws.com/",
       {},
       "",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"},
       std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"GET with a query and an empty body, no content type",
       "GET",
       "https://bedrock.us-east-1.amazonaws.com/foundation-models?byOutputModality=TEXT",
       {},
       "",
       east,
       kNow,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240715/us-east-1/bedrock/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=4247e9b3616e66b9b70149c7089fb6bda4340ef90f6348ba4e8359358f3f0e24"},
      {"POST with a JSON (UTF-8) body; the ':' in the model name escaped",
       "POST",
       "https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-3-5-sonnet-20240620-v1:0/converse",
       {json},
       R"({"messages":[{"role":"user","content":[{"text":"Hola, ¿qué tal?"}]}]})",
       east,
       kNow,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240715/us-east-1/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=fa78c64a0143b7d315ab310bbe6b543d93a63f6e5c85051af2eeff01e5e9fe5c"},
      {"a model ARN whose '/' the URL carries as %2F (signed as %252F), lower-case header name, other region",
       "POST",
       "https://bedrock-runtime.eu-west-1.amazonaws.com/model/"
       "arn:aws:bedrock:eu-west-1:123456789012:inference-profile%2Feu.anthropic.claude-3-haiku-20240307-v1:0/"
       "converse-stream",
       {{"content-type", "application/json"}},
       R"({"messages":[]})",
       {kKeyID, kSecret, "eu-west-1", "bedrock"},
       kNow,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240715/eu-west-1/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=9142d71cafc4bba9abfd5eff6b3e4d8c011d592240b40b654a1fa4817bef6e8e"},
      {"a port of its own in the host; query sorted by name then value, %20 kept, a name without '='",
       "POST",
       "http://127.0.0.1:8123/model/m/converse?b=2&a=x%20y&a=w&c",
       {json},
       "{}",
       {kKeyID, kSecret, "us-west-2", "bedrock"},
       kNow,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240715/us-west-2/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=533b05974f2bd62aaa309db18f2af0899f5c37f3f87fd4e2e30dcf279c6571fa"},
  };
}

TEST(SigV4Test, MatchesIndependentlyComputedSignatures) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.what);
    HTTPRequest req{.method = v.method, .url = v.url, .headers = v.headers, .body = v.body};
    ASSERT_TRUE(SignV4(req, v.creds, v.now));
    EXPECT_EQ(authorization(req), v.expected);
  }
}

TEST(SigV4Test, SetsTheDateAndReplacesEarlierSigningHeaders) {
  HTTPRequest req{
      .method = "POST",
      .url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse",
      .headers = {{"x-amz-date", "19990101T000000Z"}, {"Content-Type", "application/json"}, {"authorization", "viejo"}},
      .body = "{}"};
  ASSERT_TRUE(SignV4(req, {kKeyID, kSecret}, kNow));
  ASSERT_TRUE(SignV4(req, {kKeyID, kSecret}, kNow + 1h));  // signing again leaves one of each

  EXPECT_EQ(headerValues(req, "X-Amz-Date"), std::vector<std::string>{"20240715T100807Z"});
  const std::string auth = authorization(req);
  EXPECT_TRUE(
      auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240715/us-east-1/bedrock/"
                       "aws4_request, SignedHeaders=content-type;host;x-amz-date, Signature="))
      << auth;
  const std::string sig = auth.substr(auth.find("Signature=") + 10);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  })) << sig;
  for (const auto& [name, value] : req.headers) {
    EXPECT_NE(name, "x-amz-date");
    EXPECT_NE(name, "authorization");
    EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
  }
  // Nothing the service does not see: no token, no payload hash header.
  EXPECT_EQ(req.headers.size(), 3u);
}

// Forms that must sign exactly like their plain counterpart, because the
// client sends the same bytes (or the service reads them the same).
TEST(SigV4Test, EquivalentFormsSignAlike) {
  struct Pair {
    const char* what;
    std::string url, contentType;
    std::string plainURL, plainContentType;
  };
  const std::vector<Pair> pairs = {
      {"https default port", "https://h.example:443/p", "a/b", "https://h.example/p", "a/b"},
      {"http default port", "http://h.example:80/p", "a/b", "http://h.example/p", "a/b"},
      {"port with leading zeros", "http://h.example:0080/p", "a/b", "http://h.example/p", "a/b"},
      {"empty port", "https://h.example:/p", "a/b", "https://h.example/p", "a/b"},
      {"empty path", "https://h.example", "a/b", "https://h.example/", "a/b"},
      {"content type trimmed", "https://h.example/p", " \ta/b  ", "https://h.example/p", "a/b"},
      {"query order", "https://h.example/p?z=1&a=2&a=1", "a/b", "https://h.example/p?a=1&a=2&z=1", "a/b"},
      {"a '+' in the query is a plus, not a space", "https://h.example/p?a=b+c", "a/b", "https://h.example/p?a=b%2Bc",
       "a/b"},
      {"query escapes decoded first", "https://h.example/p?%61=%7E", "a/b", "https://h.example/p?a=~", "a/b"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.what);
    HTTPRequest a{.method = "POST", .url = p.url, .headers = {{"Content-Type", p.contentType}}, .body = "x"};
    HTTPRequest b{.method = "POST", .url = p.plainURL, .headers = {{"Content-Type", p.plainContentType}}, .body = "x"};
    ASSERT_TRUE(SignV4(a, {kKeyID, kSecret}, kNow));
    ASSERT_TRUE(SignV4(b, {kKeyID, kSecret}, kNow));
    EXPECT_EQ(authorization(a), authorization(b));
  }
}

// And forms that must not: each differs from the base in one thing the
// service checks.
TEST(SigV4Test, EachSignedPartChangesTheSignature) {
  const HTTPRequest base{.method = "POST",
                         .url = "http://h.example:8080/model/a%2Fb/converse?q=1",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = "{}"};
  auto signWith = [](HTTPRequest req, const SigV4Credentials& c) {
    EXPECT_TRUE(SignV4(req, c, kNow));
    return authorization(req);
  };
  const std::string reference = signWith(base, {kKeyID, kSecret});
  auto changed = [&](auto edit) {
    HTTPRequest r = base;
    edit(r);
    return signWith(r, {kKeyID, kSecret});
  };
  EXPECT_NE(changed([](HTTPRequest& r) { r.method = "PUT"; }), reference);
  EXPECT_NE(changed([](HTTPRequest& r) { r.body = "{ }"; }), reference);
  EXPECT_NE(changed([](HTTPRequest& r) { r.url = "http://h.example:8081/model/a%2Fb/converse?q=1"; }), reference);
  EXPECT_NE(changed([](HTTPRequest& r) { r.url = "http://h.example:8080/model/a/b/converse?q=1"; }), reference);
  EXPECT_NE(changed([](HTTPRequest& r) { r.url = "http://h.example:8080/model/a%2Fb/converse?q=2"; }), reference);
  EXPECT_NE(changed([](HTTPRequest& r) { r.headers[0].second = "text/plain"; }), reference);
  EXPECT_NE(signWith(base, {kKeyID, "otro-secreto"}), reference);
  EXPECT_NE(signWith(base, {kKeyID, kSecret, "eu-west-1"}), reference);
}

TEST(SigV4Test, AnUnparsableURLFailsWithoutTouchingTheRequest) {
  for (const std::string url : {"no es una url", "https://h.example/a b", "http://h.example:99999/p", ""}) {
    SCOPED_TRACE(url);
    HTTPRequest req{.method = "GET", .url = url, .headers = {{"X-Amz-Date", "19990101T000000Z"}}, .body = ""};
    auto r = SignV4(req, {kKeyID, kSecret}, kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("URL no válida")) << r.error().message;
    EXPECT_EQ(r.error().message.find(kSecret), std::string::npos);
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0].second, "19990101T000000Z");
  }
}

}  // namespace
}  // namespace korvel::ai
