/*
 * Holds mailboxes, folders, messages, settings, seen ids and waiting read receipts in memory as
 * state_, guarded by mu_, and mirrors them to mail.json. The constructor loads that file once and
 * adds the system folders it lacks. Methods that change state do so under the lock and call
 * saveLocked before letting go of it; readers hand out copies, so callers hold nothing that points
 * into state_. Attachment files lie apart in "adjuntos", named by hash, and messages refer to them
 * by that hash. Marking a message read may queue a receipt, built by the makeReceipt hook under
 * the lock and announced through receiptQueued after it is released.
 */
#include "mail/store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>

#include "mail/address.hpp"
#include "names/policy.hpp"
#include "util/clock.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

namespace korvel::mail {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Not a stored folder but a view that Messages accepts in place of a folder id: all mail except
// trash and quarantine.
constexpr const char* kChatView = "_chat";
// Compared with the size in bytes of the trimmed name.
constexpr std::size_t kMaxFolderName = 40;

// The id is the key in state_.folders. The name is used only when ensureSystemFolders creates the
// entry, so a folder already in mail.json keeps the name stored there.
struct SystemFolder {
  const char* id;
  const char* name;
};
// In the order the listings show them.
constexpr SystemFolder kSystemFolders[] = {
    {kInbox, "Entrada"}, {kPending, "Pendientes"}, {kSent, "Enviados"}, {kQuarantine, "Cuarentena"}, {kTrash, "Papelera"},
};

// Goes by the table and not by the System flag read from mail.json, so that flag does not decide
// what may be renamed or deleted.
bool isSystem(const std::string& id) {
  return std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders),
                     [&](const SystemFolder& f) { return id == f.id; });
}

// A missing key and a value of another type both read as empty, so one odd field does not stop the
// rest from loading.
std::string text(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Values above INT64_MAX are capped: 9223372036854775808 reads as 9223372036854775807. Anything
// that is not an integer, such as 1.5 or "7", reads as 0.
std::int64_t integer(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), INT64_MAX));
  return 0;
}
// Only a JSON true counts; 1 and "true" read as false.
bool flag(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  return v != nullptr && v->is_bool() && v->as_bool();
}
// An empty text is left out of the file. Since text() reads a missing key as empty, nothing is
// lost on the way back.
void putText(json::object& o, const char* k, const std::string& v) {
  if (!v.empty()) o[k] = v;
}
// The same bargain for zero, which integer() gives back for a missing key.
void putInt(json::object& o, const char* k, std::int64_t v) {
  if (v != 0) o[k] = v;
}

}  // namespace

std::string CutText(std::string_view s, std::size_t max) { return std::string(util::CutUTF8(s, max)); }

// Upper-case digits are refused, so one digest has one spelling. AttachPath relies on this check:
// what passes holds no slash or dot and can only name a file directly inside the attachment
// directory.
bool IsHash(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Reads the file in blocks, so memory use does not grow with its size. The size returned is the
// count of bytes hashed, not what the file system reports.
Result<std::pair<std::string, std::int64_t>> HashFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("no se pudo leer " + file.filename().string(), ErrorKind::Internal);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(262144);
  std::int64_t size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A short last read sets the stream's fail state but still delivers its bytes, so they are
    // counted before the loop tests the stream again. A 300000-byte file gives 262144 and then
    // 37856; one of exactly 262144 gives a second read of 0, which ends the loop.
    auto n = in.gcount();
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    size += n;
  }
  // Only bad() tells a read error here, because reaching the end of the file also sets the fail
  // bit. The result is acted on after the context is freed, so the error path does not leak it.
  bool failed = in.bad();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (failed) return Fail("no se pudo leer " + file.filename().string(), ErrorKind::Internal);
  return std::pair<std::string, std::int64_t>(
      util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)), size);
}

json::object ToJSON(const Mailbox& b) {
  json::object o;
  o["address"] = b.Address;
  o["local"] = b.Local;
  o["domain"] = b.Domain;
  o["created"] = b.Created;
  return o;
}

