// Korvmail between real korvel executables on loopback, through the portal's
// mail API and live feed: text and HTML mail both ways with attachments and
// read receipts, delivery to a recipient that was away, the recipient's
// attachment limit, and a virus caught by the recipient's own ClamAV.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/fake_upstream.hpp"
#include "mesh/feed_watch.hpp"
#include "mesh/korvel_node.hpp"
#include "support/clamav_fixture.hpp"
#include "util/strings.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::FeedWatch;
using korvel::testing::Korvel;
using korvel::testing::randomBytes;
using korvel::testing::Reply;
using korvel::testing::until;

// sendForm puts two more hyphens before this for each part, and two after it on the closing line.
// No field value or file sent here may contain that sequence, or the part would end early.
constexpr const char* kBoundary = "----frontera-del-correo";
constexpr auto kRegisterLimit = 60s;
// The answer to a send already carries the outcome ("entregado", "alerta" or "error"), so the
// request stays open while the recipient receives and checks the message. The limit has to cover
// all of that, scanning included.
constexpr auto kSendLimit = 60s;
// Back-off starts at 15 s and the delivery loop ticks every 15 s, so a
// message that missed its kick is retried well within this.
constexpr auto kRedeliveryLimit = 60s;

constexpr const char* kAnaDomain = "tiendaana.quintra";
constexpr const char* kBeaDomain = "tiendabea.quintra";
// Prepare opens these boxes with the local part written out as "info", so a change here has to be
// made there too.
const std::string kAnaBox = std::string("info@") + kAnaDomain;
const std::string kBeaBox = std::string("info@") + kBeaDomain;

using Files = std::vector<std::pair<std::string, std::string>>;  // (file name, content)

// Gives an empty string both for a missing key and for a value of another type, so a comparison
// fails with a readable mismatch where at() would throw. Where absence itself matters, the tests
// ask contains() instead.
std::string str(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A missing key, a double or a string all give 0, which the tests read as "no time set" for fields
// such as read_at and next_try.
std::int64_t num(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

std::string errorOf(const Reply& r) { return r.body.is_object() ? str(r.body.as_object(), "error") : ""; }

// A header the reply lacks comes back as an empty string, so the comparison fails without ending
// the test.
std::string header(const Reply& r, http::field f) { return std::string(r.headers[f]); }
std::string header(const Reply& r, std::string_view name) { return std::string(r.headers[name]); }

// A PNG header and bytes that are the same for the same seed.
std::string pngBytes(unsigned seed) { return std::string("\x89PNG\r\n\x1A\n", 8) + randomBytes(20000, seed); }

// Plain text of n bytes, no NUL among them (a .txt must not hold one).
std::string textBytes(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "línea de relleno para un adjunto grande\n";
  // The loop adds whole lines of 41 bytes and may overshoot, so this cuts back to exactly n. For
  // 512 KiB, 12788 lines make 524308 bytes, cut to 524288. The cut counts bytes, not characters,
  // and can fall inside the two-byte "í".
  s.resize(n);
  return s;
}

// POST /api/mail/enviar as the panel's form sends it: the text fields, then
// each file as an "adjuntos" part.
Reply sendForm(const Korvel& k, const std::string& from, const std::string& to, const std::string& subject,
               const std::string& body, const std::string& format, const Files& files) {
  // The CRLF after each value belongs to the next delimiter, not to the content, which is why
  // attachments can be compared byte for byte later. Names are inserted unescaped, so they must
  // hold no quotes or line breaks.
  std::string form;
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"from", from}, {"to", to}, {"subject", subject}, {"body", body}, {"format", format}};
  for (const auto& [name, value] : fields)
    form += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  // Each file is declared as application/octet-stream, whatever it holds. The kinds "imagen" and
  // "documento" that the first test expects therefore cannot come from the type declared here.
  for (const auto& [name, content] : files)
    form += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"adjuntos\"; filename=\"" +
            name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  form += std::string("--") + kBoundary + "--\r\n";
  http::request<http::string_body> req(http::verb::post, "/api/mail/enviar", 11);
  req.set(http::field::content_type, std::string("multipart/form-data; boundary=") + kBoundary);
  req.body() = std::move(form);
  return k.Send(std::move(req), kSendLimit);
}

