#pragma once
// A chat message as stored, sent and shown, and the checks a message from
// another node must pass before it is kept.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace korvel::chat {

inline constexpr const char* kPending = "pendiente";
inline constexpr const char* kSent = "enviado";
inline constexpr const char* kReceived = "recibido";

// Longest text kept of a message; the same bound as the alias and a file's
// name and type of a shared file.
inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr std::size_t kMaxAliasBytes = 40;
inline constexpr std::size_t kMaxMimeBytes = 100;

// A shared file a message points at.
struct FileRef {
  std::string Hash;
  std::string Name;
  std::int64_t Size = 0;
  std::string Mime;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct ChatMessage {
  std::string ID;
  std::string From;
  std::string FromAlias;
  std::string To;     // direct messages only
  std::string Group;  // group messages only
  std::string Text;
  std::optional<FileRef> File;
  std::int64_t TS = 0;
  std::string Status;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

boost::json::object ToJSON(const FileRef& f);
boost::json::object ToJSON(const ChatMessage& m);

// Reads what ToJSON writes. A member of the wrong type is an error; a
// missing one keeps its default.
Result<FileRef> FileRefFromJSON(const boost::json::value& v);
Result<ChatMessage> MessageFromJSON(const boost::json::value& v);

// The text member key of o into out; absent or null leaves out alone, any
// other type is false.
bool ReadText(const boost::json::object& o, std::string_view key, std::string& out);

// Whether id has the form of ours: 24 lowercase hexadecimal digits.
bool IsMessageID(std::string_view id);

// A message from another node, bounded before it is kept: the id must have
// our form, a file must name a content hash; the alias, text, file name and
// type are cut to their limits without splitting a character.
Result<ChatMessage> BoundRemote(ChatMessage m);

// Text for the owner's own messages: nothing to say without a file, or too
// much to send.
Result<void> CheckOutgoingText(std::string_view text, bool withFile);

}  // namespace korvel::chat
