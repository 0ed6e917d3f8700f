/*
 * Splits a multipart/form-data body into parts as it arrives, holding only a fixed window of it.
 * fill() appends body bytes to the window, scan() finds how far the held bytes are surely data,
 * and readData() hands them out or drops them up to the next delimiter. Next() skips a preamble or
 * an unread rest of a part through that same readData(), then reads the headers; ReadPart() then
 * gives the content until it returns 0. BoundaryOf() takes from the content type the boundary that
 * the reader is built with. The first error is kept and returned by later calls.
 */
#include "portal/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "util/strings.hpp"

namespace korvel::portal {
namespace {

// Holds a whole part header block plus a delimiter line, and is the most a
// body read asks for at once.
constexpr std::size_t kWindowBytes = 64 * 1024;
// Blanks allowed between a delimiter and its line end.
constexpr std::size_t kMaxPaddingBytes = 256;
constexpr std::size_t kMaxBoundaryChars = 70;

constexpr std::string_view kNotMultipart = "el cuerpo no es multipart/form-data";
constexpr std::string_view kNoBoundary = "cuerpo multipart inválido: falta el boundary";
constexpr std::string_view kBadBoundary = "cuerpo multipart inválido: boundary no válido";
constexpr std::string_view kNoDelimiter = "cuerpo multipart inválido: el delimitador no aparece en el cuerpo";
constexpr std::string_view kCutShort = "cuerpo multipart inválido: el cuerpo termina antes del delimitador final";
constexpr std::string_view kHeaderTooLarge = "cuerpo multipart inválido: cabeceras de parte demasiado grandes";
constexpr std::string_view kBadHeader = "cuerpo multipart inválido: cabecera de parte mal formada";
constexpr std::string_view kTooManyParts = "cuerpo multipart inválido: demasiadas partes";
constexpr std::string_view kCRLF = "\r\n";

std::unexpected<Error> failWith(std::string_view text) { return Fail(std::string(text)); }

bool equalFold(std::string_view a, std::string_view b) { return util::ToLowerASCII(a) == util::ToLowerASCII(b); }

using Params = std::vector<std::pair<std::string, std::string>>;

// "; key=value; key="quoted"" as in Content-Type and Content-Disposition;
// keys in lower case. Inside quotes a backslash escapes only a quote or a
// backslash, since browsers send other backslashes (Windows paths) as they are.
Params parseParams(std::string_view s) {
  Params out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && (s[i] == ';' || s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t keyStart = i;
    while (i < n && s[i] != '=' && s[i] != ';') ++i;
    std::string key = util::ToLowerASCII(util::TrimSpace(s.substr(keyStart, i - keyStart)));
    std::string value;
    // A key without "=" is kept with an empty value.
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < n && s[i] == '"') {
        ++i;
        // A ";" inside quotes belongs to the value. If the closing quote is missing, the value
        // runs to the end of the text; anything between a closing quote and the next ";" is
        // dropped.
        while (i < n && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < n && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
          value += s[i++];
        }
        while (i < n && s[i] != ';') ++i;
      } else {
        std::size_t start = i;
        while (i < n && s[i] != ';') ++i;
        value = std::string(util::TrimSpace(s.substr(start, i - start)));
      }
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "UTF-8'lang'percent%20encoded"; nothing for another charset or bad escapes.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // For "UTF-8'es'a%C3%B1o.txt" the quotes are at 5 and 8, so decoding starts at 9, and %C3
  // becomes the byte 12 * 16 + 3 = 195.
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos || !equalFold(v.substr(0, first), "utf-8")) return std::nullopt;
  std::string out;
  for (std::size_t i = second + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // An escape cut off by the end of the text counts as a bad digit, so a trailing "%4" rejects
    // the whole value.
    int hi = i + 1 < v.size() ? hexValue(v[i + 1]) : -1;
    int lo = i + 2 < v.size() ? hexValue(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A boundary that passes gives a delimiter of at most 74 bytes (CRLF, "--" and 70 characters), far
// less than the window.
bool validBoundary(std::string_view b) {
  constexpr std::string_view kPunctuation = "'()+_,-./:=? ";
  if (b.empty() || b.size() > kMaxBoundaryChars || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), [&](char c) {
    // isalnum is undefined for negative values, which a plain char may have.
    return std::isalnum(static_cast<unsigned char>(c)) || kPunctuation.find(c) != std::string_view::npos;
  });
}

void applyDisposition(std::string_view value, PartHeader& h) {
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return;
  // Kept aside until all parameters are read, so that filename* wins in either order. If it cannot
  // be decoded or is empty, the plain filename stays.
  std::optional<std::string> extended;
  for (auto& [key, v] : parseParams(value.substr(semi + 1))) {
    if (key == "name") {
      h.name = std::move(v);
    } else if (key == "filename") {
      h.fileName = std::move(v);
    } else if (key == "filename*") {
      extended = decodeExtValue(v);
    }
  }
  if (extended && !extended->empty()) h.fileName = std::move(*extended);
}

Result<PartHeader> parsePartHeader(std::string_view block) {
  PartHeader h;
  while (!block.empty()) {
    auto eol = block.find(kCRLF);
    // The caller cuts the block before its blank line, so the last line has no CRLF; eol is then
    // npos and substr takes all that is left.
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    // A first line starting with a blank has no header to continue, so it is parsed as an ordinary
    // one.
    if ((line.starts_with(' ') || line.starts_with('\t')) && !h.headers.empty()) {
      h.headers.back().second += ' ';
      h.headers.back().second += util::TrimSpace(line);  // an old-style folded line
      continue;
    }
    auto colon = line.find(':');
    std::string_view name =
        colon == std::string_view::npos ? std::string_view() : util::TrimSpace(line.substr(0, colon));
    if (name.empty()) return failWith(kBadHeader);
    h.headers.emplace_back(std::string(name), std::string(util::TrimSpace(line.substr(colon + 1))));
  }
  // Done only after all lines are joined, so that parameters on folded lines are seen too. Of
  // repeated Content-Type headers the last one counts.
  for (const auto& [name, value] : h.headers) {
    if (equalFold(name, "Content-Disposition")) applyDisposition(value, h);
    if (equalFold(name, "Content-Type")) h.contentType = value;
  }
  return h;
}

}  // namespace

Result<std::string> BoundaryOf(std::string_view contentType) {
  auto semi = contentType.find(';');
  std::string type = util::ToLowerASCII(util::TrimSpace(contentType.substr(0, semi)));
  if (type != "multipart/form-data") return failWith(kNotMultipart);
  if (semi == std::string_view::npos) return failWith(kNoBoundary);
  for (auto& [key, value] : parseParams(contentType.substr(semi + 1))) {
    if (key != "boundary") continue;
    if (!validBoundary(value)) return failWith(kBadBoundary);
    return std::move(value);
  }
  return failWith(kNoBoundary);
}

MultipartReader::MultipartReader(BodyReader& body, std::string_view boundary)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), window_(kWindowBytes) {
  // A line break before the body lets its first delimiter, with or without
  // a preamble before it, be found like every other one.
  std::memcpy(window_.data(), kCRLF.data(), kCRLF.size());
  end_ = kCRLF.size();
}

// The bytes read from the body but not yet consumed. The view goes stale at the next fill(), which
// moves them.
std::string_view MultipartReader::held() const { return {window_.data() + begin_, end_ - begin_}; }

boost::asio::awaitable<Result<std::optional<PartHeader>>> MultipartReader::Next() {
  if (failed_) co_return std::unexpected(*failed_);
  Result<std::optional<PartHeader>> next = co_await nextPart();
  if (!next) failed_ = next.error();
  co_return next;
}

boost::asio::awaitable<Result<std::size_t>> MultipartReader::ReadPart(std::span<char> into) {
  if (failed_) co_return std::unexpected(*failed_);
  // Also 0 before the first Next() and after the closing delimiter. An empty span gives 0 as well,
  // which then says nothing about the part's end.
  if (state_ != State::Part || into.empty()) co_return 0;
  Result<std::size_t> got = co_await readData(into, false);
  if (!got) failed_ = got.error();
  co_return got;
}

// Whether the delimiter text at `at` is a delimiter: "--" after it closes
// the body, blanks and CRLF start a part, anything else is part data.
MultipartReader::Found MultipartReader::classify(std::size_t at) {
  const char* w = window_.data();
  std::size_t p = at + delimiter_.size();
  if (p >= end_) return Found::NeedMore;
  if (w[p] == '-') {
    if (p + 1 >= end_) return Found::NeedMore;
    if (w[p + 1] != '-') return Found::NotOne;
    closing_ = true;
    // Counted from the CRLF that starts the delimiter: with boundary "X" the delimiter has 5
    // bytes, so a closing one has length 7, and one followed by two blanks and CRLF has 9.
    delimiterLine_ = p + 2 - at;
    return Found::Close;
  }
  std::size_t q = p;
  while (q < end_ && (w[q] == ' ' || w[q] == '\t')) {
    // NeedMore keeps everything from the delimiter on in the window, so endless blanks would fill
    // it without this cap.
    if (q - p >= kMaxPaddingBytes) return Found::NotOne;
    ++q;
  }
  if (q >= end_) return Found::NeedMore;
  if (w[q] != '\r') return Found::NotOne;
  if (q + 1 >= end_) return Found::NeedMore;
  if (w[q + 1] != '\n') return Found::NotOne;
  closing_ = false;
  delimiterLine_ = q + 2 - at;
  return Found::Part;
}

MultipartReader::Scan MultipartReader::scan() {
  // Starts at the window's front, not at begin_, so that the positions found are window offsets.
  std::string_view w(window_.data(), end_);
  std::size_t from = begin_;
  while (true) {
    std::size_t at = w.find(delimiter_, from);
    if (at == std::string_view::npos) break;
    Found found = classify(at);
    if (found == Found::Part || found == Found::Close) return {at, true};
    // An undecided delimiter is held back until more bytes arrive. Once the body has ended it can
    // no longer be completed, and its text counts as data.
    if (found == Found::NeedMore && !bodyEnded_) return {at, false};
    from = at + 1;
  }
  if (bodyEnded_) return {end_, false};
  // The tail may hold the start of a delimiter, which begins with CR.
  std::size_t tail = end_ >= delimiter_.size() ? end_ - delimiter_.size() + 1 : 0;
  // A whole delimiter would have been found above, so only a shorter beginning can be left. With 5
  // delimiter bytes and end_ at 100, the search starts at 96; a CR at 98 makes 98 the end of the
  // sure data.
  std::size_t cr = w.find('\r', std::max(tail, begin_));
  return {cr == std::string_view::npos ? end_ : cr, false};
}

boost::asio::awaitable<Result<bool>> MultipartReader::fill() {
  // Needed even when no bytes arrive: moving the held bytes shifts the offsets, and the end of the
  // body changes what scan() answers.
  scanned_.reset();
  if (bodyEnded_) co_return false;
  if (begin_ > 0) {
    std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Never full: what is held is at most a header block and a delimiter line.
  std::span<char> room = std::span<char>(window_).subspan(end_);
  // A read into an empty span could give 0, which below would be taken for the end of the body.
  if (room.empty()) co_return Fail("cuerpo multipart: ventana llena", ErrorKind::Internal);
  Result<std::size_t> got = co_await body_.Read(room);
  if (!got) co_return std::unexpected(got.error());
  if (*got == 0) {
    bodyEnded_ = true;
    co_return false;
  }
  end_ += *got;
  co_return true;
}

// Gives at least one byte while data lasts, and 0 on reaching a delimiter. It returns what is
// already known to be data instead of filling into, so short reads are normal. With discard, into
// is unused and the whole run is dropped at once.
boost::asio::awaitable<Result<std::size_t>> MultipartReader::readData(std::span<char> into, bool discard) {
  while (true) {
    // The scan holds until the window changes, so small reads stay cheap.
    if (!scanned_) scanned_ = scan();
    const Scan s = *scanned_;
    if (s.dataEnd > begin_) {
      std::size_t n = s.dataEnd - begin_;
      if (!discard) {
        n = std::min(n, into.size());
        std::memcpy(into.data(), window_.data() + begin_, n);
      }
      begin_ += n;
      co_return n;
    }
    // begin_ now stands exactly on the delimiter, and delimiterLine_ and closing_ describe it;
    // nextPart relies on both.
    if (s.atDelimiter) {
      state_ = State::AtDelimiter;
      co_return 0;
    }
    // Reached only after all held data has been given out, so a caller may have stored a truncated
    // part by the time it sees this error.
    if (bodyEnded_) co_return failWith(state_ == State::Preamble ? kNoDelimiter : kCutShort);
    // A false result needs no case of its own: the next turn scans with bodyEnded_ set, releases
    // the held-back tail as data and then fails.
    Result<bool> more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
  }
}

boost::asio::awaitable<Result<std::optional<PartHeader>>> MultipartReader::nextPart() {
  if (state_ == State::Done) co_return std::optional<PartHeader>();
  // A part already read to its end is in AtDelimiter and skips this loop.
  while (state_ == State::Preamble || state_ == State::Part) {
    Result<std::size_t> skipped = co_await readData(std::span<char>(), true);
    if (!skipped) co_return std::unexpected(skipped.error());
  }
  begin_ += delimiterLine_;
  // The old scan still names the delimiter just passed; readData would take it for the end of the
  // new part and return 0.
  scanned_.reset();
  if (closing_) {
    state_ = State::Done;
    Result<void> drained = co_await drain();
    if (!drained) co_return std::unexpected(drained.error());
    co_return std::optional<PartHeader>();
  }
  // Counted before the headers are read: part 10000 is accepted, the next one fails.
  if (++parts_ > kMaxParts) co_return failWith(kTooManyParts);
  Result<PartHeader> header = co_await readHeaders();
  if (!header) co_return std::unexpected(header.error());
  state_ = State::Part;
  co_return std::optional<PartHeader>(std::move(*header));
}

boost::asio::awaitable<Result<PartHeader>> MultipartReader::readHeaders() {
  while (true) {
    std::string_view w = held();
    // A part without headers has its blank line right after the delimiter line. Without this case
    // the search below could run on into the part's data and take it for headers.
    if (w.starts_with(kCRLF)) {
      begin_ += kCRLF.size();
      co_return PartHeader();
    }
    std::size_t blank = w.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      // The limit includes the blank line: found at 16380 it makes 16384 and passes, one byte
      // later it fails.
      if (blank + 4 > kMaxPartHeaderBytes) co_return failWith(kHeaderTooLarge);
      // Parsed before any further fill(), since w points into the window; the header keeps its own
      // copies.
      Result<PartHeader> parsed = parsePartHeader(w.substr(0, blank));
      begin_ += blank + 4;
      co_return parsed;
    }
    // With this much held and no blank line found, the block cannot fit the limit any more.
    if (w.size() >= kMaxPartHeaderBytes) co_return failWith(kHeaderTooLarge);
    Result<bool> more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return failWith(kCutShort);
  }
}

// The epilogue after the closing delimiter means nothing, but reading it
// lets the connection carry the next request.
boost::asio::awaitable<Result<void>> MultipartReader::drain() {
  while (!bodyEnded_) {
    // Dropping the held bytes gives each fill() the whole window to read into.
    begin_ = end_ = 0;
    Result<bool> more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
  }
  begin_ = end_ = 0;
  co_return Result<void>();
}

}  // namespace korvel::portal