json::object ToJSON(const MailFolder& f) {
  json::object o;
  o["id"] = f.ID;
  o["name"] = f.Name;
  o["system"] = f.System;
  o["created"] = f.Created;
  return o;
}

json::object ToJSON(const MailAttachment& a) {
  json::object o;
  o["name"] = a.Name;
  o["mime"] = a.Mime;
  o["size"] = a.Size;
  o["hash"] = a.Hash;
  putText(o, "kind", a.Kind);
  // Written only when true; AttachmentFromJSON reads a missing key as false.
  if (a.Stored) o["stored"] = true;
  return o;
}

// A value that is not an object gives an attachment with default fields, not an error.
MailAttachment AttachmentFromJSON(const json::value& v) {
  MailAttachment a;
  const auto* o = v.if_object();
  if (o == nullptr) return a;
  a.Name = text(*o, "name");
  a.Mime = text(*o, "mime");
  a.Size = integer(*o, "size");
  a.Hash = text(*o, "hash");
  a.Kind = text(*o, "kind");
  a.Stored = flag(*o, "stored");
  return a;
}

// Keys from "id" to "read" are always present, the others only when they hold something. A new
// field needs a line here, one in MessageFromJSON and one in fingerprint; without the last, a
// change to that field alone would leave the old text in the save cache.
json::object ToJSON(const MailMessage& m) {
  json::object o;
  o["id"] = m.ID;
  o["from"] = m.From;
  o["to"] = m.To;
  o["subject"] = m.Subject;
  o["body"] = m.Body;
  o["format"] = m.Format;
  o["folder"] = m.Folder;
  o["mailbox"] = m.Mailbox;
  o["ts"] = m.TS;
  o["read"] = m.Read;
  putText(o, "status", m.Status);
  putText(o, "error", m.Error);
  putText(o, "signature", m.Signature);
  putText(o, "from_peer", m.FromPeer);
  if (!m.Attachments.empty()) {
    json::array list;
    for (const auto& a : m.Attachments) list.push_back(ToJSON(a));
    o["attachments"] = std::move(list);
  }
  putInt(o, "delivered_at", m.DeliveredAt);
  putInt(o, "read_at", m.ReadAt);
  if (m.AckVerified) o["ack_verified"] = true;
  putText(o, "read_sig", m.ReadSig);
  putInt(o, "attempts", m.Attempts);
  putInt(o, "next_try", m.NextTry);
  putInt(o, "last_try", m.LastTry);
  if (m.ReceiptSent) o["receipt_sent"] = true;
  putText(o, "alert", m.Alert);
  putText(o, "scan", m.Scan);
  return o;
}

// The inverse of ToJSON. Keys left out come back as empty, zero or false, and a value that is not
// an object gives a default message.
MailMessage MessageFromJSON(const json::value& v) {
  MailMessage m;
  const auto* o = v.if_object();
  if (o == nullptr) return m;
  m.ID = text(*o, "id");
  m.From = text(*o, "from");
  m.To = text(*o, "to");
  m.Subject = text(*o, "subject");
  m.Body = text(*o, "body");
  m.Format = text(*o, "format");
  m.Folder = text(*o, "folder");
  m.Mailbox = text(*o, "mailbox");
  m.TS = integer(*o, "ts");
  m.Read = flag(*o, "read");
  m.Status = text(*o, "status");
  m.Error = text(*o, "error");
  m.Signature = text(*o, "signature");
  m.FromPeer = text(*o, "from_peer");
  if (const auto* list = o->if_contains("attachments"); list && list->is_array()) {
    for (const auto& a : list->as_array()) m.Attachments.push_back(AttachmentFromJSON(a));
  }
  m.DeliveredAt = integer(*o, "delivered_at");
  m.ReadAt = integer(*o, "read_at");
  m.AckVerified = flag(*o, "ack_verified");
  m.ReadSig = text(*o, "read_sig");
  m.Attempts = integer(*o, "attempts");
  m.NextTry = integer(*o, "next_try");
  m.LastTry = integer(*o, "last_try");
  m.ReceiptSent = flag(*o, "receipt_sent");
  m.Alert = text(*o, "alert");
  m.Scan = text(*o, "scan");
  return m;
}

