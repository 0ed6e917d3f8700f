// Sending, delivery with retries, read receipts, and reception.
#include "mail/service.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <set>

#include "ai/manager.hpp"
#include "mail/address.hpp"
#include "mail/screening.hpp"
#include "names/policy.hpp"
#include "names/record.hpp"
#include "names/service.hpp"
#include "p2p/host.hpp"
#include "service/blocking.hpp"
#include "util/clock.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

namespace korvel::mail {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stands in as the subject in DraftMailIA both when the model's reply holds no JSON object and
// when the object has no usable "subject".
constexpr const char* kDraftSubject = "(borrador IA)";

// Runs op against a timer and gives its result, or nullopt when the limit passes first. For an
// operation that itself returns a Result there are two layers to check: the outer optional for the
// time limit, the inner Result for its own failure.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer starts counting here, before op is awaited; an awaitable does not begin until it is
  // awaited, so the limit covers the whole of op.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator cancels the loser and waits for it to end, so op is no longer running when
  // this returns. as_tuple turns the timer's error code into a value, so its cancellation does not
  // throw.
  auto winner = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

// Whole mebibytes, rounded down, for the limit messages: 26214400 gives "25", and anything under
// 1048576 gives "0".
std::string mib(std::int64_t bytes) { return std::to_string(bytes / 1048576); }

// A final no. The status "rechazado" makes attemptDelivery stop retrying and FlushOutbox drop a
// receipt, so use it only for faults that sending the same envelope again cannot cure.
Ack refused(const std::string& id, std::string why) {
  Ack a;
  a.ID = id;
  a.Status = "rechazado";
  a.Error = std::move(why);
  return a;
}
// A failure worth retrying. Status stays empty here, handleMail turns it into "error", and the
// sender's attemptDelivery, which matches neither "cuarentena" nor "rechazado", falls through to
// its backoff branch.
Ack temporary(const std::string& id, std::string why) {
  Ack a;
  a.ID = id;
  a.Error = std::move(why);
  return a;
}
// With no status given, handleMail fills in "entregado" before signing. Receipts pass "leido"
// instead.
Ack accepted(const std::string& id, std::string status = "") {
  Ack a;
  a.ID = id;
  a.OK = true;
  a.Status = std::move(status);
  return a;
}
// OK is left unset, yet this is a final answer: the sender files its copy under sent with the
// status "alerta" and shows the reason, with no further attempts.
Ack quarantined(const std::string& id, std::string reason) {
  Ack a;
  a.ID = id;
  a.Status = "cuarentena";
  a.Reason = std::move(reason);
  return a;
}

// Only the object's keys are lowered, so key must be passed in lower case. The first match that
// holds a string wins: {"Riesgo":"alto"} with key "riesgo" gives "alto", while a number under that
// key is passed over and the result is "".
std::string memberNoCase(const json::object& o, std::string_view key) {
  for (const auto& [k, v] : o) {
    if (util::ToLowerASCII(k) == key && v.is_string()) return std::string(v.as_string());
  }
  return "";
}

// Reads exactly n bytes (fewer only at the end of the stream) into file,
// starting with what the frame reader already holds.
asio::awaitable<Result<std::string>> copyIn(p2p::ByteStream& stream, std::string& buffered, std::int64_t n,
                                            const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) co_return Fail("error de disco en el destinatario", ErrorKind::Internal);
  // Restricted to the owner before the first byte of the attachment is written, so the content is
  // never on disk with wider permissions.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::int64_t left = n;
  bool short_ = false;
  std::vector<char> buf(kCopyBuffer);
  while (left > 0) {
    std::size_t got = 0;
    if (!buffered.empty()) {
      got = std::min<std::size_t>(buffered.size(), static_cast<std::size_t>(left));
      std::memcpy(buf.data(), buffered.data(), got);
      buffered.erase(0, got);
    } else {
      std::size_t want = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(left));
      auto [ec, read] = co_await stream.ReadSome(asio::buffer(buf.data(), want));
      got = read;
      // A read may bring bytes together with an error. Those bytes are still written and hashed;
      // the failure counts only once a read brings nothing.
      if (got == 0 && ec) {
        short_ = true;
        // Leaves the loop rather than the function, so that the digest context below is still
        // freed and the file closed before the error is returned.
        break;
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(got));
    EVP_DigestUpdate(ctx, buf.data(), got);
    left -= static_cast<std::int64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // Closing flushes the last buffered bytes, so a full disk may only show in the stream state
  // after this call. That is why the check comes after it and not after each write.
  out.close();
  if (!out) co_return Fail("error de disco en el destinatario", ErrorKind::Internal);
  if (short_) co_return Fail("transferencia de adjunto incompleta", ErrorKind::Unavailable);
  // The hex digest is what receiveMessage compares with the hash announced in the envelope. With n
  // of 0 the loop never runs, and this is the digest of empty input over an empty file.
  co_return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

// Wires the store to the names service and to this object. The store's callbacks hold references
// to names and to this, so names must outlive the service. clam_ is built from the member opts_
// because the parameter has been moved from by then.
Service::Service(service::Context& ctx, names::Service& names, ai::Manager* ai, const fs::path& dataDir, Options opts)
    : ctx_(ctx),
      names_(names),
      ai_(ai),
      opts_(std::move(opts)),
      clam_(opts_.clam),
      store_(dataDir, Store::Ownership{
                          [&names](const std::string& domain) {
                            // A domain counts as owned only if its raw entry is marked as ours,
                            // has a record, and that record names the current owner key. The mark
                            // alone is not enough: the record may carry a different owner.
                            auto raw = names.store().Raw(domain);
                            return raw && raw->Mine && raw->record && raw->record->Owner == names.Owner();
                          },
                          [&names] {
                            std::vector<std::string> out;
                            for (const auto& e : names.store().Mine()) {
                              if (e.record && e.record->Owner == names.Owner()) out.push_back(e.record->Name);
                            }
                            std::sort(out.begin(), out.end());
                            return out;
                          }}),
      wake_(std::make_unique<WakeChannel>(ctx.IO(), 1)) {
  // Lets the store build a signed read receipt without knowing the private key; the second
  // callback then wakes the delivery loop so the receipt need not wait for the next tick.
  store_.makeReceipt = [this](const MailMessage& m) { return makeReceipt(m); };
  store_.receiptQueued = [this] { wake(); };
}

Service::~Service() = default;

// A manager without a default model counts as no AI, since aiReviewMail sends its request to that
// default.
bool Service::HasAI() const { return ai_ != nullptr && !ai_->Default().empty(); }

// Opens the mail protocol to other nodes and starts the outbox loop. Until this has run, nothing
// retries pending messages, though SendMail makes its first attempt by itself.
Result<void> Service::Start() {
  service::ServeLimits limits;
  // The same bound that SendMail checks on the compact JSON before it queues a message, so what
  // passes there is within the request size accepted here.
  limits.requestBytes = kMaxEnvelopeBytes;
  limits.deadline = kIncomingLimit;
  limits.perPeer = 8;
  limits.active = 32;
  ctx_.serveProtocol(service::protocol::kMail, limits, [this](service::Inbound& in) { return handleMail(in); });
  ctx_.goLoop([this] { return deliveryLoop(); });
  return {};
}

// The channel holds one signal, and try_send drops any more while it is full. Nothing is lost by
// that: a single round of FlushOutbox looks at the whole outbox, however many wakes were asked
// for.
void Service::wake() { wake_->try_send(boost::system::error_code{}); }

// Makes the entire outbox due at once instead of waiting out each backoff. Calls closer together
// than kKickGap are ignored. Attempts is left alone, so a message that fails again goes on with
// the long wait it had reached, not the first short one.
void Service::Kick() {
  {
    std::lock_guard lock(kickMu_);
    auto now = std::chrono::steady_clock::now();
    // The kicked_ flag lets the first call through whatever lastKick_ holds, as that time means
    // nothing until it has been set once.
    if (kicked_ && now - lastKick_ < kKickGap) return;
    kicked_ = true;
    lastKick_ = now;
  }
  store_.With([](Store::State& s) {
    for (auto& [id, m] : s.msgs) {
      // Messages refused for good also stay in the pending folder, but with the status "error";
      // the status test keeps them out of the new round.
      if (m.Folder == kPending && m.Status == "pendiente") m.NextTry = 0;
    }
    for (auto& r : s.receipts) r.NextTry = 0;
    return 0;
  });
  wake();
}

// Doubles the wait with each failure up to the cap. With a base of 30 s and a cap of 3600 s the
// waits are 30, 60, 120 and so on; the eighth would be 30 << 7 = 3840 and is cut to 3600.
void Service::backoff(std::int64_t& attempts, std::int64_t& nextTry) const {
  ++attempts;
  std::int64_t wait = opts_.backoffCap.count();
  // From the 21st attempt the cap is used without shifting, which keeps the shift small however
  // long a message has been failing.
  if (attempts - 1 < 20) wait = std::min<std::int64_t>(opts_.backoffBase.count() << (attempts - 1), wait);
  nextTry = util::UnixNow() + wait;
}

// Builds the signed envelope that tells a sender their mail was read. The addresses are swapped,
// from our mailbox to the author, and acceptReceipt relies on exactly that when it matches the
// receipt against the sent message. RefID names the message; the receipt has its own ID.
std::optional<json::object> Service::makeReceipt(const MailMessage& m) {
  Envelope e;
  e.Type = "leido";
  e.ID = util::NewID();
  e.RefID = m.ID;
  e.From = m.Mailbox;
  e.To = m.From;
  e.TS = util::UnixNow();
  SignEnvelope(e, ctx_.PrivateKey());
  return ToJSON(e);
}

// ---- sending -------------------------------------------------------------------

asio::awaitable<Result<MailMessage>> Service::SendMail(std::string from, std::string to, std::string subject,
                                                       std::string body, std::string format,
                                                       std::vector<Upload> uploads) {
  from = util::ToLowerASCII(util::TrimSpace(from));
  to = util::ToLowerASCII(util::TrimSpace(to));
  // Any value other than "html" becomes plain text, so an unknown format is never stored or sent
  // as HTML.
  format = format == "html" ? "html" : "texto";
  // Trimmed before the line break test, so a stray newline at either end is simply removed and
  // only one inside the subject is an error.
  subject = std::string(util::TrimSpace(subject));
  // A line break would let a subject pretend to be more than it is.
  if (subject.find_first_of("\r\n") != std::string::npos) co_return Fail("el asunto no puede tener saltos de línea");
  if (subject.empty()) subject = "(sin asunto)";
  subject = CutText(subject, kMaxSubjectBytes);
  if (body.size() > kMaxBodyBytes) {
    co_return Fail("cuerpo demasiado grande (máx. " + std::to_string(kMaxBodyBytes) + " bytes)");
  }
  auto sender = ParseMailAddr(from);
  if (!sender) co_return std::unexpected(sender.error());
  // Two separate conditions: the mailbox must exist here, and its domain must still belong to this
  // node's owner. A mailbox can remain after its domain has changed hands, and then it may no
  // longer send.
  if (!store_.HasMailbox(from)) co_return Fail("el buzón remitente no existe en este nodo");
  if (!store_.OwnsDomain(sender->domain)) co_return Fail(kNotOwner, ErrorKind::Forbidden);
  auto recipient = ParseMailAddr(to);
  if (!recipient) co_return std::unexpected(recipient.error());
  if (uploads.size() > kMaxAttachments) co_return Fail("máximo 20 adjuntos por mensaje");

  std::vector<MailAttachment> attachments;
  std::int64_t total = 0;
  const std::int64_t limit = store_.Limit();
  for (const auto& up : uploads) {
    // Named first: GCC 12 mishandles a lambda written inside co_await.
    auto check = [this, up] {
      Screening s = ScanAttachment(up.Name, up.Path, clam_);
      Result<std::pair<std::string, std::int64_t>> hashed = Fail("");
      if (!s.blocked) hashed = HashFile(up.Path);
      return std::make_pair(s, hashed);
    };
    auto checked = co_await service::RunBlocking(ctx_, check);
    if (!checked) co_return Fail("envío cancelado", ErrorKind::Unavailable);
    const Screening& screening = checked->first;
    const auto& hashed = checked->second;
    std::string name = CleanAttachName(up.Name);
    if (screening.blocked) co_return Fail("adjunto " + util::Quote(name) + " bloqueado: " + screening.reason);
    if (!hashed) co_return std::unexpected(hashed.error());
    total += hashed->second;
    // Checked after each file is added and before that file is stored, so the one that crosses the
    // limit is not copied into the store.
    if (total > limit) co_return Fail("los adjuntos superan el límite de " + mib(limit) + " MB");
    if (auto stored = store_.StoreAttachment(up.Path, hashed->first); !stored) co_return std::unexpected(stored.error());
    attachments.push_back(
        MailAttachment{name, screening.mime, hashed->second, hashed->first, screening.kind, true});
  }

  Envelope env;
  env.ID = util::NewID();
  env.From = from;
  env.To = to;
  env.Subject = subject;
  env.Body = body;
  env.Format = format;
  env.TS = util::UnixNow();
  env.Attachments = attachments;
  // Signed once all fields are set, since the signature is stored with the message and reused for
  // every attempt. A later change to the signed content would make the receiver refuse it.
  SignEnvelope(env, ctx_.PrivateKey());
  // What the receiver could never take is refused now, not retried forever.
  if (util::WriteCompact(ToJSON(env)).size() > kMaxEnvelopeBytes) {
    co_return Fail("el mensaje es demasiado grande para enviarlo");
  }

  MailMessage m;
  m.ID = env.ID;
  m.From = from;
  m.To = to;
  m.Subject = subject;
  m.Body = body;
  m.Format = format;
  m.TS = env.TS;
  m.Signature = env.Signature;
  m.Attachments = attachments;
  // Filed as pending before the first attempt, so a recipient who is offline is not an error for
  // the caller: the message is already in the outbox and the delivery loop takes it from there.
  m.Folder = kPending;
  m.Mailbox = from;
  m.Read = true;
  m.Status = "pendiente";
  m.FromPeer = ctx_.ID().ToBase58();
  store_.With([&](Store::State& s) {
    s.msgs[m.ID] = m;
    return store_.SaveLocked();
  });
  // Waits for one full attempt, which may take a while. The message is then read again because the
  // attempt changes its folder, status and error; the local copy serves only if it was deleted
  // meanwhile.
  co_await attemptDelivery(m.ID);
  auto now = store_.Message(m.ID);
  co_return now ? *now : m;
}

asio::awaitable<void> Service::attemptDelivery(std::string id) {
  // One attempt at a time per message: a send and the outbox's round may
  // reach the same new message together.
  {
    std::lock_guard lock(inFlightMu_);
    // insert reports false when the id is already there, and this call then leaves the work to the
    // attempt under way. It does not wait for that attempt's result.
    if (!inFlight_.insert(id).second) co_return;
  }
  // Releases the id on every way out, including an exception or a destroyed coroutine. Without
  // that the message would count as in flight until restart and would never be tried again.
  struct Done {
    Service& s;
    std::string id;
    ~Done() {
      std::lock_guard lock(s.inFlightMu_);
      s.inFlight_.erase(id);
    }
  } done{*this, id};
  // Copies what is needed under the store's lock and lets go of it before any network work. The
  // folder and status are tested again here because the id may have been collected earlier, and
  // the message delivered or deleted since.
  std::optional<Envelope> env = store_.With([&](Store::State& s) -> std::optional<Envelope> {
    auto it = s.msgs.find(id);
    if (it == s.msgs.end() || it->second.Folder != kPending || it->second.Status != "pendiente") return std::nullopt;
    const auto& m = it->second;
    Envelope e;
    e.ID = m.ID;
    e.From = m.From;
    e.To = m.To;
    e.Subject = m.Subject;
    e.Body = m.Body;
    e.Format = m.Format;
    e.TS = m.TS;
    e.Signature = m.Signature;
    // Kind and Stored go out empty: they describe this node's copy, and the receiving side works
    // out its own values.
    for (const auto& a : m.Attachments) e.Attachments.push_back(MailAttachment{a.Name, a.Mime, a.Size, a.Hash, "", false});
    return e;
  });
  if (!env) co_return;
  Result<Ack> ack = Fail("");
  auto to = ParseMailAddr(env->To);
  if (!to) {
    ack = std::unexpected(to.error());
  } else {
    ack = co_await deliverMail(*env, to->domain);
  }
  std::string status;
  bool found = store_.With([&](Store::State& s) {
    // Looked up afresh, since the lock was not held during delivery and the user may have deleted
    // the message. In that case nothing is recorded and no event is sent.
    auto it = s.msgs.find(id);
    if (it == s.msgs.end()) return false;
    auto& m = it->second;
    m.LastTry = util::UnixNow();
    if (!ack) {
      backoff(m.Attempts, m.NextTry);
      m.Error = ack.error().message;
    } else if (ack->OK) {
      m.Folder = kSent;
      m.Status = "entregado";
      m.Error.clear();
      // The receiver's time is preferred. An answer from deliverLocal sets none, so the current
      // time is used for mail between two boxes of this node.
      m.DeliveredAt = ack->TS != 0 ? ack->TS : util::UnixNow();
      m.AckVerified = ack->verified;
    } else if (ack->Status == "cuarentena") {
      m.Folder = kSent;
      m.Status = "alerta";
      m.Alert = ack->Reason;
      m.Error.clear();
      m.AckVerified = ack->verified;
    } else if (ack->Status == "rechazado") {
      // The message stays in the pending folder where the user can see the error, but no longer
      // has the status "pendiente", which is what keeps FlushOutbox and Kick from trying it again.
      m.Status = "error";
      m.Error = !ack->Error.empty() ? ack->Error : !ack->Reason.empty() ? ack->Reason : "rechazado por el destinatario";
    } else {
      backoff(m.Attempts, m.NextTry);
      m.Error = ack->Error.empty() ? "rechazado temporalmente" : ack->Error;
    }
    status = m.Status;
    (void)store_.SaveLocked();
    return true;
  });
  if (!found) co_return;
  json::object ev;
  ev["id"] = id;
  ev["status"] = status;
  ctx_.emit("mail", ev);
}

// Finds the node that hosts the domain, then sends the envelope as one message followed by the raw
// bytes of each attachment, while waiting for one signed answer. An error Result means no usable
// answer came; a refusal by the receiver is a successful Result holding an Ack.
asio::awaitable<Result<Ack>> Service::deliverMail(Envelope env, std::string domain) {
  // The captures of a coroutine lambda live in the lambda object, not in the coroutine, so it is
  // kept as a named local that outlives the wait. The same holds for send, receive and exchange
  // below.
  auto look = [this](std::string name) -> asio::awaitable<Result<names::Record>> {
    co_return co_await names_.Resolve(std::move(name));
  };
  auto record = co_await within(look(domain), kResolveLimit);
  // The outer test is for the time limit, the inner one for a failed lookup. Both are reported
  // alike, as a recipient that is not connected.
  if (!record || !*record) {
    co_return Fail("el destinatario no está conectado (no se pudo localizar " + names::DisplayFQDN(domain) + ")",
                   ErrorKind::Unavailable);
  }
  auto host = p2p::PeerId::Parse((*record)->Host);
  if (!host) co_return Fail(host.error().message, ErrorKind::Unavailable);
  const std::string owner = (*record)->Owner;
  if (*host == ctx_.ID()) co_return deliverLocal(env);

  std::int64_t bytes = 0;
  for (const auto& a : env.Attachments) bytes += a.Size;
  // A base of 90 seconds plus one for each 32768 bytes of attachments: 10 MiB is 10485760 / 32768
  // = 320, so 410 seconds in all. The same limit bounds the exchange further down.
  const auto limit = std::chrono::seconds(90) + std::chrono::seconds(bytes / 32768);
  auto opened = co_await ctx_.OpenStream(*host, service::protocol::kMail, limit);
  if (!opened) co_return Fail("el destinatario no está conectado: " + opened.error().message, ErrorKind::Unavailable);
  std::shared_ptr<p2p::ByteStream> stream = std::move(*opened);

  // The answer is read while the attachments are still going out: a
  // receiver that refuses on the envelope answers at once and then resets
  // the rest, and an answer read only after the writes would be lost.
  auto send = [this, stream, env]() -> asio::awaitable<Result<void>> {
    if (auto wrote = co_await service::writeMsg(*stream, ToJSON(env)); !wrote) co_return std::unexpected(wrote.error());
    std::vector<char> buf(kCopyBuffer);
    for (const auto& a : env.Attachments) {
      fs::path p = store_.AttachPath(a.Hash);
      std::ifstream in(p, std::ios::binary);
      if (p.empty() || !in) {
        // Resetting ends the receive side too, which would otherwise go on waiting for an answer
        // to a message that was never completed. The Internal kind marks the fault as ours for the
        // test in exchange.
        stream->Reset();
        co_return Fail("adjunto local perdido: " + a.Name, ErrorKind::Internal);
      }
      std::int64_t left = a.Size;
      while (left > 0 && in) {
        in.read(buf.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, buf.size())));
        auto n = in.gcount();
        if (n <= 0) break;
        auto ec = co_await stream->Write(asio::buffer(buf.data(), static_cast<std::size_t>(n)));
        if (ec) co_return Fail("no se pudo enviar: " + ec.message(), ErrorKind::Unavailable);
        left -= n;
      }
    }
    (void)co_await stream->CloseWrite();
    co_return Result<void>{};
  };
  auto receive = [stream]() -> asio::awaitable<Result<json::value>> {
    service::FrameReader reader(*stream, 4096);
    co_return co_await reader.readMsg(kMaxAckBytes);
  };
  auto exchange = [send, receive, env, owner]() -> asio::awaitable<Result<Ack>> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator waits for both sides, and cancels one only if the other throws. Failures
    // here are returned as values, so a send that breaks off does not cancel the reading of an
    // answer already on its way.
    auto [sent, frame] = co_await (send() && receive());
    // A lost local file outranks whatever was read. Any other send error gives way to an answer if
    // there is one, because a receiver that refuses early makes the writes fail.
    if (!sent && sent.error().kind == ErrorKind::Internal) co_return std::unexpected(sent.error());
    if (!frame) {
      if (!sent) co_return std::unexpected(sent.error());
      co_return Fail(frame.error().message, ErrorKind::Unavailable);
    }
    auto ack = AckFromJSON(*frame);
    if (!ack) co_return Fail(ack.error().message, ErrorKind::Unavailable);
    // An answer about another message answers nothing: try again later.
    if (ack->ID != env.ID) co_return Fail("acuse de otro mensaje", ErrorKind::Unavailable);
    if (!ack->Sig.empty() && !owner.empty()) {
      // The digest covers ID, Status, Reason followed by Error, and TS, so the receiver has to
      // settle them all before it signs. The result only sets the verified flag, which is stored
      // with the message; it does not change how the answer is handled.
      ack->verified = VerifyB64Sig(owner, AckDigest(ack->ID, ack->Status, ack->Reason + ack->Error, ack->TS), ack->Sig);
    }
    co_return *ack;
  };
  auto done = co_await within(exchange(), limit);
  // Done after success as well as after a timeout, since the exchange has ended either way and
  // nothing more is read or written.
  stream->Reset();
  if (!done) co_return Fail("tiempo de entrega agotado", ErrorKind::Timeout);
  co_return std::move(*done);
}

