/*
 * Converts chat messages and file references to and from JSON and applies the limits on their
 * contents. MessageFromJSON checks only the types of members; BoundRemote then checks the id and
 * file reference and shortens long fields, so a message from another node needs both, in that
 * order. CheckOutgoingText refuses overlong text instead of cutting it.
 */
#include "chat/message.hpp"

#include <algorithm>

#include "cas/files.hpp"
#include "util/strings.hpp"

namespace korvel::chat {

namespace json = boost::json;

namespace {

constexpr const char* kBadMessage = "mensaje no válido";

// True for an empty string, so callers check the length as well.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool readInteger(const json::object& o, std::string_view key, std::int64_t& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->as_int64();
    return true;
  }
  // An integer may be held as unsigned even when it is small. Up to 9223372036854775807 it
  // converts unchanged; a larger one is refused, as the cast could not keep its value.
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->as_uint64());
    return true;
  }
  return false;
}

std::string cut(std::string_view s, std::size_t max) { return std::string(util::CutUTF8(s, max)); }

}  // namespace

json::object ToJSON(const FileRef& f) {
  json::object o;
  o["hash"] = f.Hash;
  o["name"] = f.Name;
  o["size"] = f.Size;
  o["mime"] = f.Mime;
  return o;
}

// Empty To, Group and Status and an absent File are left out. MessageFromJSON leaves their
// defaults in place, so the message reads back equal.
json::object ToJSON(const ChatMessage& m) {
  json::object o;
  o["id"] = m.ID;
  o["from"] = m.From;
  o["from_alias"] = m.FromAlias;
  if (!m.To.empty()) o["to"] = m.To;
  if (!m.Group.empty()) o["group"] = m.Group;
  o["text"] = m.Text;
  if (m.File) o["file"] = ToJSON(*m.File);
  o["ts"] = m.TS;
  if (!m.Status.empty()) o["status"] = m.Status;
  return o;
}

// Checks types only: an empty object yields a default FileRef, and a negative size passes until
// BoundRemote refuses it.
Result<FileRef> FileRefFromJSON(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return Fail("archivo no válido");
  FileRef f;
  if (!ReadText(*o, "hash", f.Hash) || !ReadText(*o, "name", f.Name) || !readInteger(*o, "size", f.Size) ||
      !ReadText(*o, "mime", f.Mime))
    return Fail("archivo no válido");
  return f;
}

Result<ChatMessage> MessageFromJSON(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return Fail(kBadMessage);
  ChatMessage m;
  if (!ReadText(*o, "id", m.ID) || !ReadText(*o, "from", m.From) || !ReadText(*o, "from_alias", m.FromAlias) ||
      !ReadText(*o, "to", m.To) || !ReadText(*o, "group", m.Group) || !ReadText(*o, "text", m.Text) ||
      !readInteger(*o, "ts", m.TS) || !ReadText(*o, "status", m.Status))
    return Fail(kBadMessage);
  // A null file counts as no file, but a malformed one rejects the whole message.
  if (const auto* file = o->if_contains("file"); file != nullptr && !file->is_null()) {
    auto f = FileRefFromJSON(*file);
    if (!f) return Fail(kBadMessage);
    m.File = std::move(*f);
  }
  return m;
}

bool ReadText(const json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool IsMessageID(std::string_view id) { return id.size() == 24 && isLowerHex(id); }

Result<ChatMessage> BoundRemote(ChatMessage m) {
  if (!IsMessageID(m.ID)) return Fail(kBadMessage);
  // Limits count bytes, not characters: a two-byte character starting after byte 39 would end at
  // 41, so it is dropped and 39 bytes stay.
  m.FromAlias = cut(m.FromAlias, kMaxAliasBytes);
  m.Text = cut(m.Text, kMaxTextBytes);
  if (m.File) {
    if (m.File->Hash.size() != 64 || !isLowerHex(m.File->Hash) || m.File->Size < 0) return Fail(kBadMessage);
    m.File->Name = cas::cleanName(m.File->Name);
    m.File->Mime = cut(m.File->Mime, kMaxMimeBytes);
  }
  return m;
}

// Trimming serves only the emptiness test; the length is that of the text as given, so 65536 bytes
// pass and 65537 fail. Blank text is accepted when a file goes with it.
Result<void> CheckOutgoingText(std::string_view text, bool withFile) {
  if (util::TrimSpace(text).empty() && !withFile) return Fail("mensaje vacío");
  if (text.size() > kMaxTextBytes) return Fail("mensaje demasiado largo (máximo 65536 bytes)");
  return {};
}

}  // namespace korvel::chat
