// What an attachment may be: its name, its first bytes, the directory of a
// ZIP container, and the verdict put together.
#include "mail/screening.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvel::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Binary mode keeps "\n" and zero bytes exactly as given, which the signature cases depend on. The
// stream closes on return, so a check that opens the path afterwards finds the whole content on
// disk.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// "<stem><n>.<ext>"
std::string numbered(std::string stem, int n, const std::string& ext) {
  // The stem is taken by value and extended in place: numbered("z", 3, "docx") gives "z3.docx".
  stem += std::to_string(n);
  stem += '.';
  stem += ext;
  return stem;
}

// A ClamAV that finds no scanner: the verdict rests on name and content.
ClamAV noScanner(const testing::TempDir& dir) {
  // Nothing is ever put in this directory, and it is the sole entry in o.path, so the expected
  // note "ClamAV no instalado" does not depend on what the test machine has installed. Creating it
  // again for the same dir is harmless.
  fs::create_directories(dir / "sin-programas");
  ClamAV::Options o;
  o.path = {(dir / "sin-programas").string()};
  return ClamAV(o);
}

// The s suffix makes std::string literals whose length counts every byte, zeros included; a plain
// literal would be cut at its first zero. The 16 filler bytes make each head longer than its
// signature.
const std::string kJpegHead = "\xFF\xD8\xFF\xE0"s + std::string(16, 'j');
const std::string kPngHead = "\x89PNG\r\n\x1A\n"s + std::string(16, 'p');
const std::string kOleHead = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(16, '\0');

// ---------------------------------------------------------------- names

TEST(CleanAttachName, KeepsASafeLastPathElement) {
  // Each "ñ" takes two bytes in UTF-8, so this is 100 letters but 200 bytes; the length limit is
  // counted in bytes.
  const std::string ene100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ñ";
    return s;
  }();
  // 114 bytes are 57 whole letters. With "a.pdf" the result has 119 bytes: a cut at exactly 120
  // would keep 115 bytes of "ñ", an odd number, and so begin with half a letter.
  const std::string ene57 = ene100.substr(0, 114);
  // Pairs of input and expected name. A long name loses its front, not its end, so the extension
  // survives: 200 "a" plus ".pdf" becomes 116 + 4 = 120 bytes. A run of refused characters turns
  // into a single "_", and a name with nothing left after trimming spaces and dots becomes
  // "adjunto".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foto.jpg", "foto.jpg"},
      {"C:\\Users\\ana\\Fotos\\foto.jpg", "foto.jpg"},
      {"/tmp/x/../informe.pdf", "informe.pdf"},
      {"carpeta/sub/", "sub"},
      {"", "adjunto"},
      {"///", "adjunto"},
      {"...", "adjunto"},
      {" . ", "adjunto"},
      {"  .informe final.pdf. ", "informe final.pdf"},
      {"año 2024 (copia)-v_2.txt", "año 2024 (copia)-v_2.txt"},
      {"日本語.txt", "日本語.txt"},
      {"a<>b?.txt", "a_b_.txt"},
      {"$$$", "_"},
      {"a__$b.txt", "a___b.txt"},  // literal underscores stay; the run becomes one more
      {"tab\tline\nname.txt", "tab_line_name.txt"},
      {"x\xFF\xFE\xC3y.txt", "x_y.txt"},      // invalid UTF-8 is never a letter
      {"x\xC0\xAFy.txt", "x_y.txt"},          // overlong "/"
      {"foto\u202Egpj.exe", "foto_gpj.exe"},  // direction marks
      {"a\u200B\u00A0b.txt", "a_b.txt"},      // zero-width space, no-break space
      {"a\uFEFFb\uFE0F.txt", "a_b_.txt"},     // BOM, variation selector
      {"a\u00D7b.txt", "a_b.txt"},            // a symbol, not a letter
      {std::string(200, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},
      // 205 bytes: the last 120 would start inside a "ñ", so one byte less.
      {ene100 + "a.pdf", ene57 + "a.pdf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanAttachName(in), want) << in;
}

// Both "/" and "\" end a path element, so a dot in a directory name never supplies an extension. A
// leading dot counts like any other (".bashrc" gives "bashrc"), and a final dot gives the empty
// string.
TEST(ExtOf, LowerCaseAfterTheLastDotOfTheLastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foto.JPG", "jpg"},  {"archivo.tar.gz", "gz"}, {"sin_extension", ""}, {"carpeta.d/archivo", ""},
      {"c.d\\archivo", ""}, {".bashrc", "bashrc"},    {"termina.", ""},      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtOf(in), want) << in;
}