json::object ToJSON(const MailSettings& s) {
  json::object o;
  o["no_read_receipts"] = s.NoReadReceipts;
  o["max_attach_mb"] = s.MaxAttachMB;
  o["no_ai_scan"] = s.NoAIScan;
  o["view"] = s.View;
  return o;
}

// Works as a partial update: s comes in with the current values, and only the keys present replace
// them. Keys match in either case and unknown ones are ignored. The first value of a wrong type
// ends it with an error, and since s is a copy the caller's settings stay as they were.
Result<MailSettings> SettingsFromJSON(const json::object& o, MailSettings s) {
  for (const auto& [key, v] : o) {
    std::string k = util::ToLowerASCII(key);
    // A null means the same as a missing key: the value stays.
    if (v.is_null()) continue;
    if (k == "no_read_receipts" || k == "no_ai_scan") {
      if (!v.is_bool()) return Fail("JSON inválido: \"" + k + "\" debe ser true o false");
      (k == "no_read_receipts" ? s.NoReadReceipts : s.NoAIScan) = v.as_bool();
    } else if (k == "max_attach_mb") {
      if (!v.is_int64() && !v.is_uint64()) return Fail("JSON inválido: \"max_attach_mb\" debe ser un número entero");
      // The parser yields an unsigned value only for numbers beyond INT64_MAX, so it is taken as
      // over the maximum. Clamping to one step outside the range makes the cast to int fit while
      // still showing which side was exceeded: -500 becomes -1, which SetSettings turns into the
      // default, and a huge number becomes kMaxAttachMB + 1, which it lowers to the maximum.
      std::int64_t mb = v.is_int64() ? v.as_int64() : kMaxAttachMB + 1;
      s.MaxAttachMB = static_cast<int>(std::clamp<std::int64_t>(mb, -1, kMaxAttachMB + 1));
    } else if (k == "view") {
      if (!v.is_string()) return Fail("JSON inválido: \"view\" debe ser un texto");
      s.View = std::string(v.as_string());
    }
  }
  return s;
}

// ---- the store ---------------------------------------------------------------

Store::Store(const fs::path& dataDir, Ownership ownership)
    : dir_(dataDir / "mail"), file_(dir_ / "mail.json"), ownership_(std::move(ownership)) {
  (void)util::MakeDirs(dir_ / "adjuntos");
  // Needs dir_ and file_ in place, and must finish before Folders() is called, which expects the
  // system folders to exist.
  load();
}

// Tolerant by section: one that is missing or of the wrong type is skipped and the others still
// load. With no state to read, the store starts with just the system folders.
void Store::load() {
  std::lock_guard lock(mu_);
  if (auto v = util::LoadStateFile(file_)) {
    const auto& o = v->as_object();
    if (const auto* boxes = o.if_contains("boxes"); boxes && boxes->is_object()) {
      for (const auto& [addr, b] : boxes->as_object()) {
        if (!b.is_object()) continue;
        Mailbox box{text(b.as_object(), "address"), text(b.as_object(), "local"), text(b.as_object(), "domain"),
                    integer(b.as_object(), "created")};
        // Stored under the key from the file, not the "address" inside the entry; later lookups go
        // by this key.
        state_.boxes[std::string(addr)] = box;
      }
    }
    if (const auto* folders = o.if_contains("folders"); folders && folders->is_object()) {
      for (const auto& [id, f] : folders->as_object()) {
        if (!f.is_object()) continue;
        state_.folders[std::string(id)] = MailFolder{text(f.as_object(), "id"), text(f.as_object(), "name"),
                                                     flag(f.as_object(), "system"), integer(f.as_object(), "created")};
      }
    }
    if (const auto* msgs = o.if_contains("msgs"); msgs && msgs->is_object()) {
      for (const auto& [id, m] : msgs->as_object()) state_.msgs[std::string(id)] = MessageFromJSON(m);
    }
    if (const auto* s = o.if_contains("settings"); s && s->is_object()) {
      // Starts from defaults, and one setting of a wrong type discards the whole section, leaving
      // the defaults.
      if (auto read = SettingsFromJSON(s->as_object(), MailSettings{})) state_.settings = *read;
    }
    if (const auto* seen = o.if_contains("seen"); seen && seen->is_object()) {
      // An id whose time is not an integer is kept with time 0, so it still counts as seen.
      for (const auto& [id, ts] : seen->as_object()) state_.seen[std::string(id)] = ts.is_int64() ? ts.as_int64() : 0;
    }
    if (const auto* r = o.if_contains("receipts"); r && r->is_array()) {
      for (const auto& e : r->as_array()) {
        if (!e.is_object()) continue;
        const auto* env = e.as_object().if_contains("env");
        // Without its envelope there is nothing to send, so the entry is dropped.
        if (env == nullptr || !env->is_object()) continue;
        state_.receipts.push_back(
            PendingReceipt{env->as_object(), integer(e.as_object(), "attempts"), integer(e.as_object(), "next_try")});
      }
    }
  }
  // Comes after the file is read, so that it adds only the folders still lacking.
  ensureSystemFolders();
}

