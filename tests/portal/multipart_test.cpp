// multipart/form-data read as a stream: the same parts however the body is
// cut into reads, exact errors for bodies that lie, and a fixed window of
// memory for a part of any size.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "portal/multipart.hpp"

namespace korvel::portal {
namespace {

namespace asio = boost::asio;

// A body handed out in pieces: up to `piece` bytes a read, and never across
// the cut.
struct Feed {
  std::string data;
  // Bytes already handed out. It never passes data.size(), so the remaining length can be computed
  // without wrapping round.
  std::size_t pos = 0;
  std::size_t piece = SIZE_MAX;
  // SIZE_MAX stands for no cut, as it does for no limit in piece.
  std::size_t cut = SIZE_MAX;
};

asio::awaitable<Result<std::size_t>> feedPiece(std::shared_ptr<Feed> f, std::span<char> into) {
  // Takes the smallest of the caller's space, the piece size and what is left. At the end of the
  // data this is 0, which tells the reader that the body is over.
  std::size_t n = std::min({into.size(), f->piece, f->data.size() - f->pos});
  // Only applies before the cut. With the cut at 10 and pos at 8, at most 2 bytes go out; at pos
  // 10 the limit is dropped, as it would otherwise give 0 and look like the end of the body.
  if (f->pos < f->cut) n = std::min(n, f->cut - f->pos);
  std::copy_n(f->data.data() + f->pos, n, into.data());
  f->pos += n;
  co_return n;
}

BodyReader feed(std::shared_ptr<Feed> f, std::uint64_t max = UINT64_MAX) {
  // No length is declared, so the end shows only when a read returns 0. The closure keeps the Feed
  // alive for as long as the reader can ask for more.
  return BodyReader([f](std::span<char> into) { return feedPiece(f, into); }, std::nullopt, max);
}

struct Part {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string data;
  bool operator==(const Part&) const = default;
};

struct Parsed {
  std::vector<Part> parts;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const Part& p) {
  // Used by failed comparisons; it prints the size of the data instead of the contents, which may
  // be binary.
  return os << "{" << p.name << "|" << p.fileName << "|" << p.contentType << "|" << p.data.size() << " bytes}";
}

// Reads every part until the end or the first error. A part is added only once it is complete, so
// after an error the result holds the parts before it and not the one in progress. The body is
// taken by reference and must outlive the coroutine.
asio::awaitable<Parsed> parseAll(BodyReader& body, std::string boundary, std::size_t readBytes, bool readData) {
  Parsed out;
  MultipartReader reader(body, boundary);
  std::vector<char> buf(readBytes);
  while (true) {
    // There are three outcomes: an error, an empty optional after the final delimiter, or the
    // headers of the next part.
    Result<std::optional<PartHeader>> next = co_await reader.Next();
    if (!next) {
      out.error = next.error().message;
      co_return out;
    }
    if (!*next) break;
    Part part;
    part.name = (*next)->name;
    part.fileName = (*next)->fileName;
    part.contentType = (*next)->contentType;
    // With readData false the loop is skipped and Next is called with the part unread, so the
    // reader has to pass over the contents by itself.
    while (readData) {
      Result<std::size_t> got = co_await reader.ReadPart(buf);
      if (!got) {
        out.error = got.error().message;
        co_return out;
      }
      // Zero bytes mark the end of this part, not of the body.
      if (*got == 0) break;
      part.data.append(buf.data(), *got);
    }
    out.parts.push_back(std::move(part));
  }
  co_return out;
}

// Runs parseAll to completion on an io_context of its own, so tests can call it like an ordinary
// function. The locals captured by reference stay valid because run() returns only when the
// coroutine has ended.
Parsed parse(std::shared_ptr<Feed> f, const std::string& boundary, std::size_t readBytes = 4096, bool readData = true,
             std::uint64_t max = UINT64_MAX) {
  asio::io_context ioc;
  BodyReader body = feed(f, max);
  Parsed out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await parseAll(body, boundary, readBytes, readData); },
      [](std::exception_ptr e) {
        // Throws again inside run(), so an exception in the coroutine reaches the test instead of
        // being lost.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return out;
}

std::shared_ptr<Feed> bodyOf(std::string data, std::size_t piece = SIZE_MAX, std::size_t cut = SIZE_MAX) {
  auto f = std::make_shared<Feed>();
  f->data = std::move(data);
  f->piece = piece;
  f->cut = cut;
  return f;
}

Part part(std::string name, std::string fileName, std::string contentType, std::string data) {
  Part p;
  p.name = std::move(name);
  p.fileName = std::move(fileName);
  p.contentType = std::move(contentType);
  p.data = std::move(data);
  return p;
}

// Two files and a field, with a preamble, an epilogue, and file contents
// that come close to the delimiter without being one.
const std::string kFileA = "línea\r\n--limit\r\n--limiteX\r\n--limite-x\r\n--limite \tno\r\n-limite\r\n";
// The length is given because the data begins with a zero byte, where a plain C string would end:
// three binary bytes, CRLF, two dashes and CRLF make 9.
const std::string kFileB = std::string("\0\x01\xff\r\n--\r\n", 9) + "\r\n";
// The line break before a delimiter belongs to the delimiter. That is why "hola" ends without one,
// while both files, which end in a line break of their own, must keep exactly that one. The last
// part writes its header names in lower case, which must make no difference.
const std::string kBody =
    "preámbulo que no cuenta\r\n"
    "--limite\r\n"
    "Content-Disposition: form-data; name=\"titulo\"\r\n"
    "\r\n"
    "hola\r\n"
    "--limite  \r\n"  // blanks after a delimiter are allowed
    "Content-Disposition: form-data; name=\"archivo\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n" +
    kFileA +
    "\r\n--limite\r\n"
    "content-disposition: form-data; name=\"archivo\"; filename=\"b.bin\"\r\n"
    "content-type: application/octet-stream\r\n"
    "\r\n" +
    kFileB +
    "\r\n--limite--\r\n"
    "epílogo que tampoco\r\n";

std::vector<Part> expectedParts() {
  return {part("titulo", "", "", "hola"), part("archivo", "a.txt", "text/plain", kFileA),
          part("archivo", "b.bin", "application/octet-stream", kFileB)};
}

TEST(Multipart, TheSamePartsHoweverTheBodyIsCutIntoReads) {
  const std::vector<Part> want = expectedParts();
  for (std::size_t piece :
       {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(64), SIZE_MAX}) {
    // Varies the caller's buffer separately from the pieces of the body. With a buffer of 1 byte,
    // each part takes many ReadPart calls whatever has already arrived.
    for (std::size_t readBytes : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
      SCOPED_TRACE(fmt::format("pieces of {}, reads of {}", piece, readBytes));
      auto f = bodyOf(kBody, piece);
      Parsed got = parse(f, "limite", readBytes);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.parts, want);
      EXPECT_EQ(f->pos, kBody.size()) << "the epilogue is read, so the connection can go on";
    }
  }
  // Every place a read can end, the delimiters' included.
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    SCOPED_TRACE(fmt::format("cut at {}", cut));
    // Pieces are otherwise unlimited, so the cut alone forces a read to end there. The first and
    // last values, 0 and the full size, amount to no cut.
    Parsed got = parse(bodyOf(kBody, SIZE_MAX, cut), "limite");
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.parts, want);
  }
  // Parts nobody reads are skipped.
  Parsed skipped = parse(bodyOf(kBody, 3), "limite", 4096, false);
  // The headers of all three parts still come through in order, although no contents were read.
  ASSERT_EQ(skipped.parts.size(), 3u);
  EXPECT_EQ(skipped.parts[2].fileName, "b.bin");
}