TEST(AttachmentTypes, KindsAndMediaTypes) {
  struct Case {
    std::string ext, kind, mime;
  };
  // Kind and media type are independent answers: "md" and "zip" are accepted as documents yet get
  // the generic media type, while an empty kind marks an extension that is not accepted at all.
  const std::vector<Case> cases = {
      {"jpeg", "imagen", "image/jpeg"},
      {"webp", "imagen", "image/webp"},
      {"m4v", "video", "video/mp4"},
      {"mov", "video", "video/quicktime"},
      {"ogv", "video", "video/ogg"},
      {"oga", "audio", "audio/ogg"},
      {"m4a", "audio", "audio/mp4"},
      {"wav", "audio", "audio/wav"},
      {"pdf", "documento", "application/pdf"},
      {"md", "documento", "application/octet-stream"},
      {"zip", "documento", "application/octet-stream"},
      {"xyz", "", "application/octet-stream"},
      {"exe", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(c.ext), c.kind) << c.ext;
    EXPECT_EQ(MimeOf(c.ext), c.mime) << c.ext;
  }
  // Blocked and unknown are different states. "xyz" has no kind but is not blocked here, which is
  // why ScanAttachment refuses it with a different reason from "exe". The "ex" row shows that a
  // mere prefix of a blocked extension does not match.
  for (const char* ext : {"exe", "appxbundle", "ps1", "sh", "dylib", "py", "scpt", "iso", "docm", "sldm", "bin"}) {
    EXPECT_TRUE(IsBlockedExt(ext)) << ext;
  }
  for (const char* ext : {"", "jpg", "docx", "zip", "xyz", "ex"}) EXPECT_FALSE(IsBlockedExt(ext)) << ext;
}

// ---------------------------------------------------------------- verdict

class ScanAttachmentTest : public ::testing::Test {
 protected:
  // The name on disk is independent of the attachment name given to ScanAttachment, so one file
  // can be screened under many names.
  fs::path file(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    writeFile(path, bytes);
    return path;
  }

  // Must stay declared before clam_: members are initialised in declaration order, and noScanner
  // creates its directory inside dir_.
  testing::TempDir dir_;
  ClamAV clam_ = noScanner(dir_);
};