// Expects mu_ to be held. It does not save; folders added here reach the disk with the next
// change.
void Store::ensureSystemFolders() {
  for (const auto& f : kSystemFolders) {
    if (!state_.folders.contains(f.id)) state_.folders[f.id] = MailFolder{f.id, f.name, true, util::UnixNow()};
  }
}

// For callers that do not hold mu_; code already under the lock uses saveLocked.
void Store::Save() {
  std::lock_guard lock(mu_);
  saveLocked();
}

namespace {

// Text written at a nesting depth: every line after the first moves right
// by depth blanks. JSON strings never hold a raw line feed, so every line
// feed here is layout.
std::string nest(std::string_view text, int depth) {
  std::string out;
  // The extra sixteenth is a guess at the room the added blanks take; the string grows if it is
  // not enough.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(static_cast<std::size_t>(depth), ' ');
  }
  return out;
}

// What tells whether a stored message changed since its text was made:
// every field but the body in full, and the body by size and hash (bodies
// never change once a message is stored, but a cheap check costs little).
std::string fingerprint(const MailMessage& m) {
  std::string p;
  p.reserve(512 + m.Subject.size() + m.Error.size() + m.Alert.size() + m.Scan.size());
  for (const std::string* f : {&m.ID, &m.From, &m.To, &m.Subject, &m.Format, &m.Folder, &m.Mailbox, &m.Status,
                               &m.Error, &m.Signature, &m.FromPeer, &m.ReadSig, &m.Alert, &m.Scan}) {
    // The length before each text keeps neighbours apart: "ab" then "c" gives 2:ab1:c, while "a"
    // then "bc" gives 1:a2:bc. Plain joining would make the two look equal and the change would
    // not be saved.
    p += std::to_string(f->size());
    p += ':';
    p += *f;
  }
  for (std::int64_t n : {m.TS, m.DeliveredAt, m.ReadAt, m.Attempts, m.NextTry, m.LastTry}) {
    p += std::to_string(n);
    // The comma does the same for numbers: 1 and 23 differ from 12 and 3.
    p += ',';
  }
  p += m.Read ? 'r' : '-';
  p += m.AckVerified ? 'v' : '-';
  p += m.ReceiptSent ? 's' : '-';
  for (const auto& a : m.Attachments) {
    p += std::to_string(a.Name.size()) + ":" + a.Name + a.Mime + "|" + std::to_string(a.Size) + a.Hash + a.Kind +
         (a.Stored ? "+" : "-");
  }
  // The hash lives only in the in-memory cache, so it need not be the same from one run of the
  // program to the next.
  p += std::to_string(m.Body.size()) + ":" + std::to_string(std::hash<std::string_view>{}(m.Body));
  return p;
}

}  // namespace