TEST(Multipart, BodiesThatEndEarlyOrLieAreRefusedExactly) {
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  const std::string cutShort = "cuerpo multipart inválido: el cuerpo termina antes del delimitador final";
  struct Case {
    const char* name;
    std::string body;
    std::vector<Part> parts;
    std::string error;
  };
  // Where a body breaks off, the unfinished part is not listed. For the header cap, "X-Relleno: "
  // takes 11 bytes and the two line ends 4, so filling with kMaxPartHeaderBytes - 15 brings the
  // block to exactly the cap, and it passes. Filling with the whole cap goes 15 bytes over. The
  // unterminated header must be refused for its size, before any blank line has been found.
  const std::vector<Case> cases = {
      {"no preamble, a part without headers", "--b\r\n\r\nvalor\r\n--b--", {part("", "", "", "valor")}, ""},
      {"no parts at all", "--b--\r\n", {}, ""},
      {"empty part", "--b\r\n" + disposition + "\r\n--b--", {part("a", "", "", "")}, ""},
      {"filename* before filename",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"; "
       "filename*=UTF-8''%C3%B1and%C3%BA.txt\r\n\r\nx\r\n--b--",
       {part("f", "ñandú.txt", "", "x")},
       ""},
      {"quotes escaped, backslashes as sent",
       "--b\r\nContent-Disposition: form-data; name=f; filename=\"C:\\dir\\a \\\"b\\\".txt\"\r\n\r\nx\r\n--b--",
       {part("f", "C:\\dir\\a \"b\".txt", "", "x")},
       ""},
      {"no closing delimiter", "--b\r\n" + disposition + "xyz", {}, cutShort},
      {"ends after a delimiter without its dashes", "--b\r\n" + disposition + "xyz\r\n--b", {}, cutShort},
      {"ends inside the part headers", "--b\r\nContent-Disposition: form-data", {}, cutShort},
      {"another boundary",
       "--otro\r\n" + disposition + "xyz\r\n--otro--\r\n",
       {},
       "cuerpo multipart inválido: el delimitador no aparece en el cuerpo"},
      {"empty body", "", {}, "cuerpo multipart inválido: el delimitador no aparece en el cuerpo"},
      {"header line without a colon",
       "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--",
       {},
       "cuerpo multipart inválido: cabecera de parte mal formada"},
      {"part header just under the cap",
       "--b\r\nX-Relleno: " + std::string(kMaxPartHeaderBytes - 15, 'r') + "\r\n\r\nx\r\n--b--",
       {part("", "", "", "x")},
       ""},
      {"part header over the cap",
       "--b\r\nX-Relleno: " + std::string(kMaxPartHeaderBytes, 'r') + "\r\n\r\nx\r\n--b--",
       {},
       "cuerpo multipart inválido: cabeceras de parte demasiado grandes"},
      {"unterminated part header over the cap",
       "--b\r\nX-Relleno: " + std::string(3 * kMaxPartHeaderBytes, 'r'),
       {},
       "cuerpo multipart inválido: cabeceras de parte demasiado grandes"},
  };
  for (const auto& c : cases) {
    // Runs each body byte by byte and in one go, since the error must not depend on how the data
    // arrives.
    for (std::size_t piece : {std::size_t(1), SIZE_MAX}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      Parsed got = parse(bodyOf(c.body, piece), "b");
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.parts, c.parts);
    }
  }
}