TEST_F(ScanAttachmentTest, TheNameDecidesBeforeTheContent) {
  // Valid PDF content shared by all the rows, so a refusal can come from the name alone.
  const auto pdf = file("doc.pdf", "%PDF-1.7\n1 0 obj << >> endobj\n");
  // The rows fix the order of the name rules: direction characters, then a blocked extension in an
  // inner position, then a blocked last extension, then one that is not on the accepted list.
  // Inner parts are compared without surrounding spaces or case (". EXE "), and need not be next
  // to last ("a.bat.zip.pdf"). The double extension message quotes the last path element, without
  // its directories.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The reversal wins even over an executable extension.
      {"foto\u202Egpj.exe", "nombre con caracteres de inversión de texto (truco para ocultar la extensión)"},
      {"informe\u2066.pdf", "nombre con caracteres de inversión de texto (truco para ocultar la extensión)"},
      {"foto.exe.jpg", "doble extensión sospechosa (foto.exe.jpg)"},
      {"Foto. EXE .jpg", "doble extensión sospechosa (Foto. EXE .jpg)"},
      {"c:\\x\\a.bat.zip.pdf", "doble extensión sospechosa (a.bat.zip.pdf)"},
      {"copia.v2.exe", "tipo de archivo bloqueado (.exe: ejecutable, script, instalador o macro)"},
      {"script.JS", "tipo de archivo bloqueado (.js: ejecutable, script, instalador o macro)"},
      {"datos.xyz", "tipo de archivo no permitido (.xyz)"},
      {"sin_extension", "tipo de archivo no permitido (.)"},
  };
  for (const auto& [name, reason] : cases) {
    auto s = ScanAttachment(name, pdf, clam_);
    EXPECT_TRUE(s.blocked) << name;
    EXPECT_EQ(s.reason, reason) << name;
  }

  // An inner dot is not suspicious by itself: "v2" is no blocked extension, so the name passes and
  // the content is examined.
  auto ok = ScanAttachment("informe.v2.pdf", pdf, clam_);
  EXPECT_FALSE(ok.blocked) << ok.reason;
  EXPECT_EQ(ok.kind, "documento");
  EXPECT_EQ(ok.mime, "application/pdf");
  EXPECT_EQ(ok.note, "tipo+firma, ClamAV no instalado");
}

TEST_F(ScanAttachmentTest, ContentAndReadFailures) {
  // Stored as "a.bin", an extension that is blocked, yet accepted as "foto.PNG": the extension
  // judged is that of the name argument, not of the path.
  const auto png = file("a.bin", kPngHead);
  auto s = ScanAttachment("foto.PNG", png, clam_);
  EXPECT_FALSE(s.blocked) << s.reason;
  EXPECT_EQ(s.kind, "imagen");
  EXPECT_EQ(s.mime, "image/png");
  EXPECT_EQ(s.note, "tipo+firma, ClamAV no instalado");

  EXPECT_EQ(ScanAttachment("foto.jpg", png, clam_).reason, "el contenido no corresponde a la extensión .jpg");
  // A missing file, an empty path and a directory must all end in a refusal. The name "foto.png"
  // is acceptable, so the reason can only come from reading.
  for (const auto& missing : {dir_ / "no-existe.png", fs::path(), dir_.path()}) {
    auto r = ScanAttachment("foto.png", missing, clam_);
    EXPECT_TRUE(r.blocked) << missing;
    EXPECT_EQ(r.reason, "no se pudo leer el adjunto") << missing;
  }
}

// Only the first 4096 bytes are the head a text file is judged by.
TEST_F(ScanAttachmentTest, AZeroByteCountsOnlyInTheHead) {
  // Index 4095 is the last byte of the 4096-byte head, so a zero there makes the text look binary.
  std::string text(6000, 'a');
  text[4095] = '\0';
  EXPECT_EQ(ScanAttachment("notas.txt", file("early.txt", text), clam_).reason,
            "el contenido no corresponde a la extensión .txt");
  // The first zero has to be removed again, so that the one at index 4096, just past the head, is
  // the only one left.
  text[4095] = 'a';
  text[4096] = '\0';
  auto late = ScanAttachment("notas.txt", file("late.txt", text), clam_);
  EXPECT_FALSE(late.blocked) << late.reason;
  EXPECT_EQ(late.mime, "application/octet-stream");
}

// ---------------------------------------------------------------- signatures