// The same without attachments, as JSON.
Reply sendJSON(const Korvel& k, const std::string& from, const std::string& to, const std::string& subject,
               const std::string& body, const std::string& format = "texto") {
  // Goes to the same path as sendForm; only the body's encoding differs. The default format is
  // plain text, so HTML mail has to ask for "html".
  json::object o;
  o["from"] = from;
  o["to"] = to;
  o["subject"] = subject;
  o["body"] = body;
  o["format"] = format;
  return k.Post("/api/mail/enviar", o, kSendLimit);
}

// A folder's messages, without marking any read.
json::array folder(const Korvel& k, const std::string& id) {
  auto r = k.Get("/api/mail/mensajes?carpeta=" + id);
  // A failed request looks the same as an empty folder, which suits polling: the caller just tries
  // again. A 200 whose object has no "messages" key is not covered, since at() throws there.
  if (r.status != 200 || !r.body.is_object() || !r.body.at("messages").is_array()) return {};
  return r.body.at("messages").as_array();
}

// Returns a copy, because the array that folder() built is gone once the loop ends. An empty
// folder id leaves the query value blank, which the attachment limit test uses to find a message
// without naming its folder.
std::optional<json::object> inFolder(const Korvel& k, const std::string& id, const std::string& msg) {
  for (const auto& m : folder(k, id))
    if (m.is_object() && m.at("id") == msg.c_str()) return m.as_object();
  return std::nullopt;
}

// inFolder stops at the first match and so cannot show a message stored twice. This counts every
// match, for the test where a delivery is retried.
std::size_t copiesIn(const Korvel& k, const std::string& id, const std::string& msg) {
  std::size_t n = 0;
  for (const auto& m : folder(k, id))
    if (m.is_object() && m.at("id") == msg.c_str()) ++n;
  return n;
}

// The feed's "mail" events about one message.
std::vector<json::object> mailEvents(FeedWatch& feed, const std::string& msg) {
  std::vector<json::object> out;
  // Events that are not objects are passed over, but an object must have an "id", or at() throws.
  for (const auto& d : feed.Of("mail"))
    if (d.is_object() && d.at("id") == msg.c_str()) out.push_back(d.as_object());
  return out;
}

// An event without the key reads as an empty string through str, so it cannot match the non-empty
// values the tests look for.
bool hasEvent(FeedWatch& feed, const std::string& msg, std::string_view key, std::string_view value) {
  for (const auto& e : mailEvents(feed, msg))
    if (str(e, key) == value) return true;
  return false;
}

// The read receipts a node has queued, as its state file holds them.
std::string queuedReceipts(const Korvel& k) {
  // Reads the file straight from the node's data directory. A missing or half-written file fails
  // to parse and gives "<no state>", which differs from "none", so a test expecting an empty queue
  // does not pass just because nothing could be read.
  std::ifstream file(k.dir.path() / "mail" / "mail.json");
  boost::system::error_code ec;
  auto state = json::parse(std::string(std::istreambuf_iterator<char>(file), {}), ec);
  if (ec || !state.is_object()) return "<no state>";
  const auto* r = state.as_object().if_contains("receipts");
  // A missing key and an empty array both count as "none". Anything else is returned serialized,
  // so a failed comparison prints the receipts themselves.
  return r && !(r->is_array() && r->as_array().empty()) ? json::serialize(*r) : "none";
}

// What a reader of the panel must never get from a received HTML message.
void expectInert(const std::string& html, const std::string& where) {
  // HTML tags and attributes ignore case, so the search runs on a lowered copy; otherwise
  // "<SCRIPT" would slip past.
  const std::string lower = util::ToLowerASCII(html);
  // "alert(" is listed besides the tags and handlers so that removing the <script> tags but
  // leaving their text behind still fails.
  for (const char* active : {"<script", "onclick", "onerror", "javascript:", "alert("})
    EXPECT_EQ(lower.find(active), std::string::npos) << where << " keeps " << active << ": " << html;
}

