// The mail routes over a real portal: the guard, settings, the AI draft, the
// safe view and the attachment download with their headers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "ai/fake_upstream.hpp"
#include "ai/manager.hpp"
#include "mail/service.hpp"
#include "portal/portal_fixture.hpp"
#include "util/json.hpp"

namespace korvel::portal {
namespace {

namespace json = boost::json;
using korvel::testing::FakeUpstream;
using korvel::testing::ScriptedAnswer;
using testing::Portal;
using testing::PortalSetup;

// Wraps the text as a chat completion reply, where the answer sits at choices[0].message.content.
ScriptedAnswer completionSaying(const std::string& text) {
  json::object message;
  message["content"] = text;
  json::object choice;
  choice["message"] = message;
  json::object body;
  body["choices"] = json::array{choice};
  ScriptedAnswer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.pieces = {util::WriteCompact(body)};
  return a;
}

// A received message put straight into the store.
void receive(Portal& p, const std::string& id, const std::string& format, const std::string& body,
             const std::string& folder = mail::kInbox, std::vector<mail::MailAttachment> attachments = {}) {
  p.n->Mail().store().With([&](mail::Store::State& s) {
    mail::MailMessage m;
    m.ID = id;
    m.From = "otro@lejos.quintra";
    m.To = "info@tienda.quintra";
    m.Mailbox = m.To;
    m.Format = format;
    m.Body = body;
    m.Folder = folder;
    // Status and alert follow from the folder, so a message put in quarantine looks as if a scan
    // had stopped it.
    m.Status = folder == mail::kQuarantine ? "cuarentena" : "recibido";
    m.Alert = folder == mail::kQuarantine ? "virus.txt: ClamAV: Eicar" : "";
    // Moves from this function's own copy, so a caller can pass the same list again, as the
    // download test does for its two messages.
    m.Attachments = std::move(attachments);
    s.msgs[id] = m;
    return 0;
  });
}

TEST(MailRoutesTest, OnlyFromThisComputerAndNeverOnASeed) {
  Portal p;
  // The token is valid, so the 403 is due to the source address alone.
  auto remote = p.Get("/api/mail/buzones", p.tokenHeader(), testing::kLanSource);
  EXPECT_EQ(remote.status(), 403u);  // the owner's routes stop it before the mail guard
  PortalSetup seedSetup;
  seedSetup.seed = true;
  Portal seed(seedSetup);
  // On a seed the route answers 404 even to a local request with a valid token.
  EXPECT_EQ(seed.Get("/api/mail/buzones", seed.tokenHeader()).status(), 404u);
  EXPECT_EQ(p.Get("/api/mail/buzones", p.tokenHeader()).status(), 200u);
}

TEST(MailRoutesTest, SettingsDecodeOverTheStoredOnes) {
  Portal p;
  // One request covers three rules: keys match in any letter case, a size of 500 is cut to 200,
  // and "tabla", which is not an accepted view, becomes "lista".
  auto set = p.Post("/api/mail/ajustes", R"({"MAX_ATTACH_MB": 500, "view": "tabla"})", p.tokenHeader());
  ASSERT_EQ(set.status(), 200u) << set.body();
  // Sends a single key. The 200 and "lista" read below must come from the stored settings;
  // decoding over fresh ones would lose the first request's values.
  set = p.Post("/api/mail/ajustes", R"({"no_read_receipts": true})", p.tokenHeader());
  auto v = json::parse(set.body()).at("settings");
  EXPECT_EQ(v.at("max_attach_mb").as_int64(), 200);
  EXPECT_EQ(v.at("view").as_string(), "lista");
  EXPECT_TRUE(v.at("no_read_receipts").as_bool());
  // A string where a boolean belongs is refused, not converted.
  EXPECT_EQ(p.Post("/api/mail/ajustes", R"({"no_ai_scan": "sí"})", p.tokenHeader()).status(), 400u);
  auto got = json::parse(p.Get("/api/mail/ajustes", p.tokenHeader()).body());
  EXPECT_TRUE(got.at("clamav").as_object().contains("install_help"));
  // No AI provider has been configured in this portal, so the settings report none.
  EXPECT_FALSE(got.at("ai").as_bool());
}

TEST(MailRoutesTest, TheAIDraftTakesJSONFromProseOrKeepsTheText) {
  FakeUpstream upstream;
  Portal p;
  ai::Update u;
  u.Enabled = true;
  u.BaseURL = upstream.BaseURL();
  ASSERT_TRUE(p.n->AI().Configure("personalizado", u));
  // The part before the slash picks the provider configured above and the rest is the model, so
  // the upstream must receive just "m".
  p.n->AI().SetDefault("personalizado/m");
  // The JSON stands between two lines of prose and has "Subject" with a capital, so the route must
  // find the object inside the text and match its keys in any case.
  upstream.On("POST", "/chat/completions",
              completionSaying("Aquí va:\n{\"Subject\": \"Cita\", \"body\": \"<p>Hola</p>\"}\nSuerte"));
  auto r = p.Post("/api/mail/ia", R"({"prompt":"cita el lunes","format":"html"})", p.tokenHeader());
  ASSERT_EQ(r.status(), 200u) << r.body();
  auto v = json::parse(r.body());
  EXPECT_EQ(v.at("subject").as_string(), "Cita");
  EXPECT_EQ(v.at("body").as_string(), "<p>Hola</p>");
  EXPECT_EQ(v.at("format").as_string(), "html");
  auto sent = json::parse(upstream.Requests().at(0).body);
  EXPECT_EQ(sent.at("model").as_string(), "m");
  // With the html format, the first message sent to the model must tell it to leave out scripts.
  EXPECT_NE(sent.at("messages").at(0).at("content").as_string().find("sin <script>"), std::string::npos);

  // This answer holds no JSON: the whole text, trimmed, becomes the body and the subject falls
  // back to a fixed one.
  upstream.On("POST", "/chat/completions", completionSaying("  sólo texto  "));
  v = json::parse(p.Post("/api/mail/ia", R"({"prompt":"algo","format":"texto"})", p.tokenHeader()).body());
  EXPECT_EQ(v.at("subject").as_string(), "(borrador IA)");
  EXPECT_EQ(v.at("body").as_string(), "sólo texto");
  // A prompt of blanks counts as empty and is refused with its own message.
  EXPECT_EQ(p.Post("/api/mail/ia", R"({"prompt":"  "})", p.tokenHeader()).text("error"),
            "indica qué quieres escribir");
}

TEST(MailRoutesTest, TheViewIsInertAndQuarantineShowsAsText) {
  Portal p;
  // Carries three kinds of active content: an event attribute, a javascript: link and a script
  // element. All of them must disappear from the view while the text "Hola" stays.
  receive(p, "h", "html", "<p onclick=\"x()\">Hola <a href=\"javascript:x()\">y</a></p><script>x()</script>");
  receive(p, "q", "html", "<b>cuidado</b>", mail::kQuarantine);
  auto view = p.Get("/api/mail/vista/h", p.tokenHeader());
  ASSERT_EQ(view.status(), 200u);
  EXPECT_EQ(view.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'self' 'unsafe-inline'; img-src data:; frame-ancestors 'self'");
  EXPECT_EQ(view.body().find("<script"), std::string::npos);
  EXPECT_EQ(view.body().find("onclick"), std::string::npos);
  EXPECT_EQ(view.body().find("javascript:"), std::string::npos);
  EXPECT_NE(view.body().find("Hola"), std::string::npos);
  auto q = p.Get("/api/mail/vista/q", p.tokenHeader());
  EXPECT_NE(q.body().find("⛔ Cuarentena · Quarantine"), std::string::npos);
  // The tags arrive escaped, so the reader sees the markup itself and the browser does not apply
  // it.
  EXPECT_NE(q.body().find("&lt;b&gt;cuidado&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(p.Get("/api/mail/vista/nada", p.tokenHeader()).status(), 404u);

  // The JSON view marks it read and shows quarantined mail as text.
  auto json = json::parse(p.Get("/api/mail/mensajes/q", p.tokenHeader()).body());
  // The message was stored as html, so "texto" is the quarantine changing the format on the way
  // out.
  EXPECT_EQ(json.at("format").as_string(), "texto");
  EXPECT_TRUE(json.at("read").as_bool());
}

TEST(MailRoutesTest, DownloadsAreAttachmentsUnlessAMediaFileIsAskedInline) {
  Portal p;
  auto src = p.dir.path() / "f.bin";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // file is hashed.
  std::ofstream(src, std::ios::binary) << "%PDF-1.4 hola";
  auto hashed = mail::HashFile(src);
  ASSERT_TRUE(hashed);
  ASSERT_TRUE(p.n->Mail().store().StoreAttachment(src, hashed->first));
  // Both attachments point at the same stored bytes, which start like a PDF. Whatever differs
  // between the two downloads comes from the recorded name and type, not from the content.
  std::vector<mail::MailAttachment> atts = {
      {"informe final.pdf", "application/pdf", hashed->second, hashed->first, "documento", true},
      {"foto.png", "image/png", hashed->second, hashed->first, "imagen", true}};
  receive(p, "a", "texto", "x", mail::kInbox, atts);
  receive(p, "q", "texto", "x", mail::kQuarantine, atts);

  auto pdf = p.Get("/api/mail/adjunto/a/0?ver=1", p.tokenHeader());
  ASSERT_EQ(pdf.status(), 200u);
  EXPECT_EQ(pdf.body(), "%PDF-1.4 hola");
  // ver=1 asks for an inline view, but a PDF is not given one: it goes out as generic bytes, to be
  // saved. The image below, asked for in the same way, keeps its type and is shown inline.
  EXPECT_EQ(pdf.header("Content-Type"), "application/octet-stream");
  // The name uses the extended form, with UTF-8 percent-encoding, so the space becomes %20.
  EXPECT_EQ(pdf.header("Content-Disposition"), "attachment; filename*=UTF-8''informe%20final.pdf");
  EXPECT_EQ(pdf.header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(pdf.header("X-Content-Type-Options"), "nosniff");
  auto png = p.Get("/api/mail/adjunto/a/1?ver=1", p.tokenHeader());
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("Content-Disposition"), "inline; filename*=UTF-8''foto.png");
  // Bytes 0-3 are the first four, "%PDF": downloads support ranges as well.
  auto range = p.Get("/api/mail/adjunto/a/0", {{"X-Korvel-Token", p.token()}, {"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status(), 206u);
  EXPECT_EQ(range.body(), "%PDF");
  // The file is in the store and message "a" serves it, so this 404 comes from the message being
  // in quarantine.
  auto blocked = p.Get("/api/mail/adjunto/q/0", p.tokenHeader());
  EXPECT_EQ(blocked.status(), 404u);
  EXPECT_EQ(blocked.text("error"), "adjunto no disponible (bloqueado o en cuarentena)");
  EXPECT_EQ(p.Get("/api/mail/adjunto/a/x", p.tokenHeader()).status(), 200u);  // not a number: the first
}

}  // namespace
}  // namespace korvel::portal