TEST(CheckMagic, HeadsAgainstExtensions) {
  const std::string windows = "el archivo es un ejecutable de Windows disfrazado";
  const std::string macOS = "el archivo es un ejecutable de macOS/Java disfrazado";
  const auto mismatch = [](std::string ext) { return "el contenido no corresponde a la extensión ." + ext; };
  // Eight bytes: "RIFF" and a four-byte size. The form name therefore starts at offset 8, and that
  // is what tells "WEBP" from "WAVE" in the rows below.
  const std::string riff = "RIFF\x24\x00\x00\x00"s;
  struct Case {
    std::string ext, head, want;
  };
  // Executable heads are recognised before the extension matters: "MZ" is refused even for "xyz",
  // and a JPEG head placed after it does not help. Some literals are split because a hex escape
  // takes every hex digit that follows: "\x7F" joined to "ELF" would swallow the "E", and "\x18"
  // the "f" of "ftyp". The PDF marker may follow 1000 bytes of other data, but not 1100.
  const std::vector<Case> cases = {
      {"jpg", "MZ\x90\x00"s + kJpegHead, windows},
      {"xyz", "MZ", windows},
      {"png",
       "\x7F"
       "ELF\x02\x01"s,
       "el archivo es un ejecutable de Linux disfrazado"},
      {"pdf", "\xCA\xFE\xBA\xBE"s, macOS},
      {"mp4", "\xCF\xFA\xED\xFE"s, macOS},
      {"txt", "#!/bin/sh\necho hola\n", "el archivo es un script ejecutable disfrazado"},
      {"zip", "dex\n035\0"s, "el archivo es código Android disfrazado"},
      {"png", kJpegHead, mismatch("png")},
      {"PNG", kPngHead, ""},
      {"jpeg", kJpegHead, ""},
      {"gif", "GIF89a\x01\x00", ""},
      {"gif", "GIF88a\x01\x00", mismatch("gif")},
      {"webp", riff + "WEBPVP8 ", ""},
      {"webp", riff + "WEBP", mismatch("webp")},  // exactly 12 bytes
      {"webp", riff + "WAVEfmt ", mismatch("webp")},
      {"wav", riff + "WAVEfmt ", ""},
      {"bmp", "BM\x36\x00", ""},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypisom\x00"s,
       ""},
      {"mov",
       "\x00\x00\x00\x08"
       "wide\x00\x00\x00\x00\x00"s,
       ""},
      {"m4a",
       "\x00\x00\x00\x18"
       "ftyp"s,
       mismatch("m4a")},  // too short
      {"m4v",
       "\x00\x00\x00\x18"
       "free\x00\x00\x00\x00"s,
       mismatch("m4v")},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, ""},
      {"oga", "OggS\x00", ""},
      {"ogv", "Ogg", mismatch("ogv")},
      {"mp3", "ID3\x04", ""},
      {"mp3", "\xFF\xFB\x90"s, ""},
      {"mp3", "\xFF\x1B\x90"s, mismatch("mp3")},
      {"flac", "fLaC\x00"s, ""},
      {"csv", "a;b\n1;2\n", ""},
      {"md", "# título\x00"s, mismatch("md")},
      {"pdf", std::string(1000, ' ') + "%PDF-1.4", ""},
      {"pdf", std::string(1100, ' ') + "%PDF-1.4", mismatch("pdf")},
      {"rtf", "{\\rtf1\\ansi hola}", ""},
      {"rtf", "{\\rt", mismatch("rtf")},
      {"doc", kOleHead, ""},
      {"xls", "PK\x03\x04"s, mismatch("xls")},
      {"docx", kOleHead, mismatch("docx")},
      {"", "", ""},
  };
  // The path is empty, so these rows rest on extension and head alone; checks that need the file's
  // content are exercised by WholeFileTest and CheckZipTest.
  for (const auto& c : cases) EXPECT_EQ(CheckMagic(c.ext, c.head, fs::path()), c.want) << c.ext << " " << c.head;
}

TEST(CheckMagic, AContainerThatCannotBeReadIsDamaged) {
  // Both heads carry a valid ZIP signature, which gets them past the mismatch check; the refusal
  // comes from opening the container. "PK\x05\x06" is how an archive without entries begins.
  EXPECT_EQ(CheckMagic("docx", "PK\x03\x04"s, fs::path()), "archivo comprimido dañado o ilegible");
  EXPECT_EQ(CheckMagic("zip", "PK\x05\x06"s, "/no/existe.zip"), "archivo comprimido dañado o ilegible");
}