// Two nodes that start out stopped. A test may change their environment first, then calls Prepare,
// which starts them in order, connects them and gives each a domain and a mailbox. Prepare and
// Settings use ASSERT, which leaves only the helper itself, so callers wrap them in
// ASSERT_NO_FATAL_FAILURE to stop as well.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No scanner unless a test gives one: the machine's own ClamAV (and its
    // signatures, or its lack of them) must not decide anything here.
    fs::create_directories(work_ / "sin-clamav");
    // The directory exists but is empty. Only the environment is set here and the nodes start
    // later, in Prepare, so a test can still replace the value in between, as the ClamAV test does
    // for Bea.
    for (auto* k : {&ana, &bea}) k->env["KORVEL_CLAMAV_PATH"] = (work_ / "sin-clamav").string();
  }

  // Ana first, then Bea knowing her as a seed; both connected with presence.
  bool StartBea() {
    // Needs Ana running, since her address is the seed. It also serves to restart Bea after Stop.
    // Presence is awaited on both sides because each node keeps its own view of the other.
    return bea.Start({"-semillas", ana.DialAddr()}) && Until([&] { return ana.Sees(bea) && bea.Sees(ana); }, 30s);
  }
  // Each node owns a web domain with an "info" mailbox, and can resolve the
  // other's domain.
  void Prepare() {
    // Ana has to be up before StartBea can use her address, and both are connected before either
    // domain is registered.
    ASSERT_TRUE(ana.Start()) << ana.Log();
    ASSERT_TRUE(StartBea()) << Tails();
    for (auto [k, domain] : {std::pair{&ana, kAnaDomain}, std::pair{&bea, kBeaDomain}}) {
      json::object name;
      name["name"] = domain;
      auto made = k->Post("/api/dominios", name, kRegisterLimit);
      ASSERT_EQ(made.status, 201u) << k->alias << ": " << describe(made) << "\n" << k->LogTail(20);
      json::object box;
      box["local"] = "info";
      box["domain"] = domain;
      auto opened = k->Post("/api/mail/buzones", box);
      ASSERT_EQ(opened.status, 201u) << k->alias << ": " << describe(opened);
      EXPECT_EQ(opened.body.at("address"), (std::string("info@") + domain).c_str()) << opened.text;
    }
    // The pairs are crossed compared with the loop above: each node asks for the domain the other
    // one registered. Polling here keeps a name that has not reached the other node yet from
    // showing up later as a mail failure.
    for (auto [k, domain] : {std::pair{&ana, kBeaDomain}, std::pair{&bea, kAnaDomain}}) {
      ASSERT_TRUE(
          Until([&] { return k->Get(std::string("/api/dominios/resolver?nombre=") + domain).status == 200; }, 30s))
          << k->alias << " cannot resolve " << domain << "\n"
          << Tails();
    }
  }
  void Settings(const Korvel& k, const json::object& settings) {
    auto r = k.Post("/api/mail/ajustes", settings);
    ASSERT_EQ(r.status, 200u) << describe(r);
    // Only the keys that were posted are compared, so a caller can send a single setting and
    // ignore the rest of the answer.
    for (const auto& [key, v] : settings) EXPECT_EQ(r.body.at("settings").at(key), v) << r.text;
  }
  // A clean stop: the process ends on its own and its data directory stays.
  static bool Stop(Korvel& k) {
    // SIGTERM lets the node shut down by itself; an exit code other than 0 makes this false.
    // Starting the same object again reuses its data directory, and the redelivery test checks
    // that Bea keeps her id.
    k.proc->Signal(SIGTERM);
    return k.proc->Wait(20s).exitCode == 0;
  }
  template <class Pred>
  bool Until(Pred pred, std::chrono::seconds limit = 20s) {
    return until(pred, limit, {&ana, &bea});
  }
  std::string Tails() const { return "--- ana:\n" + ana.LogTail(25) + "--- bea:\n" + bea.LogTail(25); }

  // Declared before the nodes, so it is destroyed after them: their environment points into this
  // directory.
  testing::TempDir work_;
  Korvel ana{"ana"}, bea{"bea"};
};

// ---------------------------------------------------------------------------

