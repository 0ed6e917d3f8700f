#pragma once
// Request signing for providers behind AWS (Bedrock): an access key pair signs
// each request's method, URL, host, date, content type and body, so the key's
// secret half never travels.
#include <chrono>
#include <string>

#include "ai/http_client.hpp"
#include "util/error.hpp"

namespace korvel::ai {

struct SigV4Credentials {
  std::string accessKeyID;
  std::string secret;
  std::string region = "us-east-1";
  std::string service = "bedrock";
};

// Sets the X-Amz-Date header (replacing one present) and the Authorization
// header of req, signed at `now`. The request must not change afterwards but
// for its timeout and size limit. Fails on a URL that does not parse; no
// message ever carries the secret.
Result<void> SignV4(HTTPRequest& req, const SigV4Credentials& c, std::chrono::system_clock::time_point now);

}  // namespace korvel::ai