// The caller must hold mu_. The whole document is built in memory first and then written in one
// call.
Result<void> Store::SaveLocked() {
  // The file is one JSON document, but messages do not change once
  // delivered, read or moved: each keeps its text from the last save and
  // only the ones that changed are written out again. At ten thousand
  // messages this is what keeps a change from costing a second.
  std::size_t msgsBytes = 2;
  // This pass brings each cached text up to date and adds up the sizes; appendMsgs later only
  // copies from the cache.
  for (auto& [id, m] : state_.msgs) {
    auto& cached = msgText_[id];
    std::string print = fingerprint(m);
    if (cached.first != print) {
      cached.first = std::move(print);
      // Depth 2 matches the two blanks written before each id inside "msgs".
      cached.second = nest(util::WriteIndented(ToJSON(m)), 2);
    }
    // The 8 covers what surrounds each entry: comma, line feed, two blanks, two quotes, colon and
    // blank.
    msgsBytes += cached.second.size() + id.size() + 8;
  }
  auto appendMsgs = [&](std::string& out) {
    if (state_.msgs.empty()) {
      out += "{}";
      return;
    }
    out += "{";
    bool first = true;
    for (const auto& [id, m] : state_.msgs) {
      out += first ? "\n  " : ",\n  ";
      first = false;
      util::AppendQuoted(out, id);
      out += ": ";
      out += msgText_[id].second;
    }
    out += "\n }";
  };
  // Drops the texts of messages that are gone, which would otherwise stay in memory for as long as
  // the store lives.
  std::erase_if(msgText_, [&](const auto& e) { return !state_.msgs.contains(e.first); });

  json::object boxes;
  for (const auto& [k, b] : state_.boxes) boxes[k] = ToJSON(b);
  json::object folders;
  for (const auto& [k, f] : state_.folders) folders[k] = ToJSON(f);
  // A list keeps the members in the order they are added, which is their order in the file.
  std::vector<std::pair<const char*, json::value>> members;
  members.emplace_back("boxes", std::move(boxes));
  members.emplace_back("folders", std::move(folders));
  members.emplace_back("msgs", nullptr);  // placed from msgs above
  members.emplace_back("settings", ToJSON(state_.settings));
  // Like the receipts below, left out when empty; load takes a missing section as empty.
  if (!state_.seen.empty()) {
    json::object seen;
    for (const auto& [id, ts] : state_.seen) seen[id] = ts;
    members.emplace_back("seen", std::move(seen));
  }
  if (!state_.receipts.empty()) {
    json::array receipts;
    for (const auto& r : state_.receipts) {
      json::object e;
      e["env"] = r.Env;
      e["attempts"] = r.Attempts;
      e["next_try"] = r.NextTry;
      receipts.push_back(std::move(e));
    }
    members.emplace_back("receipts", std::move(receipts));
  }
  // The buffer is kept from one save to the next: fresh memory of this
  // size costs more in page faults than everything else here.
  std::string& out = saveBuf_;
  out.clear();
  // The 65536 is room for everything besides the messages; past that the string simply grows.
  out.reserve(msgsBytes + 65536);
  out += "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\n " : ",\n ";
    util::AppendQuoted(out, members[i].first);
    out += ": ";
    // Compared as text: the names are plain pointers, and == on those would compare addresses.
    if (std::string_view(members[i].first) == "msgs") {
      appendMsgs(out);
    } else {
      out += nest(util::WriteIndented(members[i].second), 1);
    }
  }
  out += "\n}";
  auto written = util::WriteFileAtomic(file_, out);
  // Logged as well as returned, so a failed write leaves a trace even when the result is dropped.
  // The change stays in state_ and goes out with the next save that succeeds.
  if (!written) util::Log("no se pudo guardar {}: {}", file_.string(), written.error().message);
  return written;
}

// Both parts are normalised before they are checked, so " Ana " is tested and stored as "ana". The
// checks run before the lock is taken, and ownership comes last, after the address is known to be
// well formed.
Result<Mailbox> Store::CreateMailbox(std::string_view localIn, std::string_view domainIn) {
  std::string local = util::ToLowerASCII(util::TrimSpace(localIn));
  auto domain = names::NormalizeName(domainIn);
  if (!domain) return std::unexpected(domain.error());
  if (auto ok = CheckLocalPart(local); !ok) return std::unexpected(ok.error());
  if (!OwnsDomain(*domain)) return Fail(kNotOwner, ErrorKind::Forbidden);
  Mailbox b{DisplayAddr(Address{local, *domain}), local, *domain, util::UnixNow()};
  std::lock_guard lock(mu_);
  // Creating a mailbox twice is no error: the first one comes back with its original creation time
  // and nothing is written.
  if (auto it = state_.boxes.find(b.Address); it != state_.boxes.end()) return it->second;
  state_.boxes[b.Address] = b;
  saveLocked();
  return b;
}

