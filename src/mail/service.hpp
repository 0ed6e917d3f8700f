#pragma once
// Korvmail: signed mail between mailboxes under the node's own domains.
// The store (store.hpp) keeps it; this service sends it (with retries and
// read receipts), receives it on "/korvel/mail/1.0.0" (checking who sent it
// before reading a byte of its attachments), and screens what arrives.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mail/clamav.hpp"
#include "mail/envelope.hpp"
#include "mail/store.hpp"
#include "service/context.hpp"

namespace korvel::names {
class Service;
struct Record;
}  // namespace korvel::names
namespace korvel::ai {
class Manager;
}

namespace korvel::mail {

inline constexpr auto kResolveLimit = std::chrono::seconds(20);
inline constexpr auto kSenderResolveLimit = std::chrono::seconds(8);
inline constexpr auto kIncomingLimit = std::chrono::minutes(15);
inline constexpr auto kFlushEvery = std::chrono::seconds(15);
inline constexpr auto kFirstFlush = std::chrono::seconds(5);
inline constexpr auto kKickGap = std::chrono::seconds(20);
inline constexpr auto kAIReviewLimit = std::chrono::seconds(25);
inline constexpr std::int64_t kMaxReceiptAttempts = 200;
inline constexpr std::size_t kCopyBuffer = 262144;

// A file the owner attaches: the name the browser gave and where it lies.
struct Upload {
  std::string Name;
  std::filesystem::path Path;
};

struct Options {
  ClamAV::Options clam;
  // The first flush after Start and the period of the delivery loop.
  std::chrono::milliseconds firstFlush = kFirstFlush;
  std::chrono::milliseconds flushEvery = kFlushEvery;
  // Back-off base (15 s) and cap (1800 s); tests shorten them.
  std::chrono::seconds backoffBase{15};
  std::chrono::seconds backoffCap{1800};
};

class Service {
 public:
  Service(service::Context& ctx, names::Service& names, ai::Manager* ai, const std::filesystem::path& dataDir,
          Options opts = {});
  ~Service();

  Store& store() { return store_; }
  const ClamAV& clam() const { return clam_; }

  // Serves the mail protocol and starts the delivery loop.
  Result<void> Start();
  // A peer connected: pending mail is due again (at most once every 20 s).
  void Kick();

  // Checks, stores and tries to deliver a message; the message as it stands
  // after that first attempt.
  boost::asio::awaitable<Result<MailMessage>> SendMail(std::string from, std::string to, std::string subject,
                                                       std::string body, std::string format,
                                                       std::vector<Upload> uploads);
  // An AI draft: subject and body.
  boost::asio::awaitable<Result<std::pair<std::string, std::string>>> DraftMailIA(std::string prompt,
                                                                                  std::string format,
                                                                                  std::string model);
  // Retries every message and receipt that is due.
  boost::asio::awaitable<void> FlushOutbox();
  bool HasAI() const;

 private:
  struct Verified {
    std::string owner;
  };
  boost::asio::awaitable<void> attemptDelivery(std::string id);
  boost::asio::awaitable<Result<Ack>> deliverMail(Envelope env, std::string domain);
  Ack deliverLocal(const Envelope& env);
  boost::asio::awaitable<void> deliveryLoop();
  boost::asio::awaitable<void> handleMail(service::Inbound& in);
  boost::asio::awaitable<Ack> receiveMessage(service::Inbound& in, const Envelope& env,
                                             std::vector<std::filesystem::path>& tmpFiles);
  boost::asio::awaitable<Ack> acceptReceipt(const Envelope& env, const p2p::PeerId& from);
  boost::asio::awaitable<Result<names::Record>> verifySender(std::string domain, p2p::PeerId from);
  boost::asio::awaitable<std::pair<std::string, std::string>> aiReviewMail(std::string sender, std::string subject,
                                                                           std::string body,
                                                                           std::vector<std::string> names);
  std::optional<boost::json::object> makeReceipt(const MailMessage& m);
  void backoff(std::int64_t& attempts, std::int64_t& nextTry) const;
  void wake();

  service::Context& ctx_;
  names::Service& names_;
  ai::Manager* ai_;
  const Options opts_;
  ClamAV clam_;
  Store store_;

  using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::unique_ptr<WakeChannel> wake_;
  std::atomic<bool> flushing_{false};
  std::mutex kickMu_;
  std::chrono::steady_clock::time_point lastKick_{};
  bool kicked_ = false;
  std::mutex inFlightMu_;
  std::set<std::string> inFlight_;  // messages being delivered right now
};

}  // namespace korvel::mail
