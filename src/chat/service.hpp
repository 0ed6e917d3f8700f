#pragma once
// Chat: direct messages with an outbox, groups sealed under their key, and
// the public square. One state (`chat.json`) holds every conversation, the
// unread counts, the groups and the outbox.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/group.hpp"
#include "chat/message.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "service/context.hpp"

namespace p2p::gossipsub {
class Subscription;
}

namespace korvel::chat {

inline constexpr const char* kChatFile = "chat.json";
inline constexpr const char* kProtocol = service::protocol::kChat;
inline constexpr const char* kMessageEvent = "mensaje";
inline constexpr const char* kDeliveredEvent = "entregado";

inline constexpr std::size_t kMaxMessagesPerConv = 1000;
inline constexpr std::size_t kRequestLimit = 1048576;
inline constexpr std::size_t kAckLimit = 4096;
inline constexpr auto kDeliveryLimit = std::chrono::seconds(15);
inline constexpr auto kOutboxPeriod = std::chrono::seconds(30);
// What one peer, or all of them, may make us keep: the text of a
// conversation beyond this drops its oldest messages as the count limit
// does, and beyond this many conversations with other nodes the one that
// spoke last longest ago goes (never one with messages still to deliver).
inline constexpr std::size_t kMaxConvTextBytes = 4 << 20;
inline constexpr std::size_t kMaxDirectConvs = 1000;
// Own messages waiting for delivery, to every peer together.
inline constexpr std::size_t kMaxOutbox = 10000;
// Messages are saved together once this has passed since the first unsaved
// one: rewriting the whole state for each is a full write of chat.json
// (30 MiB at 100k messages) per message. Groups and own messages still to
// deliver are saved at once.
inline constexpr auto kSaveDelay = std::chrono::milliseconds(200);

struct Conversation {
  std::string Key;
  std::string Title;
  bool Group = false;
  std::optional<ChatMessage> Last;
  std::int64_t Unread = 0;
};
boost::json::object ToJSON(const Conversation& c);

struct GroupView {
  std::string ID;
  std::string Name;
  bool Public = false;
  std::string Invite;
  std::size_t Peers = 0;
};
boost::json::object ToJSON(const GroupView& g);

// What chat.json holds.
struct ChatState {
  std::map<std::string, std::vector<ChatMessage>> convs;
  std::map<std::string, std::int64_t> unread;
  std::map<std::string, Group> groups;
  std::vector<ChatMessage> outbox;
};
boost::json::value ToJSON(const ChatState& state);

// Writes snapshots of the state in the order they were taken: an older one
// that comes late is skipped. Shared with the writes in flight on the
// blocking pool, which may outlive the service.
struct StateWriter {
  std::filesystem::path path;
  std::mutex mu;
  std::uint64_t written = 0;
  void Write(const boost::json::value& state, std::uint64_t generation);
};

class Service {
 public:
  // Loads chat.json (a corrupt one is set aside) and adds the public square.
  static std::unique_ptr<Service> Open(service::Context& ctx, const std::filesystem::path& dataDir);
  ~Service();

  // Serves the chat protocol, joins every group's topic and starts the
  // outbox loop. A join error is returned.
  Result<void> Start();

  // --- Direct messages ---
  // Never fails for an unreachable peer: the message then waits in the
  // outbox as "pendiente".
  boost::asio::awaitable<Result<ChatMessage>> SendDirect(std::string to, std::string text,
                                                         std::optional<FileRef> file);
  // Delivers what waits for peer, in order, until one fails.
  boost::asio::awaitable<void> FlushOutbox(p2p::PeerId peer);
  // The receiving side: the stored message's id (also for a duplicate), or
  // why the frame is refused.
  Result<std::string> Receive(const p2p::PeerId& from, const boost::json::value& frame);

  std::vector<Conversation> Conversations() const;
  // Marks the conversation read.
  std::vector<ChatMessage> Messages(const std::string& key);

  // --- Groups ---
  Result<std::pair<Group, std::string>> CreateGroup(std::string_view name);
  Result<Group> JoinGroup(std::string_view invite);
  Result<void> LeaveGroup(const std::string& id);
  boost::asio::awaitable<Result<ChatMessage>> SendGroup(std::string groupID, std::string text,
                                                        std::optional<FileRef> file);
  // Sorted by name.
  std::vector<GroupView> Groups() const;
  std::size_t GroupCount() const;

 private:
  Service(service::Context& ctx, std::filesystem::path path);
  void load();
  // Writes the state now.
  void saveLocked();
  // Writes the state within kSaveDelay, together with whatever else changes
  // meanwhile.
  void saveSoonLocked();
  boost::asio::awaitable<void> saveLater();
  // Stores under key unless the conversation has the id already; true when
  // stored. An urgent message is on disk when this returns.
  bool store(const std::string& key, const ChatMessage& m, bool unread, bool urgent = false);
  void trimLocked(const std::string& key);
  void evictConversationLocked();
  boost::asio::awaitable<Result<void>> deliver(const ChatMessage& m);
  // A message of ours with this text and file, checked, addressed to nobody yet.
  Result<ChatMessage> ownMessage(std::string text, std::optional<FileRef> file) const;
  Result<std::pair<Group, std::string>> addGroup(Group g);
  Result<void> joinTopic(const Group& g);
  boost::asio::awaitable<void> receiveLoop(Group g, std::shared_ptr<p2p::gossipsub::Subscription> sub);
  boost::asio::awaitable<void> outboxLoop();

  service::Context& ctx_;
  const std::filesystem::path path_;
  const std::string self_;  // our peer ID in base58

  // Lock order: mu_, then the node's topics.
  mutable std::mutex mu_;
  ChatState state_;
  std::shared_ptr<StateWriter> writer_;
  std::uint64_t generation_ = 0;  // of the last snapshot taken
  bool dirty_ = false;            // changes not in a snapshot yet
  bool saveScheduled_ = false;
  // The subscription of each joined group, cancelled when it is left.
  std::map<std::string, std::shared_ptr<p2p::gossipsub::Subscription>> subs_;
};

}  // namespace korvel::chat
