// What one change to the mail store costs as the mailbox grows. Every change
// (a message marked read, moved, received) rewrites mail/mail.json whole,
// indented and atomically, so its cost follows the size of the store rather
// than that of the change. Measured on stores of 100, 1k and 10k messages
// with 2-4 KiB bodies (a third of them HTML), each figure next to
// util::WriteFileAtomic of the same bytes into the same folder in the same
// run: the ratio is what building and writing out the JSON adds to the disk,
// and the file size says what the disk has to take on every click. Writing
// the same state (as parsed back from the file) to text, indented as the
// store does and compact, is timed alone too, to tell the serializer's share
// from the building of the document.
//
//   mail_store [--repeats N] [--sizes A,B,...] [--dir PATH]
//
// --repeats changes of each kind timed per size (10), --sizes the store
// sizes in messages (100,1000,10000), --dir where the stores go (the
// system's temporary directory): the write is flushed, so the disk is part
// of every figure.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mail/store.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/state_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::mail::MailAttachment;
using korvel::mail::MailMessage;
using korvel::mail::Store;

constexpr std::size_t kMinBodyBytes = 2048;
constexpr std::size_t kMaxBodyBytes = 4096;
constexpr const char* kBox = "ana@tiendaana.quintra";
constexpr const char* kArchive = "f-archivo";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// A body of 2-4 KiB, different for each message; every third is HTML, whose
// quotes and angle brackets the writer escapes.
std::string bodyOf(std::size_t n) {
  const std::size_t size = kMinBodyBytes + (n * 7919) % (kMaxBodyBytes - kMinBodyBytes);
  const bool html = n % 3 == 0;
  std::string b = html ? fmt::format("<p style=\"color:#333\">Hola, pedido nº {}:</p>\n<ul>", n)
                       : fmt::format("Hola, te escribo por el pedido nº {}.\n\n", n);
  for (std::size_t line = 0; b.size() < size; ++line) {
    b += html ? fmt::format("<li>Artículo {} · {},95 € — <a href=\"https://tiendaana.quintra/p/{}\">ver</a></li>\n",
                            line, 10 + line % 80, n * 100 + line)
              : fmt::format("Línea {}: el envío saldrá mañana por la mañana; si algo no encaja, avísame. ", line);
  }
  b.resize(size);
  return b;
}

// A message as the store keeps it: mostly received into the inbox, some
// sent, a few with attachments and a screening note.
MailMessage messageOf(std::size_t n, std::int64_t now) {
  MailMessage m;
  m.ID = korvel::util::NewID();
  const bool sent = n % 5 == 0;
  const std::string other = fmt::format("cliente{}@mercado{}.quintra", n % 300, n % 17);
  m.From = sent ? kBox : other;
  m.To = sent ? other : kBox;
  m.Mailbox = kBox;
  m.Subject = fmt::format("Re: pedido nº {} — confirmación y seguimiento del envío", n);
  m.Body = bodyOf(n);
  m.Format = n % 3 == 0 ? "html" : "texto";
  m.Folder = sent ? korvel::mail::kSent : korvel::mail::kInbox;
  m.TS = now - static_cast<std::int64_t>(n) * 60;
  m.Read = n % 4 != 0;
  m.Status = sent ? "entregado" : "recibido";
  // The size of a real Ed25519 signature in Base64, and of a peer id.
  m.Signature = std::string(86, 'S') + "==";
  m.FromPeer = "12D3KooW" + std::string(44, 'P');
  if (sent) {
    m.DeliveredAt = m.TS + 2;
    m.AckVerified = true;
  }
  if (n % 10 == 1) {
    m.Attachments.push_back(MailAttachment{fmt::format("factura-{}.pdf", n), "application/pdf", 183422,
                                           std::string(64, 'a'), "documento", true});
    m.Scan = "tipo+firma, ClamAV limpio";
  }
  return m;
}

struct Figures {
  std::size_t messages = 0;
  std::uintmax_t fileBytes = 0;
  double fillMs = 0;
  std::vector<double> markRead, move, write, indented, compact;
};

