/*
 * Keeps direct and group conversations in one in-memory state guarded by mu_ and persists it as
 * numbered JSON snapshots. Direct frames enter through Receive and group messages through
 * receiveLoop; both are bounded, tied to the peer that sent them and passed to store, which
 * rejects duplicates, trims, saves and emits an event. Outgoing direct messages go through deliver
 * and fall back to the outbox, which outboxLoop retries; outgoing group messages are sealed and
 * published on the group's topic. Open comes before Start: one loads the state, the other serves
 * the protocol and launches the loops that work on it.
 */
#include "chat/service.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <algorithm>

#include "p2p/protocols/gossipsub/router.hpp"
#include "service/blocking.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

namespace korvel::chat {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr const char* kUnknownGroup = "grupo desconocido";
constexpr const char* kBadGroupName = "nombre de grupo inválido";
// A direct conversation's title: at most this many bytes of the peer ID.
constexpr std::size_t kTitleBytes = 16;
// Streams one peer may have open on the chat protocol, and requests handled
// at once in all.
constexpr std::size_t kServedPerPeer = 8;
constexpr std::size_t kServedAtOnce = 64;
// A group message's JSON: nesting deeper than a message has is refused.
constexpr std::size_t kMaxGroupJsonDepth = 8;

// Direct and group conversations share one map: a group's key is this prefix plus its ID, a direct
// one's is the peer ID in base58.
bool isGroupKey(std::string_view key) { return key.starts_with(kGroupConvPrefix); }

// Counts message text alone; files, aliases and IDs do not weigh against kMaxConvTextBytes.
std::size_t textBytes(const std::vector<ChatMessage>& conv) {
  std::size_t n = 0;
  for (const auto& m : conv) n += m.Text.size();
  return n;
}

// Puts our own file through the same BoundRemote check that received messages get, inside a
// throwaway message with a filler ID. What comes back is the file as that check left it, and a
// refusal is reported as an invalid file. Having no file is valid and returns at once.
Result<std::optional<FileRef>> checkOutgoingFile(std::optional<FileRef> file) {
  if (!file) return file;
  ChatMessage probe;
  probe.ID = std::string(24, '0');
  probe.File = std::move(file);
  auto bounded = BoundRemote(std::move(probe));
  if (!bounded) return Fail("archivo no válido");
  return std::move(bounded->File);
}

json::object messageEvent(const std::string& conv, const ChatMessage& m) {
  json::object o;
  o["conv"] = conv;
  o["message"] = ToJSON(m);
  return o;
}

}  // namespace

json::object ToJSON(const Conversation& c) {
  json::object o;
  o["key"] = c.Key;
  o["title"] = c.Title;
  o["group"] = c.Group;
  // The key is absent, not null, for a conversation without messages.
  if (c.Last) o["last"] = ToJSON(*c.Last);
  o["unread"] = c.Unread;
  return o;
}

json::object ToJSON(const GroupView& g) {
  json::object o;
  o["id"] = g.ID;
  o["name"] = g.Name;
  o["public"] = g.Public;
  o["invite"] = g.Invite;
  o["peers"] = g.Peers;
  return o;
}

// ---- life cycle ------------------------------------------------------------

void StateWriter::Write(const json::value& state, std::uint64_t generation) {
  std::lock_guard lock(mu);
  // Callers number snapshots from 1, so the initial 0 lets the first through. If snapshot 7 is
  // written before 6 gets the lock, 6 stops here and cannot put older state back on disk; a second
  // attempt at 7 stops too.
  if (generation <= written) return;
  // Logged there; memory stays authoritative.
  (void)util::SaveStateFile(path, state, util::JsonLayout::Compact);
  // Advances whether or not the save succeeded: a failed snapshot is not retried, and the next one
  // carries the whole state anyway.
  written = generation;
}

Service::Service(service::Context& ctx, std::filesystem::path path)
    : ctx_(ctx), path_(std::move(path)), self_(ctx.ID().ToBase58()) {
  writer_ = std::make_shared<StateWriter>();
  writer_->path = path_;
}