// Between two boxes of this node: the stack will not open a stream to
// itself, so the message is filed here directly.
Ack Service::deliverLocal(const Envelope& env) {
  auto to = ParseMailAddr(env.To);
  if (!to) return refused(env.ID, to.error().message);
  // The normalised form of the address is tried first, then the address exactly as written.
  // Whichever mailbox exists is the one the message is filed under.
  std::string box = DisplayAddr(*to);
  if (!store_.HasMailbox(box)) {
    if (!store_.HasMailbox(env.To)) return refused(env.ID, "el buzón destinatario no existe");
    box = env.To;
  }
  if (env.Type == "leido") {
    return store_.With([&](Store::State& s) {
      auto it = s.msgs.find(env.RefID);
      if (it == s.msgs.end()) return refused(env.ID, "correo desconocido");
      if (it->second.ReadAt == 0) {
        it->second.ReadAt = env.TS;
        it->second.ReadSig = env.Signature;
        (void)store_.SaveLocked();
      }
      return accepted(env.ID, "leido");
    });
  }
  MailMessage m;
  // Both copies live in one map keyed by ID, so filing this one under the same ID would overwrite
  // the sender's own message.
  m.ID = env.ID + "-" + util::NewID().substr(0, 8);  // the sent copy keeps the id
  m.From = env.From;
  m.To = box;
  m.Mailbox = box;
  m.Subject = env.Subject;
  m.Body = env.Body;
  m.Format = env.Format;
  m.Folder = kInbox;
  m.TS = env.TS;
  m.Status = "recibido";
  m.Signature = env.Signature;
  m.FromPeer = ctx_.ID().ToBase58();
  for (auto a : env.Attachments) {
    // No second screening: SendMail screened these files and put them in the store that both
    // mailboxes share. Only the kind, which attemptDelivery left out of the envelope, is derived
    // again from the extension.
    a.Kind = KindOf(ExtOf(a.Name));
    a.Stored = true;
    m.Attachments.push_back(std::move(a));
  }
  store_.With([&](Store::State& s) {
    s.msgs[m.ID] = m;
    return store_.SaveLocked();
  });
  json::object ev;
  ev["id"] = m.ID;
  ev["folder"] = kInbox;
  ctx_.emit("mail", ev);
  return accepted(env.ID);
}

