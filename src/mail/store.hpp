#pragma once
// The mail store: mailboxes under the node's own domains, folders, messages,
// settings and the queue of read receipts, in mail/mail.json, and the
// content-addressed attachment store in mail/adjuntos/. One mutex guards it
// all and is never held across the network.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace korvel::mail {

inline constexpr std::size_t kMaxSubjectBytes = 200;
inline constexpr std::size_t kMaxBodyBytes = 524288;
inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr int kDefaultAttachMB = 25;
inline constexpr int kMaxAttachMB = 200;
inline constexpr std::size_t kMaxSeenIDs = 20000;
inline constexpr const char* kNotOwner = "sólo puedes crear buzones de dominios que posea este nodo";
inline constexpr const char* kNoMessage = "mensaje no encontrado";
inline constexpr const char* kNoFolder = "carpeta no encontrada";

// Folder ids.
inline constexpr const char* kInbox = "entrada";
inline constexpr const char* kSent = "enviados";
inline constexpr const char* kPending = "pendientes";
inline constexpr const char* kTrash = "papelera";
inline constexpr const char* kQuarantine = "cuarentena";

struct Mailbox {
  std::string Address;  // local@<display form>
  std::string Local;
  std::string Domain;  // canonical
  std::int64_t Created = 0;
};

struct MailFolder {
  std::string ID;
  std::string Name;
  bool System = false;
  std::int64_t Created = 0;
};

struct MailAttachment {
  std::string Name;
  std::string Mime;
  std::int64_t Size = 0;
  std::string Hash;
  std::string Kind;
  bool Stored = false;
};

struct MailMessage {
  std::string ID, From, To, Subject, Body, Format, Folder, Mailbox;
  std::int64_t TS = 0;
  bool Read = false;
  std::string Status, Error, Signature, FromPeer;
  std::vector<MailAttachment> Attachments;
  std::int64_t DeliveredAt = 0, ReadAt = 0;
  bool AckVerified = false;
  std::string ReadSig;
  std::int64_t Attempts = 0, NextTry = 0, LastTry = 0;
  bool ReceiptSent = false;
  std::string Alert, Scan;
};

struct MailSettings {
  bool NoReadReceipts = false;
  int MaxAttachMB = kDefaultAttachMB;
  bool NoAIScan = false;
  std::string View = "lista";
};

// A read receipt waiting to be delivered: its envelope (as JSON) and its
// retry state.
struct PendingReceipt {
  boost::json::object Env;
  std::int64_t Attempts = 0;
  std::int64_t NextTry = 0;
};

boost::json::object ToJSON(const Mailbox& b);
boost::json::object ToJSON(const MailFolder& f);
boost::json::object ToJSON(const MailAttachment& a);
boost::json::object ToJSON(const MailMessage& m);
boost::json::object ToJSON(const MailSettings& s);
MailMessage MessageFromJSON(const boost::json::value& v);
MailAttachment AttachmentFromJSON(const boost::json::value& v);
// Over `base`: only the members present (and of the right type) change.
Result<MailSettings> SettingsFromJSON(const boost::json::object& o, MailSettings base);

// Cuts s to at most max bytes without splitting a UTF-8 character.
std::string CutText(std::string_view s, std::size_t max);

class Store {
 public:
  // Whether this node owns a (canonical) domain; the names it owns.
  struct Ownership {
    std::function<bool(const std::string& domain)> owns;
    std::function<std::vector<std::string>()> owned;
  };

  // Opens mail/ under the data directory. A damaged mail.json is set aside.
  Store(const std::filesystem::path& dataDir, Ownership ownership);

  // --- Mailboxes ---
  Result<Mailbox> CreateMailbox(std::string_view local, std::string_view domain);
  Result<void> DeleteMailbox(std::string_view address);
  std::vector<Mailbox> Mailboxes() const;
  bool HasMailbox(std::string_view address) const;
  std::vector<std::string> OwnedDomains() const { return ownership_.owned ? ownership_.owned() : std::vector<std::string>{}; }
  bool OwnsDomain(const std::string& domain) const { return ownership_.owns && ownership_.owns(domain); }

  // --- Folders ---
  std::vector<MailFolder> Folders() const;
  Result<MailFolder> CreateFolder(std::string_view name);
  Result<void> RenameFolder(const std::string& id, std::string_view name);
  Result<void> DeleteFolder(const std::string& id);

  // --- Messages ---
  // folder "_chat": everything but the trash and quarantine; "": all.
  std::vector<MailMessage> Messages(const std::string& folder, const std::string& box) const;
  std::optional<MailMessage> Message(const std::string& id) const;
  std::map<std::string, std::int64_t> UnreadCounts() const;
  Result<void> Move(const std::string& id, const std::string& folder);
  // Marking a received message read may queue a read receipt, made by
  // makeReceipt (null: none).
  Result<void> MarkRead(const std::string& id, bool read);
  Result<void> Delete(const std::string& id, bool permanent);
  std::int64_t EmptyTrash();

  // --- Settings ---
  MailSettings Settings() const;
  MailSettings SetSettings(MailSettings s);
  // Attachments per message, in bytes.
  std::int64_t Limit() const;

  // --- Attachments ---
  std::filesystem::path AttachPath(std::string_view hash) const;
  Result<void> StoreAttachment(const std::filesystem::path& source, const std::string& hash) const;
  Result<std::pair<std::filesystem::path, MailAttachment>> AttachmentFile(const std::string& id,
                                                                          std::size_t index) const;
  std::filesystem::path TmpDir() const;

  // --- For delivery and reception: run f under the lock, then save when
  // it returns true. ---
  struct State {
    std::map<std::string, Mailbox> boxes;
    std::map<std::string, MailFolder> folders;
    std::map<std::string, MailMessage> msgs;
    MailSettings settings;
    std::vector<PendingReceipt> receipts;
    // Ids of messages received (id -> when), also after they are deleted,
    // so that a replay is never stored again. Bounded: the oldest go first.
    std::map<std::string, std::int64_t> seen;
  };
  template <class F>
  auto With(F f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }
  // Writes mail.json; only from inside With. A failure is returned (and
  // logged) and memory stays as it is.
  Result<void> SaveLocked();
  void Save();
  // Called with the lock held when a read receipt is due for m; returns the
  // signed receipt envelope, or nothing.
  std::function<std::optional<boost::json::object>(const MailMessage& m)> makeReceipt;
  // Called (without the lock) after a receipt was queued.
  std::function<void()> receiptQueued;

 private:
  void load();
  void saveLocked() { (void)SaveLocked(); }
  void ensureSystemFolders();
  bool queueReceiptLocked(MailMessage& m);

  const std::filesystem::path dir_;
  const std::filesystem::path file_;
  const Ownership ownership_;
  mutable std::mutex mu_;
  State state_;
  // Each message's text in mail.json as last written, with what it was made
  // from (see SaveLocked).
  std::map<std::string, std::pair<std::string, std::string>> msgText_;
  std::string saveBuf_;
};

// Hex SHA-256 and size of a file.
Result<std::pair<std::string, std::int64_t>> HashFile(const std::filesystem::path& file);
bool IsHash(std::string_view s);

}  // namespace korvel::mail