// Catches changes that no snapshot has taken. It uses the same writer and the next generation
// number, so an older write still in flight cannot overwrite this one afterwards.
Service::~Service() {
  std::lock_guard lock(mu_);
  if (dirty_) saveLocked();
}

std::unique_ptr<Service> Service::Open(service::Context& ctx, const std::filesystem::path& dataDir) {
  std::unique_ptr<Service> s(new Service(ctx, dataDir / kChatFile));
  s->load();
  return s;
}

// Reads leniently: a section that is absent or of the wrong type is skipped, and an entry that
// does not parse is dropped alone. No size limit is applied here; a conversation over the limits
// is trimmed when the next message is stored in it.
void Service::load() {
  std::lock_guard lock(mu_);
  if (auto file = util::LoadStateFile(path_); file && file->is_object()) {
    const auto& o = file->as_object();
    if (const auto* convs = o.if_contains("convs"); convs && convs->is_object()) {
      for (const auto& [key, list] : convs->as_object()) {
        if (!list.is_array()) continue;
        auto& conv = state_.convs[std::string(key)];
        for (const auto& v : list.as_array())
          if (auto m = MessageFromJSON(v)) conv.push_back(std::move(*m));
      }
    }
    if (const auto* unread = o.if_contains("unread"); unread && unread->is_object()) {
      // A missing count already reads as 0, so zero and negative ones are not kept.
      for (const auto& [key, n] : unread->as_object())
        if (n.is_int64() && n.as_int64() > 0) state_.unread[std::string(key)] = n.as_int64();
    }
    if (const auto* groups = o.if_contains("groups"); groups && groups->is_object()) {
      // Filed under the group's own ID, not the JSON key, so the map key and Group::ID agree.
      for (const auto& [id, v] : groups->as_object())
        if (auto g = GroupFromJSON(v); g && !g->ID.empty()) state_.groups[g->ID] = std::move(*g);
    }
    if (const auto* outbox = o.if_contains("outbox"); outbox && outbox->is_array()) {
      for (const auto& v : outbox->as_array())
        if (auto m = MessageFromJSON(v)) state_.outbox.push_back(std::move(*m));
    }
  }
  // A stored public square stays as it is, with its own creation time.
  auto square = PublicSquare();
  state_.groups.try_emplace(square.ID, std::move(square));
}

// Depends only on its argument, which lets saveLater run it on a copy without the lock. The four
// section names must match those load looks up.
json::value ToJSON(const ChatState& state) {
  json::object convs;
  for (const auto& [key, list] : state.convs) {
    json::array a;
    a.reserve(list.size());
    for (const auto& m : list) a.push_back(ToJSON(m));
    convs[key] = std::move(a);
  }
  json::object unread;
  for (const auto& [key, n] : state.unread) unread[key] = n;
  json::object groups;
  for (const auto& [id, g] : state.groups) groups[id] = ToJSON(g);
  json::array outbox;
  for (const auto& m : state.outbox) outbox.push_back(ToJSON(m));
  json::object o;
  o["convs"] = std::move(convs);
  o["unread"] = std::move(unread);
  o["groups"] = std::move(groups);
  o["outbox"] = std::move(outbox);
  return o;
}

// Serialises and writes with mu_ held, so everything else that needs the lock waits for the disk;
// meant for changes that must be written before the caller goes on. Clearing dirty_ leaves a
// saveLater already waiting with nothing to do.
void Service::saveLocked() {
  dirty_ = false;
  writer_->Write(ToJSON(state_), ++generation_);
}

// The first change starts the wait and later ones only set dirty_, so ten messages within 200 ms
// cost one write. The wait is not restarted, so steady traffic cannot keep putting the save off.
void Service::saveSoonLocked() {
  dirty_ = true;
  if (saveScheduled_) return;
  saveScheduled_ = true;
  ctx_.goLoop([this] { return saveLater(); });
}