// Runs until shutdown and flushes the outbox on any of three events: a wake signal, the regular
// tick, or a single early flush after start.
asio::awaitable<void> Service::deliveryLoop() {
  asio::steady_timer first(co_await asio::this_coro::executor, opts_.firstFlush);
  asio::steady_timer tick(co_await asio::this_coro::executor, opts_.flushEvery);
  bool firstDone = false;
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    // An expired timer completes its wait at once, so after its single use this one is moved out
    // of reach. Left as it was, it would win each round and the loop would never rest.
    if (firstDone) first.expires_at(asio::steady_timer::time_point::max());
    auto r = co_await (wake_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       tick.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       first.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ctx_.Stopping()) co_return;
    if (r.index() == 0 && std::get<0>(r) == std::tuple<boost::system::error_code>{asio::error::operation_aborted}) {
      co_return;
    }
    // Rearmed only when the tick itself fired. After a wake its wait was cancelled but its expiry
    // stands, so frequent wakes do not push the regular round back.
    if (r.index() == 1) tick.expires_after(opts_.flushEvery);
    if (r.index() == 2) firstDone = true;
    co_await FlushOutbox();
  }
}

asio::awaitable<void> Service::FlushOutbox() {
  // Only one round runs at a time; a second caller returns at once without waiting for it. Clear
  // resets the flag on every way out, early returns included.
  if (flushing_.exchange(true)) co_return;
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{flushing_};
  const std::int64_t now = util::UnixNow();
  std::vector<std::string> due;
  std::vector<std::string> receipts;
  // Only the ids are gathered under the lock, because each delivery may take minutes. Every entry
  // is therefore looked up again when its turn comes.
  store_.With([&](Store::State& s) {
    for (const auto& [id, m] : s.msgs) {
      if (m.Folder == kPending && m.Status == "pendiente" && m.NextTry <= now) due.push_back(id);
    }
    for (const auto& r : s.receipts) {
      if (r.NextTry <= now) receipts.push_back(memberNoCase(r.Env, "id"));
    }
    return 0;
  });
  for (const auto& id : due) {
    if (ctx_.Stopping()) co_return;
    co_await attemptDelivery(id);
  }
  for (const auto& rid : receipts) {
    if (ctx_.Stopping()) co_return;
    auto env = store_.With([&](Store::State& s) -> std::optional<Envelope> {
      for (const auto& r : s.receipts) {
        if (memberNoCase(r.Env, "id") == rid) {
          auto e = EnvelopeFromJSON(r.Env);
          if (e) return *e;
        }
      }
      return std::nullopt;
    });
    if (!env) continue;
    Result<Ack> ack = Fail("");
    auto to = ParseMailAddr(env->To);
    if (!to) {
      ack = std::unexpected(to.error());
    } else {
      ack = co_await deliverMail(*env, to->domain);
    }
    store_.With([&](Store::State& s) {
      // The list may have changed during delivery, so the receipt is found again by its envelope
      // id rather than through an iterator kept from before.
      auto it = std::find_if(s.receipts.begin(), s.receipts.end(),
                             [&](const PendingReceipt& r) { return memberNoCase(r.Env, "id") == rid; });
      if (it == s.receipts.end()) return 0;
      // A receipt is finished when it is accepted, refused for good, or has failed too often.
      // Messages have no such cap in attemptDelivery: they keep being retried at the capped wait.
      bool done = (ack && (ack->OK || ack->Status == "rechazado")) || it->Attempts > kMaxReceiptAttempts;
      if (done) {
        s.receipts.erase(it);
      } else {
        backoff(it->Attempts, it->NextTry);
      }
      (void)store_.SaveLocked();
      return 0;
    });
  }
}