TEST(Multipart, LimitsOnPartsAndOnTheBodyHold) {
  // Each part has no headers and one byte of content, so the number of parts is the limit being
  // tested. kMaxParts pass, and one more is refused.
  auto manyParts = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "--b\r\n\r\nx\r\n";
    return body + "--b--";
  };
  EXPECT_EQ(parse(bodyOf(manyParts(kMaxParts)), "b").parts.size(), kMaxParts);
  EXPECT_EQ(parse(bodyOf(manyParts(kMaxParts + 1)), "b").error, "cuerpo multipart inválido: demasiadas partes");
  // The body reader's own errors come through as they are.
  Parsed tooLong = parse(bodyOf(kBody), "limite", 4096, true, 100);
  // The cap of 100 bytes falls inside kBody. The message lacks the multipart prefix that the
  // parser's own errors carry.
  EXPECT_EQ(tooLong.error, "cuerpo de la petición demasiado grande");
}

// A generated body with one big file part, never whole in memory.
struct BigBody {
  std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"grande\"\r\n\r\n";
  std::string tail = "\r\n--b--\r\n";
  // Must be set before size() is used, because the declared length and the place of the tail
  // depend on it.
  std::uint64_t fileBytes = 0;
  std::uint64_t pos = 0;
  std::uint64_t size() const { return head.size() + fileBytes + tail.size(); }
  // Works out any byte from its position, so nothing is stored. File bytes cycle through 23
  // letters, 'a' to 'w': byte 22 is 'w' and byte 23 is 'a' again. As 23 divides no power of two,
  // data shifted by a whole buffer of such a size would show up as wrong letters.
  char at(std::uint64_t i) const {
    if (i < head.size()) return head[i];
    if (i < head.size() + fileBytes) return static_cast<char>('a' + (i - head.size()) % 23);
    return tail[i - head.size() - fileBytes];
  }
};