asio::awaitable<void> Service::saveLater() {
  // Cancelled (the node is closing) or not, the wait ends in a save.
  asio::steady_timer timer(co_await asio::this_coro::executor, kSaveDelay);
  // as_tuple hands cancellation back as an error code instead of throwing, so the code below still
  // runs and saves.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A copy under the lock; turning it into JSON and writing it (30 MiB at
  // 100k messages) happen outside it, off the I/O threads.
  auto snapshot = std::make_shared<ChatState>();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Reset in the same locked section as the copy: a change made after it schedules a new wait.
    // Left set, later changes would no longer start one.
    saveScheduled_ = false;
    // A saveLocked during the wait has already taken every change.
    if (!dirty_) co_return;
    dirty_ = false;
    *snapshot = state_;
    // Numbered under the same lock as the copy, so a higher number means a later state; the
    // writer's skipping relies on that.
    generation = ++generation_;
  }
  // A named lambda: GCC 12 destroys a lambda written inside co_await's
  // operand twice.
  auto write = [writer = writer_, snapshot, generation] {
    writer->Write(ToJSON(*snapshot), generation);
    return true;
  };
  // While the node closes, the blocking pool may stop before it gets to the
  // write: then it is done here and now. The same for a wait cut short:
  // the writer skips a snapshot it has written already.
  if (ec || ctx_.Stopping()) {
    write();
    co_return;
  }
  const auto written = co_await service::RunBlocking(ctx_, write);
  if (!written) write();
}

Result<void> Service::Start() {
  service::ServeLimits limits;
  limits.requestBytes = kRequestLimit;
  limits.perPeer = kServedPerPeer;
  limits.active = kServedAtOnce;
  ctx_.serveProtocol(kProtocol, limits, [this](service::Inbound& in) -> asio::awaitable<void> {
    auto id = Receive(in.from, in.request);
    // The stored ID sent back is the acknowledgement that deliver compares on the other side. A
    // refused frame gets a reset and no ID, so its sender does not count it as delivered.
    if (!id) {
      in.stream.Reset();
      co_return;
    }
    json::object ack;
    ack["ok"] = *id;
    (void)co_await service::writeMsg(in.stream, ack);
  });
  // Copied out first because joinTopic locks mu_ itself, and std::mutex cannot be locked twice by
  // one thread.
  std::vector<Group> groups;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, g] : state_.groups) groups.push_back(g);
  }
  for (const auto& g : groups) {
    // A stored key that cannot be read (the file was edited by hand, say)
    // must not keep the node from starting: that group alone stays silent.
    if (!Seal(g, "")) {
      util::Log("grupo {} ({}): la clave guardada no es válida; no se une", g.ID, g.Name);
      continue;
    }
    if (auto r = joinTopic(g); !r) return r;
  }
  ctx_.goLoop([this] { return outboxLoop(); });
  return {};
}

// ---- storing -----------------------------------------------------------------

bool Service::store(const std::string& key, const ChatMessage& m, bool unread, bool urgent) {
  {
    std::lock_guard lock(mu_);
    auto it = state_.convs.find(key);
    if (it == state_.convs.end()) {
      // Makes room before inserting: the new conversation, still empty, would otherwise rank as
      // the oldest and be the one evicted. Opening a group's conversation evicts nothing.
      if (!isGroupKey(key)) evictConversationLocked();
      it = state_.convs.emplace(key, std::vector<ChatMessage>{}).first;
    }
    auto& conv = it->second;
    // A message sent again because its acknowledgement was lost arrives with the same ID. It adds
    // no second copy, no unread count and no event.
    if (std::any_of(conv.begin(), conv.end(), [&](const ChatMessage& c) { return c.ID == m.ID; })) return false;
    conv.push_back(m);
    trimLocked(key);
    if (unread) ++state_.unread[key];
    if (urgent) {
      saveLocked();
    } else {
      saveSoonLocked();
    }
  }
  // Emitted after the lock is released, so event handling does not run with mu_ held.
  ctx_.emit(kMessageEvent, messageEvent(key, m));
  return true;
}