// ---- reception -----------------------------------------------------------------

asio::awaitable<void> Service::handleMail(service::Inbound& in) {
  auto env = EnvelopeFromJSON(in.request);
  if (!env) {
    // Without a readable envelope there is no ID to answer about, so the stream is reset instead
    // of acknowledged.
    in.stream.Reset();
    co_return;
  }
  std::vector<fs::path> tmpFiles;
  Ack ack;
  if (env->Type == "leido") {
    ack = co_await acceptReceipt(*env, in.from);
  } else {
    ack = co_await receiveMessage(in, *env, tmpFiles);
  }
  std::error_code ec;
  // Removed whatever the verdict, as accepted attachments have been handed to the store by now.
  // The error code overload keeps a file that is already gone from throwing.
  for (const auto& f : tmpFiles) fs::remove(f, ec);
  // ID, time and status are all part of the signed digest, so they are filled in before SignAck.
  // An empty status becomes "entregado" or "error", and the sender treats "error" as a reason to
  // retry.
  ack.ID = env->ID;
  ack.TS = util::UnixNow();
  if (ack.Status.empty()) ack.Status = ack.OK ? "entregado" : "error";
  SignAck(ack, ctx_.PrivateKey());
  (void)co_await service::writeMsg(in.stream, ToJSON(ack));
}