class WholeFileTest : public ::testing::Test {
 protected:
  // Passes CheckMagic the first 4096 bytes as head together with the path of the full file, so
  // anything found beyond the head must come from reading the file. The counter gives each call a
  // file of its own.
  std::string check(const std::string& ext, const std::string& bytes) {
    auto path = dir_ / numbered("f", made_++, ext);
    writeFile(path, bytes);
    return CheckMagic(ext, std::string_view(bytes).substr(0, 4096), path);
  }

  // prefix, filler bytes, then text so that its first split bytes end the
  // first 64 KiB piece of the file.
  static std::string across(const std::string& prefix, std::size_t split, const std::string& text, char filler = ' ') {
    // Puts the text at offset 65536 - split. With the 9-byte PDF prefix and split 5, there are
    // 65522 filler bytes and "/JavaScript" starts at 65531, leaving "/Java" in the first piece and
    // "Script" in the next. prefix.size() + split must not exceed 64 KiB, because the subtraction
    // is unsigned.
    return prefix + std::string(64 * 1024 - prefix.size() - split, filler) + text + std::string(100, filler);
  }

  testing::TempDir dir_;
  int made_ = 0;
};

TEST_F(WholeFileTest, PdfActiveContent) {
  const std::string refused = "PDF con JavaScript, acciones de lanzamiento o ejecutables incrustados";
  const std::string pdf = "%PDF-1.7\n";
  // PDF names may spell a character as "#" and two hex digits, so they are compared after
  // decoding: "#61" is "a", and the fully escaped row reads "JAVASCRIPT", which also shows that
  // case is ignored. "#7a" is "z", giving the harmless "JavazScript". Splits 3 and 4 cut the
  // escape after "#" and after "#6", so decoding has to carry its state from one piece to the
  // next.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pdf + "1 0 obj << /S /JavaScript /JS (app.alert(1)) >> endobj", refused},
      {pdf + "1 0 obj << /S /J#61vaScript >> endobj", refused},
      {pdf + "<< /S /#4a#41#56#41#53#43#52#49#50#54 >>", refused},
      {pdf + "<< /S /Launch /F (cmd.exe) >>", refused},
      {pdf + "<< /Type /EmbeddedFile >>", refused},
      {pdf + "<< /X #/Launch >>", refused},  // a "#" that escapes nothing hides nothing
      {pdf + "<< /S /Java#7aScript >>", ""},
      {pdf + "1 0 obj << /Type /Page >> endobj", ""},
      {across(pdf, 5, "/JavaScript"), refused},
      {across(pdf, 3, "/J#61vaScript"), refused},  // the escape itself straddles the pieces
      {across(pdf, 4, "/J#61vaScript"), refused},
      {across(pdf, 2, "/Launch"), refused},
  };
  // The across() rows are larger than 64 KiB; cutting the label to 80 bytes keeps a failure
  // message readable.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(check("pdf", bytes), want) << bytes.substr(0, 80);
}

TEST_F(WholeFileTest, RtfObjectsAndOfficeMacros) {
  const std::string rtfRefused = "RTF con objetos incrustados (técnica habitual de malware)";
  EXPECT_EQ(check("rtf", "{\\rtf1 {\\object\\objemb{\\*\\objdata 0105000002}}}"), rtfRefused);
  // The data control word is enough for a refusal, without an \object group and in any case.
  EXPECT_EQ(check("rtf", "{\\rtf1 {\\*\\OBJDATA 01}}"), rtfRefused);
  EXPECT_EQ(check("rtf", across("{\\rtf1", 4, "\\objdata 01") + "}"), rtfRefused);
  // Ordinary text containing "objeto" is accepted, since it is not a control word.
  EXPECT_EQ(check("rtf", "{\\rtf1 \\b negrita\\b0 y objeto sin datos}"), "");

  const std::string macros = "documento de Office con macros";
  std::string wide;
  // Adds a zero after each character, which is the UTF-16 little-endian form: 12 characters become
  // 24 bytes.
  for (char c : "_VBA_PROJECT"s) wide += {c, '\0'};
  EXPECT_EQ(check("doc", kOleHead + wide), macros);
  // The odd split leaves "A" at the end of the first piece and its zero byte at the start of the
  // next, so the cut falls inside a two-byte character.
  EXPECT_EQ(check("xls", across(kOleHead, 7, wide, '\0')), macros);
  // The single-byte spelling counts too, wherever it stands. Unlike the PDF and RTF words, this
  // one is case-sensitive, as the next check shows.
  EXPECT_EQ(check("ppt", kOleHead + "xx_VBA_PROJECTxx"), macros);
  EXPECT_EQ(check("doc", kOleHead + "_vba_project" + "W\0o\0r\0d\0"s), "");
}