asio::awaitable<Result<std::size_t>> bigPiece(std::shared_ptr<BigBody> b, std::span<char> into) {
  // The minimum is taken in 64 bits and only then narrowed; the result fits because it cannot
  // exceed into.size().
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), b->size() - b->pos));
  for (std::size_t i = 0; i < n; ++i) into[i] = b->at(b->pos + i);
  b->pos += n;
  co_return n;
}

// Returns the highest resident memory of the process so far, which Linux reports in the VmHWM line
// in kB. stol skips the blanks after the six characters of the label and stops at the unit. Gives
// -1 if there is no such line.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST(Multipart, APartOfAnySizeGoesThroughAFixedWindow) {
  auto big = std::make_shared<BigBody>();
  big->fileBytes = 64 << 20;
  // Writing 5 here makes Linux reset the peak to the current use, so memory used by earlier tests
  // does not hide growth in this one. The temporary stream closes at once, before the peak is
  // read.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peakKiB();
  asio::io_context ioc;
  // Here the length is declared, unlike in feed(), so fileBytes has to be set already.
  BodyReader body([big](std::span<char> into) { return bigPiece(big, into); }, big->size());
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;
  std::string error;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        MultipartReader reader(body, "b");
        std::vector<char> buf(256 * 1024);
        Result<std::optional<PartHeader>> first = co_await reader.Next();
        // Leaves error empty, but bytes is then still 0 and the count check after the run fails.
        if (!first || !*first) co_return;
        while (true) {
          Result<std::size_t> got = co_await reader.ReadPart(buf);
          if (!got) {
            error = got.error().message;
            co_return;
          }
          if (*got == 0) break;
          // bytes + i is the position in the whole file, so bytes may only be advanced after this
          // loop.
          for (std::size_t i = 0; i < *got; ++i)
            if (buf[i] != static_cast<char>('a' + (bytes + i) % 23)) ++mismatches;
          bytes += *got;
        }
        // After the only part the reader must report the end; an error or another part both count
        // as "no end".
        Result<std::optional<PartHeader>> end = co_await reader.Next();
        if (!end || *end) error = "no end";
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  EXPECT_EQ(error, "");
  EXPECT_EQ(bytes, big->fileBytes);
  EXPECT_EQ(mismatches, 0u);
  // 64 MiB went through, yet the peak may grow by less than 8 MiB, the 256 KiB buffer of the test
  // included. Holding the whole part in memory would exceed this many times over.
  EXPECT_LT(peakKiB() - before, 8 * 1024);
}

TEST(Multipart, TheBoundaryComesFromTheContentType) {
  struct Case {
    std::string contentType;
    std::string boundary;
    std::string error;
  };
  // The type and the parameter name match in any letter case, and a quoted boundary may hold
  // blanks except at its end. 70 characters are accepted and 71 refused. A missing boundary and an
  // empty one give different errors. The literal with the control character is split because
  // "\x01b" would be read as one longer escape.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk", ""},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?", ""},
      {"multipart/form-data;boundary=x", "x", ""},
      {"multipart/form-data; boundary=" + std::string(70, 'z'), std::string(70, 'z'), ""},
      {"application/json", "", "el cuerpo no es multipart/form-data"},
      {"multipart/mixed; boundary=x", "", "el cuerpo no es multipart/form-data"},
      {"", "", "el cuerpo no es multipart/form-data"},
      {"multipart/form-data", "", "cuerpo multipart inválido: falta el boundary"},
      {"multipart/form-data; charset=utf-8", "", "cuerpo multipart inválido: falta el boundary"},
      {"multipart/form-data; boundary=", "", "cuerpo multipart inválido: boundary no válido"},
      {"multipart/form-data; boundary=" + std::string(71, 'z'), "", "cuerpo multipart inválido: boundary no válido"},
      {"multipart/form-data; boundary=\"ends with blank \"", "", "cuerpo multipart inválido: boundary no válido"},
      {"multipart/form-data; boundary=a\x01"
       "b",
       "", "cuerpo multipart inválido: boundary no válido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    Result<std::string> got = BoundaryOf(c.contentType);
    // Each row checks both sides: a success must give the boundary and no error, a failure the
    // error and no boundary.
    EXPECT_EQ(got ? *got : std::string(), c.boundary);
    EXPECT_EQ(got ? std::string() : got.error().message, c.error);
  }
}

}  // namespace
}  // namespace korvel::portal