TEST_F(MailTest, TextAndHTMLMailWithAttachmentsAndReadReceipts) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // Both feeds are opened before the first send, so that the events it causes are not missed.
  FeedWatch anaFeed(ana), beaFeed(bea);

  // Ana → Bea: text, a picture and a PDF.
  const std::string png = pngBytes(7);
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  auto sent = sendForm(ana, kAnaBox, kBeaBox, "Pedido 17", "Hola Bea,\nte mando la foto y la factura.", "texto",
                       {{"foto.png", png}, {"factura.pdf", pdf}});
  ASSERT_EQ(sent.status, 201u) << describe(sent) << "\n" << Tails();
  const auto& out = sent.body.as_object();
  const std::string id = str(out, "id");
  EXPECT_EQ(str(out, "status"), "entregado") << sent.text;
  EXPECT_EQ(str(out, "folder"), "enviados") << sent.text;
  EXPECT_EQ(str(out, "from"), kAnaBox);
  EXPECT_EQ(str(out, "to"), kBeaBox);
  EXPECT_GT(num(out, "delivered_at"), 0) << sent.text;
  // contains() comes first because at() throws on a missing key, which would end the test without
  // printing the answer.
  EXPECT_TRUE(out.contains("ack_verified") && out.at("ack_verified") == true) << sent.text;
  EXPECT_FALSE(out.contains("read_at")) << sent.text;
  EXPECT_TRUE(Until([&] { return hasEvent(anaFeed, id, "status", "entregado"); }, 10s));
  EXPECT_TRUE(Until([&] { return hasEvent(beaFeed, id, "folder", "entrada"); }, 10s));

  auto got = inFolder(bea, "entrada", id);
  ASSERT_TRUE(got) << json::serialize(folder(bea, "entrada"));
  EXPECT_EQ(str(*got, "from"), kAnaBox);
  EXPECT_EQ(str(*got, "subject"), "Pedido 17");
  EXPECT_EQ(str(*got, "status"), "recibido");
  EXPECT_EQ(str(*got, "from_peer"), ana.id);
  // The listing that inFolder reads must not mark the message as read; opening it below is what
  // does that.
  EXPECT_EQ(got->at("read"), false);
  const auto& atts = got->at("attachments").as_array();
  ASSERT_EQ(atts.size(), 2u) << json::serialize(*got);
  EXPECT_EQ(atts[0].at("name"), "foto.png");
  EXPECT_EQ(atts[0].at("kind"), "imagen");
  EXPECT_EQ(atts[0].at("size"), static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(atts[0].at("hash"), testing::sha256Hex(png).c_str());
  EXPECT_EQ(atts[1].at("name"), "factura.pdf");
  EXPECT_EQ(atts[1].at("kind"), "documento");

  // The attachments come back byte for byte; only media may be shown inline.
  struct Download {
    // bytes points at the png and pdf strings above, which outlive the loop, so the 20 kB picture
    // is not copied for each row.
    std::string target, type, disposition;
    const std::string* bytes;
  };
  // The picture is fetched both ways: plain it is a download, with ver=1 it is shown inline under
  // its real type. The PDF is asked for with ver=1 too and must still come as a download of
  // unspecified type.
  for (const auto& d : std::vector<Download>{
           {"/api/mail/adjunto/" + id + "/0", "application/octet-stream", "attachment; filename*=UTF-8''foto.png",
            &png},
           {"/api/mail/adjunto/" + id + "/0?ver=1", "image/png", "inline; filename*=UTF-8''foto.png", &png},
           {"/api/mail/adjunto/" + id + "/1?ver=1", "application/octet-stream",
            "attachment; filename*=UTF-8''factura.pdf", &pdf}}) {
    auto r = bea.Get(d.target);
    ASSERT_EQ(r.status, 200u) << d.target << ": " << describe(r);
    // Compared inside EXPECT_TRUE so that a mismatch prints only the size; EXPECT_EQ would dump
    // the binary content into the log.
    EXPECT_TRUE(r.text == *d.bytes) << d.target << ": " << r.text.size() << " bytes";
    EXPECT_EQ(header(r, http::field::content_type), d.type) << d.target;
    EXPECT_EQ(header(r, "Content-Disposition"), d.disposition) << d.target;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << d.target;
  }
  // Two attachments take indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(bea.Get("/api/mail/adjunto/" + id + "/2").status, 404u);

  // Opening it marks it read and sends a signed receipt back to Ana.
  auto opened = bea.Get("/api/mail/mensajes/" + id);
  ASSERT_EQ(opened.status, 200u) << describe(opened);
  EXPECT_EQ(opened.body.at("read"), true);
  EXPECT_EQ(str(opened.body.as_object(), "body"), "Hola Bea,\nte mando la foto y la factura.");
  // A message missing from the folder and one without read_at both give 0. The receipt travels
  // back separately from Bea's answer, hence the polling.
  auto readAt = [&] {
    auto m = inFolder(ana, "enviados", id);
    return m ? num(*m, "read_at") : 0;
  };
  EXPECT_TRUE(Until([&] { return readAt() > 0; })) << Tails();
  EXPECT_TRUE(Until([&] { return hasEvent(anaFeed, id, "status", "leido"); }, 5s));
  auto receipted = inFolder(ana, "enviados", id);
  ASSERT_TRUE(receipted);
  EXPECT_FALSE(str(*receipted, "read_sig").empty()) << json::serialize(*receipted);
  EXPECT_EQ(receipted->at("ack_verified"), true);

  // Bea → Ana: HTML with a script and handlers, which Ana never gets to run.
  const std::string html =
      "<h1>Oferta</h1><p onclick=\"robar()\">Hola <b>Ana</b></p><script>alert('x')</script>"
      "<a href=\"javascript:alert(1)\">ver</a><img src=\"x\" onerror=\"alert(2)\">";
  auto answer = sendJSON(bea, kBeaBox, kAnaBox, "Respuesta", html, "html");
  ASSERT_EQ(answer.status, 201u) << describe(answer) << "\n" << Tails();
  EXPECT_EQ(str(answer.body.as_object(), "status"), "entregado") << answer.text;
  const std::string htmlID = str(answer.body.as_object(), "id");
  // No polling here: "entregado" in Bea's answer means that Ana's node already has the message.
  ASSERT_TRUE(inFolder(ana, "entrada", htmlID)) << json::serialize(folder(ana, "entrada"));
  auto shown = ana.Get("/api/mail/mensajes/" + htmlID);
  ASSERT_EQ(shown.status, 200u) << describe(shown);
  EXPECT_EQ(str(shown.body.as_object(), "format"), "html");
  const std::string shownBody = str(shown.body.as_object(), "body");
  expectInert(shownBody, "the message's JSON");
  // The harmless markup must survive. Without this check, an empty body would satisfy expectInert.
  EXPECT_NE(shownBody.find("<b>Ana</b>"), std::string::npos) << shownBody;
  EXPECT_NE(shownBody.find("Oferta"), std::string::npos) << shownBody;
  // The view is a second way to the same body, served as a page of its own, so it is checked
  // separately from the JSON.
  auto view = ana.Get("/api/mail/vista/" + htmlID);
  ASSERT_EQ(view.status, 200u) << describe(view);
  EXPECT_EQ(header(view, http::field::content_type), "text/html; charset=utf-8");
  EXPECT_NE(header(view, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  expectInert(view.text, "the view");
  EXPECT_NE(view.text.find("<b>Ana</b>"), std::string::npos) << view.text;

  // With receipts off, Bea reads the next one and Ana learns nothing.
  json::object noReceipts;
  noReceipts["no_read_receipts"] = true;
  ASSERT_NO_FATAL_FAILURE(Settings(bea, noReceipts));
  auto second = sendJSON(ana, kAnaBox, kBeaBox, "Otro", "¿lo has visto?");
  ASSERT_EQ(second.status, 201u) << describe(second);
  EXPECT_EQ(str(second.body.as_object(), "status"), "entregado") << second.text;
  const std::string secondID = str(second.body.as_object(), "id");
  auto read2 = bea.Get("/api/mail/mensajes/" + secondID);
  ASSERT_EQ(read2.status, 200u) << describe(read2);
  // The absence of a receipt is checked at three points: Bea's opened message, her queue on disk
  // and, after a pause, Ana's copy and feed.
  EXPECT_FALSE(read2.body.as_object().contains("receipt_sent")) << read2.text;
  EXPECT_EQ(queuedReceipts(bea), "none");
  // The first receipt went out as soon as it was queued; give a wrong one
  // the same chance to arrive before looking.
  Until([] { return false; }, 3s);
  auto unread = inFolder(ana, "enviados", secondID);
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->contains("read_at")) << json::serialize(*unread);
  EXPECT_FALSE(hasEvent(anaFeed, secondID, "status", "leido"));
}

// ---------------------------------------------------------------------------

TEST_F(MailTest, MailForARecipientThatIsAwayIsDeliveredWhenItComesBack) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // Copied because the restart sets bea.id again; comparing the two shows that Bea came back with
  // the same identity.
  const std::string beaID = bea.id;
  ASSERT_TRUE(Stop(bea)) << bea.Log();
  // Either sign will do: Ana has dropped the row, or still lists it as not connected. Sending
  // before she notices could give another error than the one expected below.
  ASSERT_TRUE(Until([&] {
    auto row = ana.Row(beaID);
    return !row || row->at("connected") == false;
  })) << testing::describeRow(ana.Row(beaID));
  FeedWatch anaFeed(ana);

  auto sent = sendJSON(ana, kAnaBox, kBeaBox, "Cuando vuelvas", "te espero");
  ASSERT_EQ(sent.status, 201u) << describe(sent) << "\n" << ana.LogTail(20);
  const auto& out = sent.body.as_object();
  const std::string id = str(out, "id");
  // The API answers 201 although nothing was delivered: the message is accepted and kept in
  // "pendientes", with next_try holding the time of the coming attempt.
  EXPECT_EQ(str(out, "status"), "pendiente") << sent.text;
  EXPECT_EQ(str(out, "folder"), "pendientes") << sent.text;
  EXPECT_NE(str(out, "error").find("no está conectado"), std::string::npos) << sent.text;
  EXPECT_GT(num(out, "next_try"), 0) << sent.text;

  ASSERT_TRUE(StartBea()) << Tails();
  ASSERT_EQ(bea.id, beaID);
  // Looks in "enviados", where the message appears only after leaving "pendientes". Until then
  // nothing is found and the status is empty, so the wait goes on.
  auto status = [&] {
    auto m = inFolder(ana, "enviados", id);
    return m ? str(*m, "status") : std::string();
  };
  ASSERT_TRUE(Until([&] { return status() == "entregado"; }, kRedeliveryLimit))
      << json::serialize(folder(ana, "pendientes")) << "\n"
      << Tails();
  EXPECT_TRUE(Until([&] { return hasEvent(anaFeed, id, "status", "entregado"); }, 5s));
  EXPECT_FALSE(inFolder(ana, "pendientes", id));
  // A retry must not leave a second copy in the inbox.
  EXPECT_EQ(copiesIn(bea, "entrada", id), 1u) << json::serialize(folder(bea, "entrada"));
  auto got = inFolder(bea, "entrada", id);
  ASSERT_TRUE(got);
  EXPECT_EQ(str(*got, "subject"), "Cuando vuelvas");
  EXPECT_EQ(str(*got, "body"), "te espero");
}