// ---------------------------------------------------------------- zip

// Builds a real archive with libzip: stored entries with the given contents.
void makeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // ASSERT macros need a function returning void, and a failure leaves only this helper: the
  // calling test goes on. Entries are added in the order given, which the directory order test
  // relies on.
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    // The last argument, 0, means libzip neither copies nor frees the buffer. The strings in
    // entries must therefore stay alive until zip_close, which is when they are read and the
    // archive is written.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// An archive written byte by byte, for what libzip will not write: the
// sender's own declared sizes and flags. Entries are empty; only the central
// directory claims otherwise.
struct RawEntry {
  std::string name;
  // Goes into the central directory as the uncompressed size, with no data behind it, so huge
  // archives can be claimed in a few bytes.
  std::uint64_t declaredSize = 0;
  // Written to both the local and the central header. Bit 0 marks an encrypted entry.
  std::uint16_t flags = 0;
};

// ZIP stores numbers with the low byte first, whatever the host's byte order. put32 of 0x04034b50
// writes 50 4B 03 04, that is "PK\x03\x04".
void put16(std::string& s, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Builds the two regions side by side and joins them at the end: local headers, central directory,
// end record. Field order and widths are the format itself; one value too many or too few shifts
// everything after it and makes the archive unreadable.
std::string rawZip(const std::vector<RawEntry>& entries) {
  std::string locals, central;
  for (const auto& e : entries) {
    // Taken before the local header is appended, so the central record points to where that header
    // starts.
    const auto offset = static_cast<std::uint32_t>(locals.size());
    const auto nameSize = static_cast<std::uint16_t>(e.name.size());
    put32(locals, 0x04034b50);
    put16(locals, 20), put16(locals, e.flags), put16(locals, 0);  // version, flags, stored
    put16(locals, 0), put16(locals, 0x21);                        // time, date
    put32(locals, 0), put32(locals, 0), put32(locals, 0);         // crc, sizes
    put16(locals, nameSize), put16(locals, 0);
    locals += e.name;

    // The 32-bit size field cannot hold these values, and all ones in it is the format's sign to
    // look in the Zip64 extra field. 3 GiB still fits; 2^63-1 does not.
    const bool zip64 = e.declaredSize >= 0xFFFFFFFFu;
    put32(central, 0x02014b50);
    put16(central, zip64 ? 45 : 20), put16(central, zip64 ? 45 : 20);
    put16(central, e.flags), put16(central, 0), put16(central, 0), put16(central, 0x21);
    put32(central, 0), put32(central, 0);                                              // crc, compressed
    put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.declaredSize));  // uncompressed
    // The extra length of 12 covers two bytes of id, two of length and an eight-byte size, and
    // must match what is appended after the name below.
    put16(central, nameSize), put16(central, zip64 ? 12 : 0), put16(central, 0);
    put16(central, 0), put16(central, 0), put32(central, 0), put32(central, offset);
    central += e.name;
    if (zip64) put16(central, 1), put16(central, 8), put64(central, e.declaredSize);
  }
  std::string out = locals + central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  // The count is written twice, for this disk and in total. It has 16 bits, so this writer can
  // describe at most 65535 entries.
  put16(out, static_cast<std::uint16_t>(entries.size())), put16(out, static_cast<std::uint16_t>(entries.size()));
  // The directory's size and then its offset. The offset equals locals.size() because out begins
  // with the local headers.
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, static_cast<std::uint32_t>(locals.size()));
  put16(out, 0);
  return out;
}