// A store of `count` messages, filled in one save, then `repeats` of each
// change with a plain write of the store's bytes after each one, so that
// both see the same disk.
Figures measure(const fs::path& root, std::size_t count, int repeats) {
  Figures f;
  f.messages = count;
  const fs::path dir = root / fmt::format("buzon-{}", count);
  fs::create_directories(dir);
  Store store(dir, Store::Ownership{});
  const auto folder = store.CreateFolder("Archivo");
  const std::string archive = folder ? folder->ID : kArchive;

  std::vector<std::string> ids;
  const auto fillStart = Clock::now();
  const auto filled = store.With([&](Store::State& s) {
    const std::int64_t now = korvel::util::UnixNow();
    for (std::size_t n = 0; n < count; ++n) {
      MailMessage m = messageOf(n, now);
      if (m.Folder == korvel::mail::kInbox) s.seen[m.ID] = m.TS;
      ids.push_back(m.ID);
      s.msgs[m.ID] = std::move(m);
    }
    return store.SaveLocked();
  });
  f.fillMs = ms(Clock::now() - fillStart);
  if (!filled) {
    std::fprintf(stderr, "filling %zu: %s\n", count, filled.error().message.c_str());
    return f;
  }
  const fs::path file = dir / "mail" / "mail.json";
  auto bytes = korvel::util::ReadFile(file);
  if (!bytes) {
    std::fprintf(stderr, "reading %s: %s\n", file.c_str(), bytes.error().message.c_str());
    return f;
  }
  f.fileBytes = bytes->size();

  auto timed = [](auto&& change) {
    const auto start = Clock::now();
    auto done = change();
    const double took = ms(Clock::now() - start);
    if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return took;
  };
  auto plainWrite = [&] { return korvel::util::WriteFileAtomic(dir / "copia.json", *bytes); };
  const auto parsed = korvel::util::ParseJSON(*bytes, korvel::util::ParseLimits{.maxBytes = bytes->size()});
  if (!parsed) {
    std::fprintf(stderr, "parsing %s: %s\n", file.c_str(), parsed.error().c_str());
    return f;
  }
  auto serialized = [](std::string (*writer)(const boost::json::value&), const boost::json::value& v) {
    const auto start = Clock::now();
    const std::string text = writer(v);
    const double took = ms(Clock::now() - start);
    if (text.empty()) std::fprintf(stderr, "nothing written\n");
    return took;
  };
  for (int r = 0; r < repeats; ++r) {
    const std::string& id = ids[(static_cast<std::size_t>(r) * 7) % ids.size()];
    // Toggled, so that every change is a real one.
    f.markRead.push_back(timed([&] { return store.MarkRead(id, r % 2 == 0); }));
    f.write.push_back(timed(plainWrite));
    f.move.push_back(timed([&] { return store.Move(id, r % 2 == 0 ? archive : korvel::mail::kInbox); }));
    f.write.push_back(timed(plainWrite));
    f.indented.push_back(serialized(&korvel::util::WriteIndented, *parsed));
    f.compact.push_back(serialized(&korvel::util::WriteCompact, *parsed));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return f;
}

std::vector<std::size_t> parseSizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) sizes.push_back(std::max<std::size_t>(1, std::stoul(item)));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 10;
  std::vector<std::size_t> sizes = {100, 1000, 10000};
  fs::path root = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--repeats") repeats = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--sizes") sizes = parseSizes(argv[i + 1]);
    if (flag == "--dir") root = argv[i + 1];
  }
  root /= fmt::format("korvel-mail-store-{}", ::getpid());
  fs::create_directories(root);

  fmt::print("one change to the mail store, {} of each kind per size, in {}\n", repeats, root.string());
  fmt::print("baseline: util::WriteFileAtomic of mail.json's bytes to a file in the same folder\n");
  fmt::print("{:>9} {:>9} {:>9} {:>13} {:>10} {:>11} {:>13} {:>10} {:>8} {:>8} {:>10} {:>11}\n", "messages", "file MiB",
             "fill ms", "MarkRead med", "p90", "Move med", "write med ms", "p90", "ratio", "MB/s", "indent ms",
             "compact ms");
  for (const auto count : sizes) {
    const Figures f = measure(root, count, repeats);
    const double markRead = percentile(f.markRead, 0.5), move = percentile(f.move, 0.5),
                 write = percentile(f.write, 0.5);
    const double mib = static_cast<double>(f.fileBytes) / (1024.0 * 1024.0);
    fmt::print(
        "{:>9} {:>9.2f} {:>9.0f} {:>13.2f} {:>10.2f} {:>11.2f} {:>13.2f} {:>10.2f} {:>8.2f} {:>8.0f} {:>10.2f} "
        "{:>11.2f}\n",
        f.messages, mib, f.fillMs, markRead, percentile(f.markRead, 0.9), move, write, percentile(f.write, 0.9),
        write > 0 ? (markRead + move) / (2 * write) : 0,
        markRead + move > 0 ? static_cast<double>(f.fileBytes) / 1e6 / ((markRead + move) / 2 / 1000) : 0,
        percentile(f.indented, 0.5), percentile(f.compact, 0.5));
    std::fflush(stdout);
  }
  fmt::print(
      "ratio: a change (median of MarkRead and Move) / the plain write of the same bytes; MB/s: the file's "
      "bytes over the time of one change; indent and compact: util::WriteIndented and WriteCompact of the "
      "same state, in memory; times in ms\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