// ---------------------------------------------------------------------------

TEST_F(MailTest, AttachmentsOverTheRecipientsLimitAreRefusedForGood) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  json::object limit;
  limit["max_attach_mb"] = 1;
  ASSERT_NO_FATAL_FAILURE(Settings(bea, limit));
  FeedWatch anaFeed(ana);

  // Ana's own limit (25 MB) lets it go; Bea's refuses it before reading it.
  auto big = sendForm(ana, kAnaBox, kBeaBox, "Catálogo", "va adjunto", "texto", {{"catalogo.txt", textBytes(2 << 20)}});
  // A refusal by the recipient still answers 201, since the message itself was created; the
  // outcome is in its status. The file is 2 MiB against a limit of 1 MB, and the one sent later is
  // 512 KiB.
  ASSERT_EQ(big.status, 201u) << describe(big) << "\n" << Tails();
  const auto& out = big.body.as_object();
  const std::string id = str(out, "id");
  EXPECT_EQ(str(out, "status"), "error") << big.text;
  EXPECT_EQ(str(out, "error"), "los adjuntos superan el límite del destinatario (1 MB)") << big.text;
  EXPECT_FALSE(out.contains("next_try")) << "a refusal is not retried: " << big.text;
  EXPECT_TRUE(Until([&] { return hasEvent(anaFeed, id, "status", "error"); }, 10s));

  // Under the limit it goes through.
  auto small =
      sendForm(ana, kAnaBox, kBeaBox, "Resumen", "más corto", "texto", {{"resumen.txt", textBytes(512 << 10)}});
  ASSERT_EQ(small.status, 201u) << describe(small);
  EXPECT_EQ(str(small.body.as_object(), "status"), "entregado") << small.text;

  auto stays = inFolder(ana, "", id);
  ASSERT_TRUE(stays) << json::serialize(folder(ana, ""));
  EXPECT_EQ(str(*stays, "status"), "error");
  EXPECT_FALSE(stays->contains("next_try")) << json::serialize(*stays);
  auto inbox = folder(bea, "entrada");
  // Exactly one message, the small one: the refused mail must leave no trace in Bea's inbox.
  ASSERT_EQ(inbox.size(), 1u) << json::serialize(inbox);
  EXPECT_EQ(inbox[0].at("subject"), "Resumen");
}

