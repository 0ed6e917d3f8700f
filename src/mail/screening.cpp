#include "mail/screening.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "util/strings.hpp"

namespace korvel::mail {
namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxNameBytes = 120;
inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr std::size_t kPdfHeaderWindowBytes = 1024;
inline constexpr std::size_t kChunkBytes = 64 * 1024;
inline constexpr zip_int64_t kMaxZipEntries = 5000;
inline constexpr std::uint64_t kMaxZipTotalBytes = 2147483648ULL;

inline constexpr const char* kDefaultName = "adjunto";
inline constexpr const char* kOctetStream = "application/octet-stream";

// Executables, scripts, installers, shortcuts, disk images and Office files
// that carry macros.
constexpr std::string_view kBlockedExts[] = {
    "exe",  "com",    "scr",  "pif",  "bat",  "cmd",  "ps1",  "psm1", "psd1",     "vbs",      "vbe",     "js",
    "jse",  "mjs",    "wsf",  "wsh",  "wsc",  "hta",  "msi",  "msp",  "mst",      "msix",     "appx",    "appxbundle",
    "jar",  "apk",    "aab",  "xapk", "ipa",  "sh",   "bash", "zsh",  "ksh",      "csh",      "fish",    "run",
    "bin",  "out",    "elf",  "app",  "dmg",  "pkg",  "deb",  "rpm",  "appimage", "snap",     "flatpak", "lnk",
    "url",  "scf",    "reg",  "inf",  "dll",  "sys",  "drv",  "ocx",  "cpl",      "so",       "dylib",   "ko",
    "py",   "pyc",    "pyw",  "pl",   "rb",   "php",  "lua",  "tcl",  "action",   "workflow", "command", "applescript",
    "scpt", "gadget", "iso",  "img",  "vhd",  "vhdx", "docm", "dotm", "xlsm",     "xltm",     "xlam",    "xlsb",
    "pptm", "potm",   "ppsm", "ppam", "sldm",
};
static_assert(std::size(kBlockedExts) == 89);

struct AllowedType {
  std::string_view ext;
  std::string_view kind;
  std::string_view mime;
};

constexpr AllowedType kAllowedTypes[] = {
    {"jpg", "imagen", "image/jpeg"},     {"jpeg", "imagen", "image/jpeg"},    {"png", "imagen", "image/png"},
    {"gif", "imagen", "image/gif"},      {"webp", "imagen", "image/webp"},    {"bmp", "imagen", "image/bmp"},
    {"mp4", "video", "video/mp4"},       {"m4v", "video", "video/mp4"},       {"webm", "video", "video/webm"},
    {"mov", "video", "video/quicktime"}, {"ogv", "video", "video/ogg"},       {"mp3", "audio", "audio/mpeg"},
    {"ogg", "audio", "audio/ogg"},       {"oga", "audio", "audio/ogg"},       {"wav", "audio", "audio/wav"},
    {"m4a", "audio", "audio/mp4"},       {"flac", "audio", "audio/flac"},     {"pdf", "documento", "application/pdf"},
    {"txt", "documento", kOctetStream},  {"csv", "documento", kOctetStream},  {"md", "documento", kOctetStream},
    {"rtf", "documento", kOctetStream},  {"docx", "documento", kOctetStream}, {"xlsx", "documento", kOctetStream},
    {"pptx", "documento", kOctetStream}, {"odt", "documento", kOctetStream},  {"ods", "documento", kOctetStream},
    {"odp", "documento", kOctetStream},  {"doc", "documento", kOctetStream},  {"xls", "documento", kOctetStream},
    {"ppt", "documento", kOctetStream},  {"zip", "documento", kOctetStream},
};
static_assert(std::size(kAllowedTypes) == 32);

// Marks that make a name display in another order than it is stored:
// "foto\u202Egpj.exe" reads as "fotoexe.jpg".
constexpr std::string_view kDirectionControls[] = {
    "\u202E", "\u202D", "\u200F", "\u200E", "\u2066", "\u2067", "\u2068",
};

const AllowedType* allowedType(std::string_view ext) {
  for (const auto& t : kAllowedTypes) {
    if (t.ext == ext) return &t;
  }
  return nullptr;
}

// ---------------------------------------------------------------- names

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view lastPathElement(std::string_view name) {
  auto sep = std::find_if(name.rbegin(), name.rend(), isSeparator);
  return name.substr(static_cast<std::size_t>(name.rend() - sep));
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point starting at s[i] and its length in bytes; length 0 when the
// bytes there are not well-formed UTF-8 (overlong, surrogate, cut short, ...).
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!isContinuation(c)) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Whether a well-formed non-ASCII code point may stay in a name. Without
// Unicode tables every code point counts as a letter except those that are
// controls, spaces, punctuation, invisible formatting, private use or
// noncharacters: those are how a name is made to look like something else.
// Some symbols of other scripts stay; they cannot hide an extension.
bool nonASCIINameChar(char32_t cp) {
  if (cp <= 0xBF) {
    // C1 controls and Latin-1 punctuation, except ª ² ³ µ ¹ º ¼ ½ ¾.
    return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
           (cp >= 0xBC && cp <= 0xBE);
  }
  if (cp == 0xD7 || cp == 0xF7) return false;                      // × ÷
  if (cp == 0x061C || cp == 0x180E || cp == 0x1680) return false;  // Arabic letter mark, invisible separators
  if (cp == 0x115F || cp == 0x1160 || cp == 0x3164) return false;  // Hangul fillers (invisible)
  if (cp >= 0x2000 && cp <= 0x206F) return false;                  // spaces, punctuation, direction marks
  if (cp == 0x3000) return false;                                  // ideographic space
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;                  // private use
  if (cp >= 0xFE00 && cp <= 0xFE0F) return false;                  // variation selectors
  if (cp == 0xFEFF) return false;                                  // zero-width no-break space
  if (cp >= 0xFFF0 && cp <= 0xFFFF) return false;                  // specials, noncharacters
  if (cp >= 0xE0000) return false;                                 // tags, variation selectors, private use
  return true;
}

bool asciiNameChar(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || c == ' ' || c == '.' || c == '_' || c == '(' || c == ')' || c == '-';
}

// Each run of characters that may not stay becomes one "_".
std::string foldOddCharacters(std::string_view s) {
  std::string out;
  bool inRun = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUTF8(s, i);
    const bool keep = len == 1 ? asciiNameChar(s[i]) : len > 1 && nonASCIINameChar(cp);
    if (keep) {
      out.append(s.substr(i, len));
    } else if (!inRun) {
      out.push_back('_');
    }
    inRun = !keep;
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

std::string_view trimBlanksAndDots(std::string_view s) {
  const auto edge = [](char c) { return c == ' ' || c == '.'; };
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// The last maxBytes bytes, moved forward to the next character start so the
// result stays valid UTF-8.
std::string_view lastBytesUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t start = s.size() - maxBytes;
  while (start < s.size() && isContinuation(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

bool hasDirectionControl(std::string_view name) {
  return std::any_of(std::begin(kDirectionControls), std::end(kDirectionControls),
                     [&](std::string_view mark) { return name.find(mark) != std::string_view::npos; });
}

// "foto.exe.jpg": a blocked extension hidden in the middle of the name.
bool hasHiddenBlockedExt(std::string_view cleaned) {
  const std::string lower = util::ToLowerASCII(cleaned);
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    parts.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  parts.push_back(rest);
  if (parts.size() < 3) return false;
  return std::any_of(parts.begin() + 1, parts.end() - 1,
                     [](std::string_view part) { return IsBlockedExt(util::TrimSpace(part)); });
}

// ---------------------------------------------------------------- content

// Reads the file in pieces, handing each to take until it returns true.
// Returns whether take asked to stop; an unreadable file gives false.
template <class Take>
bool anyChunk(const fs::path& file, Take&& take) {
  if (file.empty()) return false;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  std::vector<char> buffer(kChunkBytes);
  while (true) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
    if (n > 0 && take(std::string_view(buffer.data(), n))) return true;
    if (n < buffer.size()) return false;
  }
}

// Searches a stream of pieces for any of a few strings, also when one lies
// across two pieces: the tail that could start a match is carried over.
class NeedleSearch {
 public:
  explicit NeedleSearch(std::vector<std::string> needles) : needles_(std::move(needles)) {
    for (const auto& n : needles_) keep_ = std::max(keep_, n.size() - 1);
  }

  bool Add(std::string_view piece) {
    window_.append(piece);
    for (const auto& n : needles_) {
      if (window_.find(n) != std::string::npos) return true;
    }
    if (window_.size() > keep_) window_.erase(0, window_.size() - keep_);
    return false;
  }

 private:
  std::vector<std::string> needles_;
  std::size_t keep_ = 0;
  std::string window_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case with PDF name escapes undone ("/J#61vaScript" is "/JavaScript"
// to a reader). Decoding "#xx" outside names too can only find more, never
// hide a name. Keeps its state across pieces, so an escape may straddle two.
class PdfNameFold {
 public:
  std::string Fold(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (char c : piece) take(c, out);
    return out;
  }

 private:
  void take(char c, std::string& out) {
    if (pending_ == 0) {
      if (c == '#') {
        pending_ = 1;
      } else {
        out.push_back(lowerASCII(c));
      }
      return;
    }
    const int v = hexValue(c);
    if (v < 0) {
      // Not an escape after all: give back what was held, then this byte.
      out.push_back('#');
      if (pending_ == 2) out.push_back(lowerASCII(held_));
      pending_ = 0;
      take(c, out);
      return;
    }
    if (pending_ == 1) {
      held_ = c;
      high_ = v;
      pending_ = 2;
      return;
    }
    out.push_back(lowerASCII(static_cast<char>(high_ * 16 + v)));
    pending_ = 0;
  }

  int pending_ = 0;  // 0: nothing held; 1: "#" held; 2: "#" and one hex digit held
  char held_ = 0;
  int high_ = 0;
};

enum class Fold { None, Lower, PdfName };

// Whether the whole file, folded, holds any of the needles. An unreadable
// file holds nothing.
bool fileHolds(const fs::path& file, std::vector<std::string> needles, Fold fold) {
  NeedleSearch search(std::move(needles));
  PdfNameFold pdf;
  return anyChunk(file, [&](std::string_view piece) {
    switch (fold) {
      case Fold::None:
        return search.Add(piece);
      case Fold::Lower:
        return search.Add(util::ToLowerASCII(piece));
      case Fold::PdfName:
        return search.Add(pdf.Fold(piece));
    }
    return false;
  });
}

bool bytesAt(std::string_view head, std::size_t at, std::string_view what) {
  return head.size() > at && head.substr(at).starts_with(what);
}

std::string executableDisguise(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("MZ")) return "el archivo es un ejecutable de Windows disfrazado";
  if (head.starts_with("\x7F"
                       "ELF"))
    return "el archivo es un ejecutable de Linux disfrazado";
  for (auto machO :
       {"\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv, "\xCE\xFA\xED\xFE"sv, "\xCF\xFA\xED\xFE"sv, "\xCA\xFE\xBA\xBE"sv}) {
    if (head.starts_with(machO)) return "el archivo es un ejecutable de macOS/Java disfrazado";
  }
  if (head.starts_with("#!")) return "el archivo es un script ejecutable disfrazado";
  if (head.starts_with("dex\n")) return "el archivo es código Android disfrazado";
  return "";
}

// Formats whose size-dependent checks want more than 12 bytes.
bool longerThan12(std::string_view head) { return head.size() > 12; }

bool isZipContainer(std::string_view ext) {
  return ext == "zip" || ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "odt" || ext == "ods" ||
         ext == "odp";
}

// Whether the head is what the extension promises. Extensions without a
// signature of their own pass.
bool headFits(std::string_view ext, std::string_view head) {
  using namespace std::string_view_literals;
  if (ext == "jpg" || ext == "jpeg") return head.starts_with("\xFF\xD8\xFF");
  if (ext == "png") return head.starts_with("\x89PNG\r\n\x1A\n");
  if (ext == "gif") return head.starts_with("GIF87a") || head.starts_with("GIF89a");
  if (ext == "webp") return head.starts_with("RIFF") && longerThan12(head) && bytesAt(head, 8, "WEBP");
  if (ext == "bmp") return head.starts_with("BM");
  if (ext == "mp4" || ext == "m4v" || ext == "m4a" || ext == "mov") {
    if (!longerThan12(head)) return false;
    return bytesAt(head, 4, "ftyp") || bytesAt(head, 4, "moov") || bytesAt(head, 4, "mdat") || bytesAt(head, 4, "wide");
  }
  if (ext == "webm") return head.starts_with("\x1A\x45\xDF\xA3");
  if (ext == "ogg" || ext == "oga" || ext == "ogv") return head.starts_with("OggS");
  if (ext == "mp3") {
    const bool frameSync =
        head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) >= 0xE0;
    return head.starts_with("ID3") || frameSync;
  }
  if (ext == "wav") return head.starts_with("RIFF") && longerThan12(head) && bytesAt(head, 8, "WAVE");
  if (ext == "flac") return head.starts_with("fLaC");
  if (ext == "txt" || ext == "csv" || ext == "md") return head.find('\0') == std::string_view::npos;
  if (ext == "pdf") return head.substr(0, kPdfHeaderWindowBytes).find("%PDF-") != std::string_view::npos;
  if (ext == "rtf") return head.starts_with("{\\rtf");
  if (ext == "doc" || ext == "xls" || ext == "ppt") return head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv);
  if (isZipContainer(ext)) return head.starts_with("PK\x03\x04"sv) || head.starts_with("PK\x05\x06"sv);
  return true;
}

// What an extension's whole content must not hold, for the types that can
// carry active content past a correct signature.
std::string activeContent(std::string_view ext, const fs::path& file) {
  if (ext == "pdf" && fileHolds(file, {"/javascript", "/launch", "/embeddedfile"}, Fold::PdfName)) {
    return "PDF con JavaScript, acciones de lanzamiento o ejecutables incrustados";
  }
  if (ext == "rtf" && fileHolds(file, {"\\objdata"}, Fold::Lower)) {
    return "RTF con objetos incrustados (técnica habitual de malware)";
  }
  if (ext == "doc" || ext == "xls" || ext == "ppt") {
    std::string wide;
    for (char c : std::string_view("_VBA_PROJECT")) wide += {c, '\0'};
    if (fileHolds(file, {"_VBA_PROJECT", wide}, Fold::None)) return "documento de Office con macros";
  }
  if (isZipContainer(ext)) return CheckZip(ext, file);
  return "";
}

// ---------------------------------------------------------------- zip

using ZipArchive = std::unique_ptr<zip_t, decltype(&::zip_discard)>;

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Macros and ActiveX controls as Office and OpenDocument store them.
bool isMacroEntry(std::string_view lower) {
  return lower.find("vbaproject.bin") != std::string_view::npos || lower.starts_with("basic/") ||
         lower.find("/macros/") != std::string_view::npos ||
         (lower.ends_with(".bin") && lower.find("activex") != std::string_view::npos);
}

}  // namespace

std::string ExtOf(std::string_view name) {
  const auto last = lastPathElement(name);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return util::ToLowerASCII(last.substr(dot + 1));
}

bool IsBlockedExt(std::string_view ext) {
  return std::find(std::begin(kBlockedExts), std::end(kBlockedExts), ext) != std::end(kBlockedExts);
}

std::string KindOf(std::string_view ext) {
  const auto* t = allowedType(ext);
  return t ? std::string(t->kind) : "";
}

std::string MimeOf(std::string_view ext) {
  const auto* t = allowedType(ext);
  return std::string(t ? t->mime : kOctetStream);
}

std::string CleanAttachName(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view base = slashed;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base = base.empty() ? std::string_view(".") : lastPathElement(base);

  const std::string folded = foldOddCharacters(base);
  const auto trimmed = trimBlanksAndDots(folded);
  if (trimmed.empty()) return kDefaultName;
  return std::string(lastBytesUTF8(trimmed, kMaxNameBytes));
}

std::string CheckZip(std::string_view ext, const fs::path& file) {
  static constexpr const char* kDamaged = "archivo comprimido dañado o ilegible";
  int code = 0;
  ZipArchive archive(file.empty() ? nullptr : zip_open(file.c_str(), ZIP_RDONLY, &code), &::zip_discard);
  if (!archive) return kDamaged;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return kDamaged;
  if (count > kMaxZipEntries) return "archivo comprimido con demasiadas entradas";

  const bool plainZip = util::ToLowerASCII(ext) == "zip";
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return kDamaged;
    }
    const std::string_view name = st.name;
    const std::string lower = util::ToLowerASCII(name);
    if (isMacroEntry(lower)) return "documento con macros o controles ActiveX";
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return "archivo comprimido cifrado (no se puede analizar)";
    }
    const std::string entryExt = ExtOf(lower);
    // Office and OpenDocument files hold .bin parts of their own (printer
    // settings, embedded fonts); ActiveX and macro parts were caught above.
    if (IsBlockedExt(entryExt) && !(entryExt == "bin" && !plainZip)) {
      return "contiene un archivo bloqueado (" + std::string(lastPathElement(name)) + ")";
    }
    if (plainZip && (entryExt == "zip" || entryExt == "rar" || entryExt == "7z")) {
      return "zip dentro de zip (no se puede analizar a fondo)";
    }
    // Declared sizes come from the sender; a sum that wrapped around would
    // let a bomb pass.
    if (st.valid & ZIP_STAT_SIZE) total = saturatingAdd(total, st.size);
  }
  if (total > kMaxZipTotalBytes) return "archivo comprimido sospechoso (bomba zip)";
  return "";
}