// Drops from the front, that is in order of arrival, until both limits hold, but keeps the last
// message however long it is. Three messages of 2 MiB each make 6 MiB: dropping one leaves 4 MiB,
// which is not above the limit, so the loop stops. Counting first and erasing once moves the
// remaining messages a single time.
void Service::trimLocked(const std::string& key) {
  auto& conv = state_.convs[key];
  std::size_t bytes = textBytes(conv);
  std::size_t drop = 0;
  while (conv.size() - drop > 1 && (conv.size() - drop > kMaxMessagesPerConv || bytes > kMaxConvTextBytes)) {
    bytes -= conv[drop].Text.size();
    ++drop;
  }
  conv.erase(conv.begin(), conv.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Called just before a direct conversation is added: at 1000 it removes one, and the addition
// brings the number back to 1000. When every candidate has messages in the outbox nothing is
// removed, and the number may then exceed the limit.
void Service::evictConversationLocked() {
  std::size_t direct = 0;
  const std::string* oldest = nullptr;
  std::int64_t oldestTS = INT64_MAX;
  for (const auto& [key, conv] : state_.convs) {
    if (isGroupKey(key)) continue;
    ++direct;
    const bool waiting =
        std::any_of(state_.outbox.begin(), state_.outbox.end(), [&](const ChatMessage& m) { return m.To == key; });
    // Age is the time of the last message; an empty conversation counts as 0 and goes before dated
    // ones.
    const std::int64_t ts = conv.empty() ? 0 : conv.back().TS;
    if (!waiting && ts < oldestTS) {
      oldest = &key;
      oldestTS = ts;
    }
  }
  if (direct < kMaxDirectConvs || oldest == nullptr) return;
  // A copy, because `oldest` points at the key inside the map node that the first erase destroys,
  // and the second erase still needs it.
  const std::string key = *oldest;
  state_.convs.erase(key);
  state_.unread.erase(key);
}

// ---- direct messages ---------------------------------------------------------

Result<std::string> Service::Receive(const p2p::PeerId& from, const json::value& frame) {
  auto parsed = MessageFromJSON(frame);
  if (!parsed) return std::unexpected(parsed.error());
  auto m = BoundRemote(std::move(*parsed));
  if (!m) return std::unexpected(m.error());
  m->From = from.ToBase58();
  m->To = self_;
  m->Group.clear();
  m->Status = kReceived;
  store(m->From, *m, true);
  return m->ID;
}

// Counts as delivered only if the answer is an object whose `ok` is this message's ID. With any
// other outcome the message may have arrived all the same; sending it again is harmless because
// the receiver finds the ID already stored.
asio::awaitable<Result<void>> Service::deliver(const ChatMessage& m) {
  auto peer = p2p::PeerId::Parse(m.To);
  if (!peer) co_return Fail(peer.error().message);
  auto answer = co_await ctx_.request(*peer, kProtocol, ToJSON(m), kAckLimit, kDeliveryLimit);
  if (!answer) co_return std::unexpected(answer.error());
  const auto* o = answer->if_object();
  const auto* ok = o ? o->if_contains("ok") : nullptr;
  if (ok == nullptr || !ok->is_string() || ok->as_string() != m.ID) co_return Fail("acuse incorrecto");
  co_return Result<void>{};
}

Result<ChatMessage> Service::ownMessage(std::string text, std::optional<FileRef> file) const {
  if (auto ok = CheckOutgoingText(text, file.has_value()); !ok) return std::unexpected(ok.error());
  auto checkedFile = checkOutgoingFile(std::move(file));
  if (!checkedFile) return std::unexpected(checkedFile.error());
  ChatMessage m;
  m.ID = util::NewID();
  m.From = self_;
  m.FromAlias = ctx_.Alias();
  m.Text = std::move(text);
  m.File = std::move(*checkedFile);
  m.TS = util::UnixNow();
  return m;
}

asio::awaitable<Result<ChatMessage>> Service::SendDirect(std::string to, std::string text,
                                                         std::optional<FileRef> file) {
  auto peer = p2p::PeerId::Parse(util::TrimSpace(to));
  if (!peer) co_return Fail("destinatario inválido: " + peer.error().message);
  if (*peer == ctx_.ID()) co_return Fail("no puedes enviarte mensajes a ti mismo");
  auto made = ownMessage(std::move(text), std::move(file));
  if (!made) co_return std::unexpected(made.error());
  ChatMessage m = std::move(*made);
  // Canonical, so the outbox and the conversation match the peer however
  // the caller wrote its ID.
  m.To = peer->ToBase58();
  // Awaited without mu_, which must not be held while the coroutine is suspended.
  const auto delivered = co_await deliver(m);
  if (delivered) {
    m.Status = kSent;
  } else {
    m.Status = kPending;
    std::lock_guard lock(mu_);
    // With the outbox full the message is kept nowhere, neither queued nor in the conversation,
    // and the caller gets the error.
    if (state_.outbox.size() >= kMaxOutbox)
      co_return Fail("demasiados mensajes pendientes de entrega", ErrorKind::Unavailable);
    state_.outbox.push_back(m);
  }
  // One still to deliver is saved at once, with its place in the outbox.
  store(m.To, m, false, m.Status == kPending);
  co_return m;
}

asio::awaitable<void> Service::FlushOutbox(p2p::PeerId peer) {
  const std::string to = peer.ToBase58();
  // Works on a copy because the outbox can change during each delivery.
  std::vector<ChatMessage> picked;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : state_.outbox)
      if (m.To == to) picked.push_back(m);
  }
  for (const auto& m : picked) {
    const auto delivered = co_await deliver(m);
    // Stopping here keeps the order: the later messages stay queued behind the one that failed.
    if (!delivered) co_return;
    {
      std::lock_guard lock(mu_);
      // Looked up again by ID, since positions may have shifted during the wait and another flush
      // may have removed it already.
      auto it = std::find_if(state_.outbox.begin(), state_.outbox.end(), [&](const ChatMessage& o) { return o.ID == m.ID; });
      if (it != state_.outbox.end()) state_.outbox.erase(it);
      if (auto conv = state_.convs.find(m.To); conv != state_.convs.end())
        for (auto& c : conv->second)
          if (c.ID == m.ID) c.Status = kSent;
      // Lost in a crash, it is only delivered again, which the receiver
      // recognises.
      saveSoonLocked();
    }
    json::object e;
    e["conv"] = m.To;
    e["id"] = m.ID;
    ctx_.emit(kDeliveredEvent, e);
  }
}