Result<void> Store::DeleteMailbox(std::string_view addressIn) {
  std::string address = util::ToLowerASCII(util::TrimSpace(addressIn));
  std::lock_guard lock(mu_);
  if (state_.boxes.erase(address) == 0) return Fail("buzón no encontrado", ErrorKind::NotFound);
  // Removes the mail held in this box, whatever its folder. Messages from this address held in
  // another box stay.
  std::erase_if(state_.msgs, [&](const auto& e) { return e.second.Mailbox == address; });
  saveLocked();
  return {};
}

std::vector<Mailbox> Store::Mailboxes() const {
  std::lock_guard lock(mu_);
  std::vector<Mailbox> out;
  for (const auto& [k, b] : state_.boxes) out.push_back(b);
  return out;
}

bool Store::HasMailbox(std::string_view address) const {
  std::lock_guard lock(mu_);
  return state_.boxes.contains(util::ToLowerASCII(util::TrimSpace(address)));
}

std::vector<MailFolder> Store::Folders() const {
  std::lock_guard lock(mu_);
  std::vector<MailFolder> out;
  // at() throws on a missing key. It holds because load adds each system folder and DeleteFolder
  // refuses to remove one.
  for (const auto& f : kSystemFolders) out.push_back(state_.folders.at(f.id));
  std::vector<MailFolder> user;
  for (const auto& [id, f] : state_.folders) {
    if (!isSystem(id)) user.push_back(f);
  }
  // Compares bytes, so "Zeta" comes before "alfa". Two folders may share a name, and those keep
  // the order of the map.
  std::stable_sort(user.begin(), user.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

Result<MailFolder> Store::CreateFolder(std::string_view nameIn) {
  std::string name(util::TrimSpace(nameIn));
  if (name.empty() || name.size() > kMaxFolderName) return Fail("nombre de carpeta inválido (1–40 caracteres)");
  // The new id is the key, so a name already in use does not clash.
  MailFolder f{"f-" + util::NewID(), name, false, util::UnixNow()};
  std::lock_guard lock(mu_);
  state_.folders[f.ID] = f;
  saveLocked();
  return f;
}

Result<void> Store::RenameFolder(const std::string& id, std::string_view nameIn) {
  std::string name(util::TrimSpace(nameIn));
  if (name.empty() || name.size() > kMaxFolderName) return Fail("nombre inválido");
  std::lock_guard lock(mu_);
  // Existence is tested before the system rule, so an unknown id reports not found and not
  // forbidden.
  auto it = state_.folders.find(id);
  if (it == state_.folders.end()) return Fail(kNoFolder, ErrorKind::NotFound);
  if (isSystem(id)) return Fail("no se pueden renombrar las carpetas del sistema", ErrorKind::Forbidden);
  it->second.Name = name;
  saveLocked();
  return {};
}

Result<void> Store::DeleteFolder(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!state_.folders.contains(id)) return Fail(kNoFolder, ErrorKind::NotFound);
  if (isSystem(id)) return Fail("no se pueden eliminar las carpetas del sistema", ErrorKind::Forbidden);
  // Messages go back to the inbox before the folder disappears; otherwise they would point to a
  // folder that no listing shows.
  for (auto& [k, m] : state_.msgs) {
    if (m.Folder == id) m.Folder = kInbox;
  }
  state_.folders.erase(id);
  saveLocked();
  return {};
}

// An empty folder means all of them, trash and quarantine included, and an empty box means all
// mailboxes. Results are copies, newest first.
std::vector<MailMessage> Store::Messages(const std::string& folder, const std::string& box) const {
  std::vector<MailMessage> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, m] : state_.msgs) {
      if (folder == kChatView) {
        if (m.Folder == kTrash || m.Folder == kQuarantine) continue;
      } else if (!folder.empty() && m.Folder != folder) {
        continue;
      }
      // A message belongs to a box when it is held there or was sent from it, so filtering by one
      // address shows both sides of a conversation.
      if (!box.empty() && m.Mailbox != box && m.From != box) continue;
      out.push_back(m);
    }
  }
  // Sorting works on the copies, so it is done after the lock is released.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.TS > b.TS; });
  return out;
}