std::string CheckMagic(std::string_view ext, std::string_view head, const fs::path& file) {
  if (auto disguise = executableDisguise(head); !disguise.empty()) return disguise;
  const std::string lower = util::ToLowerASCII(ext);
  if (!headFits(lower, head)) return "el contenido no corresponde a la extensión ." + lower;
  return activeContent(lower, file);
}

Screening ScanAttachment(std::string_view name, const fs::path& file, const ClamAV& clam) {
  const auto block = [](std::string reason) { return Screening{true, std::move(reason), "", "", ""}; };
  if (hasDirectionControl(name)) {
    return block("nombre con caracteres de inversión de texto (truco para ocultar la extensión)");
  }
  const std::string cleaned = CleanAttachName(name);
  if (hasHiddenBlockedExt(cleaned)) return block("doble extensión sospechosa (" + cleaned + ")");
  const std::string ext = ExtOf(cleaned);
  if (IsBlockedExt(ext))
    return block("tipo de archivo bloqueado (." + ext + ": ejecutable, script, instalador o macro)");
  const std::string kind = KindOf(ext);
  if (kind.empty()) return block("tipo de archivo no permitido (." + ext + ")");

  std::string head(kHeadBytes, '\0');
  {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(file.empty() ? nullptr : std::fopen(file.c_str(), "rb"),
                                                         &std::fclose);
    if (!f) return block("no se pudo leer el adjunto");
    head.resize(std::fread(head.data(), 1, head.size(), f.get()));
    if (std::ferror(f.get())) return block("no se pudo leer el adjunto");
  }
  if (auto why = CheckMagic(ext, head, file); !why.empty()) return block(why);

  const ClamResult clamResult = clam.Scan(file);
  if (!clamResult.detection.empty()) return block("ClamAV: " + clamResult.detection);
  std::string note = "tipo+firma";
  if (!clamResult.info.empty()) note += ", " + clamResult.info;
  return Screening{false, "", kind, MimeOf(ext), note};
}

}  // namespace korvel::mail