class CheckZipTest : public ::testing::Test {
 protected:
  // Reserves a fresh name without creating the file; callers write it themselves.
  fs::path next(const std::string& ext) { return dir_ / numbered("z", made_++, ext); }

  std::string zipOf(const std::string& ext, const std::vector<std::pair<std::string, std::string>>& entries) {
    auto path = next(ext);
    makeZip(path, entries);
    return CheckZip(ext, path);
  }

  std::string rawOf(const std::string& ext, const std::vector<RawEntry>& entries) {
    auto path = next(ext);
    writeFile(path, rawZip(entries));
    return CheckZip(ext, path);
  }

  testing::TempDir dir_;
  int made_ = 0;
};

TEST_F(CheckZipTest, EntriesThatRefuseTheContainer) {
  const std::string macros = "documento con macros o controles ActiveX";
  const std::string inner = "zip dentro de zip (no se puede analizar a fondo)";
  struct Case {
    std::string ext;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  };
  // Macro names match as part of the path and in any case, as "xl/VBAPROJECT.BIN.bak" shows. Some
  // rules depend on the container: a ".bin" or a nested ".zip" is refused inside a zip but
  // tolerated inside a docx, while an ".exe" is refused in both. The message quotes just the last
  // element of the entry name, split at "/" or "\".
  const std::vector<Case> cases = {
      {"docx", {{"[Content_Types].xml", "<x/>"}, {"word/vbaProject.bin", "vba"}}, macros},
      {"xlsm", {{"xl/VBAPROJECT.BIN.bak", "vba"}}, macros},
      {"xlsx", {{"xl/activeX/activeX1.bin", "ax"}}, macros},
      {"odt", {{"Basic/Standard/Module1.xml", "<x/>"}}, macros},
      {"ods", {{"content/Macros/m.xml", "<x/>"}}, macros},
      {"docx", {{"word/document.xml", "<x/>"}, {"word/printerSettings1.bin", "p"}}, ""},
      {"zip", {{"fotos/playa.jpg", "j"}, {"tools/run.BIN", "b"}}, "contiene un archivo bloqueado (run.BIN)"},
      {"docx", {{"word/embeddings/setup.exe", "MZ"}}, "contiene un archivo bloqueado (setup.exe)"},
      {"zip", {{"a\\b\\Evil.Ps1", "x"}}, "contiene un archivo bloqueado (Evil.Ps1)"},
      {"zip", {{"copia/otra.RAR", "r"}}, inner},
      {"ZIP", {{"a.7z", "r"}}, inner},
      {"zip", {{"dentro.zip", "z"}}, inner},
      {"docx", {{"word/embeddings/datos.zip", "z"}}, ""},
      {"zip", {{"fotos/", ""}, {"fotos/playa.jpg", "j"}, {"notas.txt", "n"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zipOf(c.ext, c.entries), c.want) << c.entries.back().first;
}

TEST_F(CheckZipTest, TheFirstRefusedEntryInDirectoryOrderNamesTheReason) {
  // The same kinds of entry in both orders: no rule outranks the other, the earlier entry decides.
  EXPECT_EQ(zipOf("zip", {{"b.sh", "x"}, {"a.zip", "x"}}), "contiene un archivo bloqueado (b.sh)");
  EXPECT_EQ(zipOf("zip", {{"a.zip", "x"}, {"b.sh", "x"}}), "zip dentro de zip (no se puede analizar a fondo)");
}

TEST_F(CheckZipTest, EncryptedEntries) {
  const std::string encrypted = "archivo comprimido cifrado (no se puede analizar)";
  // Flag value 1 sets bit 0. The harmless first entry shows that one encrypted entry further on is
  // enough.
  EXPECT_EQ(rawOf("zip", {{"a.txt", 1, 0}, {"secreto.txt", 10, 1}}), encrypted);
  EXPECT_EQ(rawOf("docx", {{"word/document.xml", 10, 1}}), encrypted);
  EXPECT_EQ(rawOf("zip", {{"a.txt", 10, 8}}), "");  // bit 3 (sizes after the data) is no encryption
}

TEST_F(CheckZipTest, DeclaredSizesAddUpWithoutWrapping) {
  const std::string bomb = "archivo comprimido sospechoso (bomba zip)";
  const std::uint64_t gib = 1ULL << 30;
  EXPECT_EQ(rawOf("zip", {{"a.txt", gib}, {"b.txt", gib}}), "");  // exactly 2 GiB
  // A single byte above the 2 GiB total tips the verdict, so the limit itself is still allowed.
  EXPECT_EQ(rawOf("zip", {{"a.txt", gib}, {"b.txt", gib}, {"c.txt", 1}}), bomb);
  // Each entry declares 1.5 GiB, below the limit on its own; only the sum exceeds it.
  EXPECT_EQ(rawOf("zip", {{"a.txt", 3 * gib / 2}, {"b.txt", 3 * gib / 2}}), bomb);  // 3 GiB
  EXPECT_EQ(rawOf("xlsx", {{"xl/a.xml", 3 * gib}}), bomb);
  // 2^63-1 twice and 3 more wrap a 64-bit sum around to 1.
  const std::uint64_t half = (1ULL << 63) - 1;
  EXPECT_EQ(rawOf("zip", {{"a.txt", half}, {"b.txt", half}, {"c.txt", 3}}), bomb);
}

TEST_F(CheckZipTest, EntryCountAndDamage) {
  std::vector<RawEntry> many;
  // Distinct names and a declared size of one byte each keep the total at 5000 bytes, so the entry
  // count is the only limit in play.
  for (int i = 0; i < 5000; ++i) many.push_back(RawEntry{numbered("f", i, "txt"), 1, 0});
  EXPECT_EQ(rawOf("zip", many), "");
  // Entry 5001, the first one over the limit.
  many.push_back(RawEntry{"otro.txt", 1, 0});
  EXPECT_EQ(rawOf("zip", many), "archivo comprimido con demasiadas entradas");

  const std::string damaged = "archivo comprimido dañado o ilegible";
  auto garbage = next("zip");
  // Starts with a valid local header signature but has no directory, so the first bytes alone do
  // not make it a readable container.
  writeFile(garbage, "PK\x03\x04 esto no es un zip"s);
  EXPECT_EQ(CheckZip("zip", garbage), damaged);
  EXPECT_EQ(CheckZip("zip", dir_ / "no-existe.zip"), damaged);
  EXPECT_EQ(CheckZip("zip", fs::path()), damaged);
}

// The container checks run when an attachment is screened.
TEST_F(CheckZipTest, ScreeningGoesThroughTheDirectory) {
  const ClamAV clam = noScanner(dir_);
  // Both archives are real ones from libzip, so their heads pass the signature check and the
  // verdict depends on the entries. The second differs just in lacking vbaProject.bin, which ties
  // the refusal to that entry.
  auto macro = next("docx");
  makeZip(macro, {{"word/document.xml", "<x/>"}, {"word/vbaProject.bin", "vba"}});
  EXPECT_EQ(ScanAttachment("carta.docx", macro, clam).reason, "documento con macros o controles ActiveX");

  auto clean = next("docx");
  makeZip(clean, {{"word/document.xml", "<x/>"}});
  auto s = ScanAttachment("carta.docx", clean, clam);
  EXPECT_FALSE(s.blocked) << s.reason;
  EXPECT_EQ(s.kind, "documento");
  EXPECT_EQ(s.mime, "application/octet-stream");
}

}  // namespace
}  // namespace korvel::mail