std::optional<MailMessage> Store::Message(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = state_.msgs.find(id);
  if (it == state_.msgs.end()) return std::nullopt;
  return it->second;
}

// Counts per folder plus "_total": two unread in the inbox and one in a user folder give 2, 1 and
// 3. A folder with nothing unread has no entry.
std::map<std::string, std::int64_t> Store::UnreadCounts() const {
  std::map<std::string, std::int64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, m] : state_.msgs) {
    if (m.Read || m.Folder == kTrash || m.Folder == kSent || m.Folder == kPending || m.Folder == kQuarantine) continue;
    ++out[m.Folder];
    ++out["_total"];
  }
  return out;
}

Result<void> Store::Move(const std::string& id, const std::string& folder) {
  std::lock_guard lock(mu_);
  auto it = state_.msgs.find(id);
  if (it == state_.msgs.end()) return Fail(kNoMessage, ErrorKind::NotFound);
  if (!state_.folders.contains(folder)) return Fail(kNoFolder, ErrorKind::NotFound);
  // Other methods look at the folder at the time they are called, so a move takes effect at once:
  // AttachmentFile, for one, refuses attachments only while the message is in quarantine.
  it->second.Folder = folder;
  saveLocked();
  return {};
}

// The caller holds mu_ and must save when this returns true. makeReceipt runs under that lock.
bool Store::queueReceiptLocked(MailMessage& m) {
  if (m.ReceiptSent || state_.settings.NoReadReceipts || m.Folder == kQuarantine || !makeReceipt) return false;
  auto env = makeReceipt(m);
  // ReceiptSent is still false here, so marking the message read again later makes another
  // attempt.
  if (!env) return false;
  // Set when the receipt is queued, not when it arrives, so a message queues at most one. Retries
  // belong to the queue entry, which starts with no attempts and a next try of 0.
  m.ReceiptSent = true;
  state_.receipts.push_back(PendingReceipt{std::move(*env), 0, 0});
  return true;
}

Result<void> Store::MarkRead(const std::string& id, bool read) {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    auto it = state_.msgs.find(id);
    if (it == state_.msgs.end()) return Fail(kNoMessage, ErrorKind::NotFound);
    auto& m = it->second;
    bool changed = m.Read != read;
    m.Read = read;
    // Receipts are for received mail only, which rules out sent, pending and quarantined messages
    // and those whose holder is also the sender. The test does not ask whether the state changed:
    // a message read while receipts were switched off can still queue one when opened later.
    if (read && m.Folder != kSent && m.Folder != kPending && m.Folder != kQuarantine && m.Mailbox != m.From) {
      queued = queueReceiptLocked(m);
    }
    // Opening a message already read rewrites nothing.
    if (changed || queued) saveLocked();
  }
  // Called once the lock is gone, so the hook may call back into the store.
  if (queued && receiptQueued) receiptQueued();
  return {};
}

// Deleting takes two steps: the first call moves the message to the trash, a second one there
// erases it. With permanent set, the first call erases. Only the record goes; the attachment file,
// which other messages may share, is not touched.
Result<void> Store::Delete(const std::string& id, bool permanent) {
  std::lock_guard lock(mu_);
  auto it = state_.msgs.find(id);
  if (it == state_.msgs.end()) return Fail(kNoMessage, ErrorKind::NotFound);
  if (permanent || it->second.Folder == kTrash) {
    state_.msgs.erase(it);
  } else {
    it->second.Folder = kTrash;
  }
  saveLocked();
  return {};
}