// Bea's private AI reviews what arrives: a verdict of high risk (in any
// letter case, without a reason) quarantines the message; with the review
// switched off the same kind of message is delivered.
TEST_F(MailTest, TheRecipientsAIReviewQuarantinesFraud) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  korvel::testing::FakeUpstream reviewer;
  json::object verdict;
  // The verdict sits inside prose, its level is in capitals and its reason is empty. The node has
  // to find the JSON within the text, ignore case and supply its own wording for the alert, which
  // is the text expected below.
  verdict["content"] = "Análisis: {\"riesgo\": \"ALTO\", \"motivo\": \"\"}";
  json::object choice;
  choice["message"] = verdict;
  json::object answer;
  answer["choices"] = json::array{choice};
  korvel::testing::ScriptedAnswer scripted;
  scripted.headers = {{"Content-Type", "application/json"}};
  scripted.pieces = {json::serialize(answer)};
  reviewer.On("POST", "/chat/completions", scripted);
  json::object provider;
  provider["enabled"] = true;
  provider["base_url"] = reviewer.BaseURL();
  ASSERT_EQ(bea.Post("/api/ia/proveedores/personalizado", provider).status, 200u);
  json::object model;
  // The part before the slash picks the provider configured above and the rest is the model's
  // name, so the upstream is asked for plain "revisor".
  model["model"] = "personalizado/revisor";
  ASSERT_EQ(bea.Post("/api/ia/defecto", model).status, 200u);

  auto sent = sendJSON(ana, kAnaBox, kBeaBox, "Urgente", "Confirma tu contraseña aquí");
  ASSERT_EQ(sent.status, 201u) << describe(sent) << "\n" << Tails();
  const std::string id = str(sent.body.as_object(), "id");
  EXPECT_EQ(str(sent.body.as_object(), "status"), "alerta") << sent.text;
  EXPECT_EQ(str(sent.body.as_object(), "alert"), "IA privada: posible phishing o fraude") << sent.text;
  auto held = inFolder(bea, "cuarentena", id);
  ASSERT_TRUE(held) << json::serialize(folder(bea, ""));
  EXPECT_EQ(str(*held, "alert"), "IA privada: posible phishing o fraude");
  ASSERT_EQ(reviewer.Requests().size(), 1u);
  auto asked = json::parse(reviewer.Requests()[0].body);
  EXPECT_EQ(asked.at("model"), "revisor");
  EXPECT_NE(str(asked.at("messages").at(1).as_object(), "content").find("Asunto: Urgente"), std::string::npos);

  json::object off;
  off["no_ai_scan"] = true;
  ASSERT_NO_FATAL_FAILURE(Settings(bea, off));
  auto again = sendJSON(ana, kAnaBox, kBeaBox, "Hola", "Nada raro");
  ASSERT_EQ(again.status, 201u) << describe(again);
  EXPECT_EQ(str(again.body.as_object(), "status"), "entregado") << again.text;
  // The scripted answer would still say high risk, so both the delivery and the unchanged count of
  // one request show that the reviewer was not asked.
  EXPECT_EQ(reviewer.Requests().size(), 1u);
}