// Tries only peers connected at that moment. The period starts again after a round has finished,
// so the rounds of this loop never overlap.
asio::awaitable<void> Service::outboxLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kOutboxPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || ctx_.Stopping()) co_return;
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      waiting = !state_.outbox.empty();
    }
    if (!waiting) continue;
    for (const auto& peer : ctx_.ConnectedPeers()) co_await FlushOutbox(peer);
  }
}

// Lists stored conversations first, then groups that have no messages yet, so that a new group is
// visible too.
std::vector<Conversation> Service::Conversations() const {
  std::vector<Conversation> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, conv] : state_.convs) {
      Conversation c;
      c.Key = key;
      if (auto u = state_.unread.find(key); u != state_.unread.end()) c.Unread = u->second;
      if (!conv.empty()) c.Last = conv.back();
      if (isGroupKey(key)) {
        auto g = state_.groups.find(key.substr(std::string_view(kGroupConvPrefix).size()));
        // Leaving a group does not erase its messages; they are just not listed while the group is
        // absent, and show up again if it is added back.
        if (g == state_.groups.end()) continue;
        c.Group = true;
        c.Title = g->second.Name;
      } else {
        // Title by preference: the alias the node knows, then the one the peer put on the last
        // message if that message is the peer's, then its ID, cut to 16 bytes plus an ellipsis
        // when longer.
        c.Title = ctx_.AliasOf(key);
        if (c.Title.empty() && c.Last && c.Last->From == key) c.Title = c.Last->FromAlias;
        if (c.Title.empty())
          c.Title = key.size() > kTitleBytes ? std::string(util::CutUTF8(key, kTitleBytes)) + "…" : key;
      }
      out.push_back(std::move(c));
    }
    for (const auto& [id, g] : state_.groups) {
      const std::string key = ConvKeyOf(id);
      if (state_.convs.contains(key)) continue;
      Conversation c;
      c.Key = key;
      c.Title = g.Name;
      c.Group = true;
      out.push_back(std::move(c));
    }
  }
  // Newest first. Conversations without messages count as time 0 and sink to the end; being
  // stable, the sort keeps equal times in the order built above.
  std::stable_sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) {
    return (a.Last ? a.Last->TS : 0) > (b.Last ? b.Last->TS : 0);
  });
  return out;
}

