#pragma once
// Attachment screening: what a mail attachment may be, judged by its name,
// its first bytes, the directory of a ZIP container and ClamAV. Only a short
// list of media and document types passes; executables, scripts, installers
// and macro documents never do, whatever they are called.
#include <filesystem>
#include <string>
#include <string_view>

#include "mail/clamav.hpp"

namespace korvel::mail {

struct Screening {
  bool blocked = false;
  std::string reason;  // why it was blocked (user text)
  std::string kind;    // "imagen", "video", "audio" or "documento" when allowed
  std::string mime;
  std::string note;  // what was checked, for the reader: "tipo+firma, ClamAV limpio"
};

// A name safe to store, show and sign: its last path element, with odd
// characters folded to "_", at most 120 bytes of valid UTF-8, never empty.
std::string CleanAttachName(std::string_view name);
// The lower-case extension of the last path element, without the dot.
std::string ExtOf(std::string_view name);
bool IsBlockedExt(std::string_view ext);
// "imagen", "video", "audio" or "documento"; "" when the type is not allowed.
std::string KindOf(std::string_view ext);
// The media type an allowed attachment is served with.
std::string MimeOf(std::string_view ext);

// The verdict on one received or attached file. Blocking: it may run
// ClamAV, so callers run it on the blocking pool.
Screening ScanAttachment(std::string_view name, const std::filesystem::path& file, const ClamAV& clam);

// Why the content does not fit the extension, or "" when it does. head is the
// start of the file (up to 4096 bytes); file is read again, in pieces, for the
// checks that need all of it.
std::string CheckMagic(std::string_view ext, std::string_view head, const std::filesystem::path& file);
// Why a ZIP container (zip or an Office/OpenDocument file) is refused, or ""
// when it is not. Reads the central directory only; nothing is unpacked.
std::string CheckZip(std::string_view ext, const std::filesystem::path& file);

}  // namespace korvel::mail