// ---------------------------------------------------------------------------

// Bea scans with a real ClamAV and a database of our own: a clamd of our own
// first, then (with it stopped, its socket dead) clamscan as the fallback.
TEST_F(MailTest, AVirusIsQuarantinedByTheRecipientAndTheSenderIsTold) {
  const std::string clamscan = testing::FindProgram("clamscan");
  if (clamscan.empty()) GTEST_SKIP() << "clamscan no está instalado";
  const std::string clamdscan = testing::FindProgram("clamdscan");
  const std::string clamd = testing::FindProgram("clamd");
  const fs::path db = work_ / "firmas";
  testing::WriteClamDatabase(db);
  testing::PrivateClamd daemon(work_.path(), db);
  // Without both programs, or if the socket does not fit, the test still runs, but with clamscan
  // alone.
  const bool withDaemon = !clamdscan.empty() && !clamd.empty() && daemon.SocketFits();
  // Bea's node gets a directory with links to just these programs. clamdscan joins them only when
  // a daemon is there to answer it, so the engine she reports can be predicted.
  std::vector<std::string> programs = {clamscan};
  if (withDaemon) {
    programs.push_back(clamdscan);
    ASSERT_TRUE(daemon.Start(clamd)) << daemon.Log();
    bea.env["KORVEL_CLAMD_CONF"] = daemon.Config().string();
  }
  // Replaces the empty directory from SetUp. It has to happen before Prepare, which starts Bea
  // with this environment.
  bea.env["KORVEL_CLAMAV_PATH"] = testing::LinkPrograms(work_ / "clamav", programs).string();
  bea.env["KORVEL_CLAMAV_DB"] = db.string();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  auto settings = bea.Get("/api/mail/ajustes");
  ASSERT_EQ(settings.status, 200u) << describe(settings);
  EXPECT_EQ(settings.body.at("clamav").at("engine"), withDaemon ? "clamdscan" : "clamscan") << settings.text;
  FeedWatch anaFeed(ana), beaFeed(bea);

  struct Round {
    std::string engine, file;
  };
  std::vector<Round> rounds = {{"clamscan", "prueba-eicar.txt"}};
  // The second round uses another file name, so its alert cannot be mistaken for the one from the
  // first round.
  if (withDaemon) rounds = {{"clamd", "prueba-eicar.txt"}, {"clamscan tras clamd caído", "otra-eicar.txt"}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.engine);
    // The label also acts as the switch: the daemon is stopped for the round whose engine text
    // begins this way. Rewording the label without changing this test would leave clamd running
    // and the fallback untried.
    if (round.engine.starts_with("clamscan tras")) daemon.Stop();

    auto sent = sendForm(ana, kAnaBox, kBeaBox, "Factura pendiente", "abre el adjunto", "texto",
                         {{round.file, testing::EicarText()}});
    ASSERT_EQ(sent.status, 201u) << describe(sent) << "\n" << Tails();
    const auto& out = sent.body.as_object();
    const std::string id = str(out, "id");
    // Kept to compare with Bea's quarantined copy and Ana's sent copy: all three must carry the
    // same text.
    const std::string alert = str(out, "alert");
    EXPECT_EQ(str(out, "status"), "alerta") << sent.text;
    EXPECT_EQ(str(out, "folder"), "enviados") << sent.text;
    // Only the two ends are fixed: the file name, "ClamAV" and the signature at the start, "
    // FOUND" at the end. Whatever an engine writes between them is not checked.
    EXPECT_TRUE(alert.starts_with(round.file + ": ClamAV: " + testing::kEicarSignature)) << alert;
    EXPECT_TRUE(alert.ends_with(" FOUND")) << alert;
    EXPECT_TRUE(Until([&] { return hasEvent(anaFeed, id, "status", "alerta"); }, 10s));
    EXPECT_TRUE(Until([&] { return hasEvent(beaFeed, id, "folder", "cuarentena"); }, 10s));

    auto held = inFolder(bea, "cuarentena", id);
    ASSERT_TRUE(held) << json::serialize(folder(bea, "cuarentena")) << "\n" << bea.LogTail(20);
    EXPECT_EQ(str(*held, "status"), "cuarentena");
    EXPECT_EQ(str(*held, "alert"), alert);
    EXPECT_FALSE(inFolder(bea, "entrada", id));
    auto sentCopy = inFolder(ana, "enviados", id);
    ASSERT_TRUE(sentCopy);
    EXPECT_EQ(str(*sentCopy, "status"), "alerta");
    EXPECT_EQ(str(*sentCopy, "alert"), alert);

    auto download = bea.Get("/api/mail/adjunto/" + id + "/0");
    // Any 4xx will do, but the error text is exact, and the reply must not contain the test file's
    // content either.
    EXPECT_TRUE(download.status >= 400 && download.status < 500) << describe(download);
    EXPECT_EQ(errorOf(download), "adjunto no disponible (bloqueado o en cuarentena)");
    EXPECT_EQ(download.text.find(testing::EicarText()), std::string::npos);

    auto view = bea.Get("/api/mail/vista/" + id);
    // Quarantine blocks the attachment, not the message: the view still answers 200, with a banner
    // and the reason in it.
    ASSERT_EQ(view.status, 200u) << describe(view);
    EXPECT_NE(view.text.find("⛔ Cuarentena · Quarantine"), std::string::npos) << view.text;
    EXPECT_NE(view.text.find(round.file + ": ClamAV: " + testing::kEicarSignature), std::string::npos) << view.text;
    auto shown = bea.Get("/api/mail/mensajes/" + id);
    ASSERT_EQ(shown.status, 200u) << describe(shown);
    EXPECT_EQ(str(shown.body.as_object(), "format"), "texto");
  }
}

}  // namespace
}  // namespace korvel