std::vector<ChatMessage> Service::Messages(const std::string& key) {
  std::lock_guard lock(mu_);
  // Only a known count is reset: an unknown key reads 0 and adds nothing.
  if (auto u = state_.unread.find(key); u != state_.unread.end()) u->second = 0;
  auto it = state_.convs.find(key);
  return it == state_.convs.end() ? std::vector<ChatMessage>{} : it->second;
}

// ---- groups --------------------------------------------------------------------

Result<std::pair<Group, std::string>> Service::CreateGroup(std::string_view name) {
  name = util::TrimSpace(name);
  // Measured after trimming, and in bytes: an accented letter takes two in UTF-8.
  if (name.empty() || name.size() > kMaxGroupNameBytes) return Fail(kBadGroupName);
  auto key = util::RandHex(32);
  if (!key) return std::unexpected(key.error());
  return addGroup(GroupFromKey(std::string(name), *key));
}

Result<Group> Service::JoinGroup(std::string_view invite) {
  auto content = ParseInvite(invite);
  if (!content) return std::unexpected(content.error());
  // The name comes from whoever wrote the invite: bounded as our own are.
  auto added = addGroup(GroupFromKey(std::string(util::CutUTF8(content->name, kMaxGroupNameBytes)), content->key));
  if (!added) return std::unexpected(added.error());
  return std::move(added->first);
}

// Adding a group that is already known leaves the stored entry alone and neither saves nor
// subscribes again. The lock ends before joinTopic, which takes it itself. If the join fails the
// group stays stored, and Start tries it again on the next run.
Result<std::pair<Group, std::string>> Service::addGroup(Group g) {
  bool added = false;
  {
    std::lock_guard lock(mu_);
    added = state_.groups.try_emplace(g.ID, g).second;
    if (added) saveLocked();
  }
  if (added)
    if (auto r = joinTopic(g); !r) return std::unexpected(r.error());
  std::string invite = Invite(g);
  return std::make_pair(std::move(g), std::move(invite));
}

Result<void> Service::joinTopic(const Group& g) {
  // Sealing an empty text tests the group's key before anything is subscribed.
  auto probe = Seal(g, "");
  if (!probe) return std::unexpected(probe.error());
  auto topic = ctx_.topic(TopicOf(g));
  if (!topic) return std::unexpected(topic.error());
  auto sub = (*topic)->Subscribe();
  if (!sub) return Fail(sub.error().message, ErrorKind::Unavailable);
  {
    std::lock_guard lock(mu_);
    // Cancelling the earlier subscription ends its receiveLoop, so one loop per group remains.
    if (auto old = subs_.find(g.ID); old != subs_.end()) old->second->Cancel();
    subs_[g.ID] = *sub;
  }
  // The loop owns copies of the group and the subscription and does not depend on map entries that
  // LeaveGroup erases.
  ctx_.goLoop([this, g, sub = *sub] { return receiveLoop(g, sub); });
  return {};
}