// Decides whether the connected peer may speak for the domain: it must be the host named in the
// record, or hold the owner's key. Returns the record so the caller can check the envelope's
// signature against its owner.
asio::awaitable<Result<names::Record>> Service::verifySender(std::string domain, p2p::PeerId from) {
  std::optional<names::Record> record;
  // The local record is preferred, and the network is asked only when there is none, so a known
  // sender costs no lookup.
  if (auto local = names_.store().Get(domain)) record = *local;
  if (!record) {
    auto look = [this](std::string name) -> asio::awaitable<Result<names::Record>> {
      co_return co_await names_.Resolve(std::move(name));
    };
    auto found = co_await within(look(domain), kSenderResolveLimit);
    if (found && *found) record = **found;
  }
  if (!record) co_return Fail("dominio del remitente desconocido", ErrorKind::NotFound);
  if (from.ToBase58() == record->Host) co_return *record;
  if (!record->Owner.empty()) {
    // Lets the owner send from a node other than the listed host. Some peer ids contain their
    // public key; for the others it is looked up in the peerstore.
    std::optional<p2p::crypto::PublicKey> key = from.ExtractPublicKey();
    if (!key) {
      if (auto host = ctx_.Host()) key = host->Peerstore().PublicKey(from);
    }
    if (key) {
      auto owner = names::OwnerString(*key);
      if (owner && *owner == record->Owner) co_return *record;
    }
  }
  // The kind matters to receiveMessage: Forbidden is refused for good, while the NotFound above is
  // answered as temporary, since the record may be found later.
  co_return Fail("el dominio del remitente no pertenece al nodo emisor", ErrorKind::Forbidden);
}