std::int64_t Store::EmptyTrash() {
  std::lock_guard lock(mu_);
  auto removed = std::erase_if(state_.msgs, [](const auto& e) { return e.second.Folder == kTrash; });
  // An already empty trash costs no write.
  if (removed > 0) saveLocked();
  return static_cast<std::int64_t>(removed);
}

MailSettings Store::Settings() const {
  std::lock_guard lock(mu_);
  // Defaults are filled in on the copy, so reading the settings does not alter what is stored.
  MailSettings s = state_.settings;
  if (s.MaxAttachMB <= 0) s.MaxAttachMB = kDefaultAttachMB;
  if (s.View.empty()) s.View = "lista";
  return s;
}

// Brings values into range before storing them and returns what was stored, which may differ from
// what was passed in.
MailSettings Store::SetSettings(MailSettings s) {
  if (s.MaxAttachMB <= 0) s.MaxAttachMB = kDefaultAttachMB;
  if (s.MaxAttachMB > kMaxAttachMB) s.MaxAttachMB = kMaxAttachMB;
  if (s.View != "chat") s.View = "lista";
  std::lock_guard lock(mu_);
  state_.settings = s;
  saveLocked();
  return s;
}

std::int64_t Store::Limit() const {
  std::lock_guard lock(mu_);
  // Applies the same default as Settings() but reads state_ directly, since that method takes mu_
  // itself.
  int mb = state_.settings.MaxAttachMB <= 0 ? kDefaultAttachMB : state_.settings.MaxAttachMB;
  // Widened before multiplying: 2048 MB is 2147483648 bytes, one more than a 32-bit int can hold.
  return static_cast<std::int64_t>(mb) * 1048576;
}

// A malformed hash gives an empty path, which callers must test for before using it.
fs::path Store::AttachPath(std::string_view hash) const {
  if (!IsHash(hash)) return {};
  return dir_ / "adjuntos" / std::string(hash);
}

fs::path Store::TmpDir() const {
  // Lies beside "adjuntos" under the same directory, so moving a finished file there is normally a
  // plain rename.
  fs::path tmp = dir_ / "tmp";
  (void)util::MakeDirs(tmp);
  return tmp;
}

Result<void> Store::StoreAttachment(const fs::path& source, const std::string& hash) const {
  fs::path target = AttachPath(hash);
  if (target.empty()) return Fail("hash inválido");
  std::error_code ec;
  // Files are named by their content, so one already there is taken as the same attachment. The
  // source then stays where it was, as it also does after the copy below; only the direct rename
  // consumes it.
  if (fs::exists(target, ec)) return {};
  fs::rename(source, target, ec);
  if (!ec) return {};
  // Another file system: copy next to the target, then move it into place.
  fs::path tmp = target;
  // The copy is made under another name in the target's directory, so the final name never shows a
  // half-written file.
  tmp += ".tmp";
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  // The copy may bring the source's mode along; it is replaced by owner read and write before the
  // file gets its final name.
  if (!ec) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (!ec) fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail("no se pudo guardar el adjunto: " + ec.message(), ErrorKind::Internal);
  }
  return {};
}

// Gives the path together with a copy of the attachment's record. It does not check that the file
// is on disk.
Result<std::pair<fs::path, MailAttachment>> Store::AttachmentFile(const std::string& id, std::size_t index) const {
  std::lock_guard lock(mu_);
  auto it = state_.msgs.find(id);
  if (it == state_.msgs.end() || index >= it->second.Attachments.size()) {
    return Fail("adjunto no encontrado", ErrorKind::NotFound);
  }
  const auto& a = it->second.Attachments[index];
  // Two separate bars: the file was not kept, or the message is in quarantine now.
  if (!a.Stored || it->second.Folder == kQuarantine) {
    return Fail("adjunto no disponible (bloqueado o en cuarentena)", ErrorKind::Forbidden);
  }
  fs::path p = AttachPath(a.Hash);
  // Hashes are not checked when mail.json is loaded, so a malformed one shows up here as an empty
  // path.
  if (p.empty()) return Fail("adjunto no encontrado", ErrorKind::NotFound);
  return std::pair<fs::path, MailAttachment>(p, a);
}

}  // namespace korvel::mail