// A message that fails a check is skipped and the loop goes on, so bad input from one member does
// not silence the group. Only the end of the subscription finishes it.
asio::awaitable<void> Service::receiveLoop(Group g, std::shared_ptr<p2p::gossipsub::Subscription> sub) {
  const auto self = ctx_.ID();
  for (;;) {
    auto next = co_await sub->Next();
    if (!next) co_return;  // cancelled: left, or the node is closing
    // Our own messages were stored by SendGroup when published; data shorter than the nonce cannot
    // be a sealed message.
    if (next->from == self || next->data.size() < kNonceBytes) continue;
    auto plain = Unseal(g, next->data);
    if (!plain) continue;
    json::parse_options options;
    options.max_depth = kMaxGroupJsonDepth;
    boost::system::error_code ec;
    auto v = json::parse(*plain, ec, {}, options);
    if (ec) continue;
    auto parsed = MessageFromJSON(v);
    if (!parsed) continue;
    // Strict signing proves who published it; a message claiming another
    // author is forged.
    const std::string author = next->from.ToBase58();
    if (parsed->From != author) continue;
    auto m = BoundRemote(std::move(*parsed));
    if (!m) continue;
    // The group is the one whose key opened the message, not the one named inside it.
    m->Group = g.ID;
    m->To.clear();
    m->Status = kReceived;
    {
      std::lock_guard lock(mu_);
      if (!state_.groups.contains(g.ID)) continue;  // left meanwhile
    }
    store(ConvKeyOf(g.ID), *m, true);
  }
}

Result<void> Service::LeaveGroup(const std::string& id) {
  std::shared_ptr<p2p::gossipsub::Subscription> sub;
  std::shared_ptr<p2p::gossipsub::Topic> topic;
  {
    std::lock_guard lock(mu_);
    auto it = state_.groups.find(id);
    if (it == state_.groups.end()) return Fail(kUnknownGroup, ErrorKind::NotFound);
    if (it->second.Public) return Fail("la plaza pública no se puede abandonar");
    // Taken before the erase, which destroys the group that `it` refers to.
    const std::string name = TopicOf(it->second);
    state_.groups.erase(it);
    saveLocked();
    if (auto s = subs_.find(id); s != subs_.end()) {
      sub = std::move(s->second);
      subs_.erase(s);
    }
    topic = ctx_.releaseTopic(name);  // the node's topics, after ours
  }
  // The receive loop ends with its subscription; the topic is left at once,
  // so that joining again works straight away.
  if (sub) sub->Cancel();
  // A topic that does not close now gets one more attempt a second later, in a task that holds the
  // topic itself and nothing of this service.
  if (topic && !topic->Close()) {
    ctx_.goLoop([topic]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)topic->Close();
    });
  }
  return {};
}

// Groups have no outbox: the message is stored only after publishing succeeds, and a failure
// leaves no trace in the conversation. The group is copied under the lock because it may be left
// while the publish is awaited.
asio::awaitable<Result<ChatMessage>> Service::SendGroup(std::string groupID, std::string text,
                                                        std::optional<FileRef> file) {
  std::optional<Group> g;
  {
    std::lock_guard lock(mu_);
    if (auto it = state_.groups.find(groupID); it != state_.groups.end()) g = it->second;
  }
  if (!g) co_return Fail(kUnknownGroup, ErrorKind::NotFound);
  auto made = ownMessage(std::move(text), std::move(file));
  if (!made) co_return std::unexpected(made.error());
  ChatMessage m = std::move(*made);
  m.Group = g->ID;
  m.Status = kSent;
  auto sealed = Seal(*g, json::serialize(ToJSON(m)));
  if (!sealed) co_return std::unexpected(sealed.error());
  auto topic = ctx_.topic(TopicOf(*g));
  if (!topic) co_return std::unexpected(topic.error());
  auto published = co_await (*topic)->Publish(std::move(*sealed));
  if (!published) co_return Fail(published.error().message, ErrorKind::Unavailable);
  store(ConvKeyOf(g->ID), m, false);
  co_return m;
}

std::vector<GroupView> Service::Groups() const {
  std::vector<GroupView> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, g] : state_.groups) {
      GroupView v{g.ID, g.Name, g.Public, Invite(g), 0};
      // A group whose topic is not joined is still listed, with 0 peers.
      if (auto topic = ctx_.joinedTopic(TopicOf(g))) v.Peers = topic->ListPeers().size();
      out.push_back(std::move(v));
    }
  }
  std::sort(out.begin(), out.end(), [](const GroupView& a, const GroupView& b) { return a.Name < b.Name; });
  return out;
}

std::size_t Service::GroupCount() const {
  std::lock_guard lock(mu_);
  return state_.groups.size();
}

}  // namespace korvel::chat