asio::awaitable<Ack> Service::receiveMessage(service::Inbound& in, const Envelope& env,
                                             std::vector<fs::path>& tmpFiles) {
  // Everything that can be judged from the envelope is judged before a byte
  // of an attachment is written, so a stranger cannot fill the disk.
  if (env.ID.empty() || env.From.empty() || env.To.empty()) co_return refused(env.ID, "correo incompleto");
  if (env.Body.size() > kMaxBodyBytes) co_return refused(env.ID, "cuerpo demasiado grande");
  if (env.Attachments.size() > kMaxAttachments) co_return refused(env.ID, "demasiados adjuntos");
  std::int64_t total = 0;
  for (const auto& a : env.Attachments) {
    // A negative size is refused before the sum below, whose overflow test would itself overflow
    // on it.
    if (a.Size < 0 || !IsHash(a.Hash)) co_return refused(env.ID, "adjunto mal formado");
    // Saturates instead of wrapping, so a few huge announced sizes end up at INT64_MAX and fail
    // the limit check, rather than turning into a small or negative total.
    total = total > INT64_MAX - a.Size ? INT64_MAX : total + a.Size;
  }
  const std::int64_t limit = store_.Limit();
  if (total > limit) {
    co_return refused(env.ID, "los adjuntos superan el límite del destinatario (" + mib(limit) + " MB)");
  }
  auto from = ParseMailAddr(env.From);
  if (!from) co_return refused(env.ID, from.error().message);
  auto to = ParseMailAddr(env.To);
  if (!to) co_return refused(env.ID, to.error().message);
  auto record = co_await verifySender(from->domain, in.from);
  if (!record) {
    if (record.error().kind == ErrorKind::Forbidden) co_return refused(env.ID, record.error().message);
    co_return temporary(env.ID, record.error().message);
  }
  if (!VerifyMailSig(env, record->Owner)) co_return refused(env.ID, kBadSignature);
  std::string box = DisplayAddr(*to);
  if (!store_.HasMailbox(box)) {
    box = util::ToLowerASCII(env.To);
    if (!store_.HasMailbox(box)) co_return refused(env.ID, "el buzón destinatario no existe");
  }
  // Received before (even if deleted since): answered as it was, not stored again.
  auto seen = store_.With([&](Store::State& s) -> std::optional<Ack> {
    auto it = s.msgs.find(env.ID);
    // A sender repeats a message when our answer got lost, so the repeat must hear the same
    // verdict. One still in quarantine is reported as such, with its alert.
    if (it != s.msgs.end() && it->second.Folder == kQuarantine) return quarantined(env.ID, it->second.Alert);
    if (it != s.msgs.end() || s.seen.contains(env.ID)) return accepted(env.ID);
    return std::nullopt;
  });
  if (seen) co_return *seen;

  // The attachments, now that the sender is known.
  std::string buffered = in.reader.TakeBuffered();
  fs::path tmpDir = store_.TmpDir();
  // Attachments follow one another with no separators; the announced size alone tells where one
  // ends and the next begins. They must be read in envelope order.
  for (const auto& a : env.Attachments) {
    fs::path file = tmpDir / ("rx-" + util::NewID());
    // Listed before it is written, so that handleMail removes a partial file too. The position
    // also matters: later steps pair tmpFiles[i] with attachment i.
    tmpFiles.push_back(file);
    auto hash = co_await copyIn(in.stream, buffered, a.Size, file);
    // A broken transfer or a disk error may go better next time and is temporary. A complete file
    // with the wrong hash would be wrong again, so that is final.
    if (!hash) co_return temporary(env.ID, hash.error().message);
    if (*hash != a.Hash) co_return refused(env.ID, "el adjunto no coincide con su huella");
  }

  // Screening, off the I/O threads (ClamAV may take its time).
  std::vector<MailAttachment> attachments;
  std::vector<std::string> blocks;
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < env.Attachments.size(); ++i) {
    const auto& a = env.Attachments[i];
    auto file = tmpFiles[i];
    auto name = a.Name;
    // Screening gets the name as the sender wrote it; the cleaned form is only what is stored and
    // shown.
    auto scan = [this, name, file] { return ScanAttachment(name, file, clam_); };
    auto screened = co_await service::RunBlocking(ctx_, scan);
    if (!screened) co_return temporary(env.ID, "análisis interrumpido");
    MailAttachment m{CleanAttachName(a.Name), screened->mime, a.Size, a.Hash, screened->kind, false};
    if (screened->blocked) {
      blocks.push_back(m.Name + ": " + screened->reason);
    } else if (!screened->note.empty()) {
      notes.push_back(screened->note);
    }
    attachments.push_back(std::move(m));
  }
  std::string sender = DisplayAddr(*from);
  // The AI is asked only when the setting allows it and no attachment has been blocked, as the
  // message is bound for quarantine otherwise and a slow request would add nothing.
  if (!store_.Settings().NoAIScan && blocks.empty()) {
    std::vector<std::string> names;
    for (const auto& a : attachments) names.push_back(a.Name);
    auto [reason, note] = co_await aiReviewMail(sender, env.Subject, env.Body, names);
    if (!reason.empty()) {
      blocks = {reason};
    } else if (!note.empty()) {
      notes.push_back(note);
    }
  }

  MailMessage m;
  m.ID = env.ID;
  m.From = sender;
  m.To = box;
  m.Mailbox = box;
  m.Subject = CutText(env.Subject, kMaxSubjectBytes);
  m.Body = env.Body;
  m.Format = env.Format == "html" ? "html" : "texto";
  m.Folder = kInbox;
  m.TS = env.TS;
  m.Status = "recibido";
  m.Signature = env.Signature;
  m.FromPeer = in.from.ToBase58();
  std::vector<std::string> unique;
  for (const auto& n : notes) {
    // Several attachments usually give the same note. Two files that both say "tipo+firma, ClamAV
    // limpio" leave it once in Scan, in order of first appearance.
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  }
  m.Scan = util::Join(unique, " · ");
  // One reason is enough to quarantine the whole message. None of its attachments is then stored,
  // not even those that passed; they stay listed with Stored false and their temporary files are
  // removed by handleMail.
  if (!blocks.empty()) {
    m.Folder = kQuarantine;
    m.Status = "cuarentena";
    m.Alert = util::Join(blocks, " · ");
  } else {
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      attachments[i].Stored = static_cast<bool>(store_.StoreAttachment(tmpFiles[i], attachments[i].Hash));
    }
  }
  m.Attachments = std::move(attachments);

  // The duplicate check again and the store, under one lock; a save that
  // fails is undone and answered as a temporary failure, never as accepted.
  auto stored = store_.With([&](Store::State& s) -> std::optional<Ack> {
    // The first check was made before the transfer and the screening, during which the lock was
    // free. The same message may have arrived over another stream meanwhile, and then this copy is
    // dropped and answered as accepted.
    if (s.msgs.contains(m.ID) || s.seen.contains(m.ID)) return accepted(env.ID);
    s.msgs[m.ID] = m;
    s.seen[m.ID] = util::UnixNow();
    if (auto saved = store_.SaveLocked(); !saved) {
      s.msgs.erase(m.ID);
      s.seen.erase(m.ID);
      return temporary(env.ID, "error de disco en el destinatario");
    }
    // Keeps the list of known ids bounded by dropping the one with the earliest time. A message
    // whose id has been dropped is still recognised as long as it remains in msgs.
    while (s.seen.size() > kMaxSeenIDs) {
      auto oldest = std::min_element(s.seen.begin(), s.seen.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      s.seen.erase(oldest);
    }
    return std::nullopt;
  });
  if (stored) co_return *stored;
  json::object ev;
  ev["id"] = m.ID;
  ev["folder"] = m.Folder;
  ctx_.emit("mail", ev);
  if (!blocks.empty()) co_return quarantined(env.ID, m.Alert);
  co_return accepted(env.ID);
}

asio::awaitable<Ack> Service::acceptReceipt(const Envelope& env, const p2p::PeerId& from) {
  auto sender = ParseMailAddr(env.From);
  if (!sender) co_return refused(env.ID, sender.error().message);
  auto record = co_await verifySender(sender->domain, from);
  // Any failure to verify the sender is temporary here, unlike in receiveMessage, so the other
  // node keeps the receipt queued and tries again later.
  if (!record) co_return temporary(env.ID, record.error().message);
  if (!VerifyMailSig(env, record->Owner)) co_return refused(env.ID, kBadSignature);
  auto answer = store_.With([&](Store::State& s) -> Ack {
    auto it = s.msgs.find(env.RefID);
    if (it == s.msgs.end()) return refused(env.ID, "correo desconocido");
    auto& m = it->second;
    // Only the sender's copy can be marked as read by the other side: one in the sent or pending
    // folder, or one whose mailbox is its own author.
    bool own = m.Folder == kSent || m.Folder == kPending || m.Mailbox == m.From;
    // The receipt must come from the message's recipient and be addressed to its author. A
    // mismatch gets the same answer as an unknown id, so the reply does not tell whether the
    // message exists.
    if (!own || !SameAddr(env.From, m.To) || !SameAddr(env.To, m.From)) return refused(env.ID, "correo desconocido");
    // The first receipt fixes the time and signature. A repeat changes nothing but is still
    // accepted, so that its sender can drop it from the queue.
    if (m.ReadAt == 0) {
      m.ReadAt = env.TS;
      m.ReadSig = env.Signature;
      // A message that has been read must have arrived, even if its acknowledgement was lost.
      // Moving it to sent ends the retries.
      if (m.Status == "pendiente") {
        m.Status = "entregado";
        m.Folder = kSent;
        m.DeliveredAt = env.TS;
      }
      (void)store_.SaveLocked();
    }
    return accepted(env.ID, "leido");
  });
  if (answer.OK) {
    json::object ev;
    ev["id"] = env.RefID;
    ev["status"] = "leido";
    ctx_.emit("mail", ev);
  }
  co_return answer;
}

// ---- AI ------------------------------------------------------------------------

asio::awaitable<std::pair<std::string, std::string>> Service::aiReviewMail(std::string sender, std::string subject,
                                                                           std::string body,
                                                                           std::vector<std::string> names) {
  // The pair is a reason to quarantine and a note for Scan. Both are empty when there is no AI, so
  // the message passes with no trace of a review.
  if (!HasAI()) co_return std::pair<std::string, std::string>();
  std::string user = "Remitente: " + sender + "\nAsunto: " + subject + "\nAdjuntos: " + util::Join(names, ", ") +
                     "\n---\n" + CutText(body, 4000);
  std::string system =
      "Eres el filtro antifraude de Korvmail, ejecutado en el ordenador del destinatario. Analiza el correo\n"
      "(remitente, asunto, cuerpo y nombres de adjuntos) y valora si es phishing, estafa, suplantación, petición de\n"
      "contraseñas/pagos urgentes o enlaces engañosos. Responde SOLO JSON: "
      "{\"riesgo\":\"bajo|medio|alto\",\"motivo\":\"frase corta en español\"}.";
  json::object sys;
  sys["role"] = "system";
  sys["content"] = system;
  json::object usr;
  usr["role"] = "user";
  usr["content"] = user;
  json::object req;
  req["model"] = ai_->Default();
  req["temperature"] = 0;
  req["messages"] = json::array{sys, usr};
  auto ask = [this](std::string body) -> asio::awaitable<std::pair<unsigned, std::string>> {
    co_return co_await ai_->CompleteJSON(std::move(body));
  };
  auto answer = co_await within(ask(util::WriteCompact(req)), kAIReviewLimit);
  // A model that is slow or fails does not hold up the mail: the reason stays empty and only the
  // note records that no review took place.
  if (!answer || answer->first != 200) co_return std::pair<std::string, std::string>("", "IA no disponible");
  auto verdict = ai::ObjectInReply(ai::ExtractText(answer->second));
  if (!verdict) co_return std::pair<std::string, std::string>("", "IA sin veredicto");
  std::string risk = util::ToLowerASCII(util::TrimSpace(memberNoCase(*verdict, "riesgo")));
  // Only the high level quarantines, in Spanish or in English in case the model strays from the
  // requested words. Other levels just appear in the note.
  if (risk == "alto" || risk == "high") {
    std::string why = memberNoCase(*verdict, "motivo");
    co_return std::pair<std::string, std::string>("IA privada: " + (why.empty() ? "posible phishing o fraude" : why),
                                                  "IA riesgo alto");
  }
  co_return std::pair<std::string, std::string>("", "IA riesgo " + risk);
}

asio::awaitable<Result<std::pair<std::string, std::string>>> Service::DraftMailIA(std::string prompt,
                                                                                  std::string format,
                                                                                  std::string model) {
  if (ai_ == nullptr) co_return Fail("IA no disponible", ErrorKind::Unavailable);
  format = format == "html" ? "html" : "texto";
  std::string system =
      "Eres un asistente de correo de Korvel (Korvmail). El usuario te pide redactar un mensaje.\n"
      "Responde SOLO con JSON: {\"subject\":\"...\",\"body\":\"...\"} sin markdown ni explicaciones.\n";
  system += format == "html"
                ? "El body debe ser HTML5 estático con clases Bootstrap 5 (sin <script>, sin eventos, sin iframes, sin "
                  "formularios, sin javascript:). Incluye estructura semántica (p, h1-h3, ul, table, etc.)."
                : "El body debe ser texto plano.";
  if (model.empty()) model = ai_->Default();
  json::object sys;
  sys["role"] = "system";
  sys["content"] = system;
  json::object usr;
  usr["role"] = "user";
  usr["content"] = prompt;
  json::object req;
  req["model"] = model;
  req["temperature"] = 0.4;
  req["messages"] = json::array{sys, usr};
  auto [status, body] = co_await ai_->CompleteJSON(util::WriteCompact(req));
  // Extracted before the status is checked because the error message below quotes it too.
  std::string text = ai::ExtractText(body);
  if (status != 200) {
    co_return Fail("IA no disponible (HTTP " + std::to_string(status) + "): " + text, ErrorKind::Unavailable);
  }
  auto draft = ai::ObjectInReply(text);
  // Models do not always keep to JSON. The trimmed reply then becomes the body as it is, so the
  // user still gets a draft to edit instead of an error.
  if (!draft) co_return std::pair<std::string, std::string>(kDraftSubject, std::string(util::TrimSpace(text)));
  std::string subject = memberNoCase(*draft, "subject");
  co_return std::pair<std::string, std::string>(subject.empty() ? kDraftSubject : subject, memberNoCase(*draft, "body"));
}

}  // namespace korvel::mail
