// The mail API: mailboxes, folders, messages, settings, sending (with
// attachments streamed to disk), the AI draft, the isolated message view and
// the attachment download. Every route is behind the mail guard.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>

#include "mail/address.hpp"
#include "mail/sanitize.hpp"
#include "mail/screening.hpp"
#include "mail/service.hpp"
#include "portal/multipart.hpp"
#include "portal/server.hpp"
#include "portal/ui.hpp"
#include "portal/within.hpp"
#include "service/blocking.hpp"
#include "util/escape.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Deadlines passed to within for sending a message and for writing a draft; past them the caller
// gets an error result in place of the answer.
constexpr auto kSendLimit = 180s;
constexpr auto kDraftLimit = 120s;
// Room for what a send form carries besides its files: part headers, boundaries and text fields.
// It is 1.5 MiB, that is 1.5 × 1048576.
constexpr std::uint64_t kFormOverhead = 1572864;
// The cap given to the send route when it is registered, built from the largest attachment size
// the code allows. The limit set in the store can be lower, and sendMail applies that one while it
// reads. With a maximum of 10 MB this would be 10485760 + 1572864 = 12058624 bytes.
constexpr std::uint64_t kMaxSendBody = static_cast<std::uint64_t>(mail::kMaxAttachMB) * 1048576 + kFormOverhead;
// Text parts are collected in memory, unlike attachments, so their sum has its own bound of 8 MiB.
constexpr std::size_t kMaxFormText = 8388608;
// Policy of the message view: nothing loads by default, so scripts and remote images are blocked,
// while the portal's stylesheet, inline styles and data: images work. Pages of the same origin may
// frame it.
constexpr const char* kViewCSP =
    "default-src 'none'; style-src 'self' 'unsafe-inline'; img-src data:; frame-ancestors 'self'";

// Status for a failed send: a refusal is 403 and an internal failure 500. Any other kind counts as
// a bad request and gives 400.
unsigned mailStatus(const Error& e) {
  if (e.kind == ErrorKind::Forbidden) return 403;
  if (e.kind == ErrorKind::Internal) return 500;
  return 400;
}

json::object ok() {
  json::object o;
  o["ok"] = true;
  return o;
}

// Works for any element type that has a mail::ToJSON overload. An empty vector gives an empty
// array, not null.
template <class T>
json::array list(const std::vector<T>& items) {
  json::array a;
  for (const auto& i : items) a.push_back(mail::ToJSON(i));
  return a;
}

json::object counts(const std::map<std::string, std::int64_t>& c) {
  json::object o;
  for (const auto& [k, v] : c) o[k] = v;
  return o;
}

// Temporary files of one request, removed when it ends.
struct TempFiles {
  // A path may be listed before its file exists: the destructor removes with an error code, so a
  // missing file neither throws nor stops the removal of the rest.
  std::vector<fs::path> paths;
  ~TempFiles() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
  }
};

// The whole body of a streaming route, up to max bytes.
asio::awaitable<Result<std::string>> readAll(Request& req, std::size_t max) {
  std::string body;
  std::vector<char> piece(65536);
  for (;;) {
    auto n = co_await req.body.Read(piece);
    if (!n) co_return std::unexpected(n.error());
    // A read of zero bytes marks the end of the body, so an empty body gives an empty string and
    // not an error.
    if (*n == 0) co_return body;
    // The size is tested before the append, so the string stays within max. With max 100 and 90
    // bytes held, a piece of 20 fails and the 90 are dropped.
    if (body.size() + *n > max) co_return Fail(std::string(kBodyTooLarge));
    body.append(piece.data(), *n);
  }
}

}  // namespace

void Server::mailRoutes() {
  // The parser runs in a child process: off the I/O threads.
  auto sanitized = [this](std::string html) -> asio::awaitable<std::string> {
    // The lambda owns the HTML, because it runs on another thread while this coroutine is
    // suspended.
    auto work = [html = std::move(html)] { return mail::SanitizeMailHTML(html); };
    auto clean = co_await service::RunBlocking(n_, work);
    // When the work fails the result is an empty string. The raw HTML must not be used as a
    // fallback, since callers put this result straight into their answer.
    co_return clean ? std::move(*clean) : std::string();
  };
  // Registers a route with the mail guard already chosen, so that a handler added through it
  // cannot lack the guard. It is used during registration alone; handlers that need sanitized copy
  // it, because both locals are gone when requests arrive.
  auto guarded = [this](const std::string& pattern, Handler h) { handle(pattern, std::move(h), Guard::Mail); };

  guarded("GET /api/mail/buzones", [this](Request&) -> asio::awaitable<Response> {
    auto& store = n_.Mail().store();
    json::array domains;
    for (const auto& d : store.OwnedDomains()) domains.emplace_back(d);
    json::object o;
    o["mailboxes"] = list(store.Mailboxes());
    o["owned_domains"] = std::move(domains);
    co_return writeJSON(200, o);
  });

  guarded("POST /api/mail/buzones", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto local = textField(*body, "local");
    auto domain = textField(*body, "domain");
    if (!local || !domain) co_return fail(400, "cuerpo JSON inválido");
    auto made = n_.Mail().store().CreateMailbox(*local, *domain);
    // A refusal by the store is told apart as 403, so the page can distinguish it from a bad
    // address, which is 400.
    if (!made) co_return fail(made.error().kind == ErrorKind::Forbidden ? 403 : 400, made.error().message);
    co_return writeJSON(201, mail::ToJSON(*made));
  });

  guarded("DELETE /api/mail/buzones/{addr}", [this](Request& req) -> asio::awaitable<Response> {
    auto done = n_.Mail().store().DeleteMailbox(req.Param("addr"));
    if (!done) co_return fail(400, done.error().message);
    co_return writeJSON(200, ok());
  });

  guarded("GET /api/mail/carpetas", [this](Request&) -> asio::awaitable<Response> {
    auto& store = n_.Mail().store();
    json::object o;
    o["folders"] = list(store.Folders());
    // Unread counts travel with the folders, so one request is enough to draw the list with its
    // figures.
    o["unread"] = counts(store.UnreadCounts());
    co_return writeJSON(200, o);
  });

  guarded("POST /api/mail/carpetas", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto name = textField(*body, "name");
    if (!name) co_return fail(400, name.error().message);
    auto made = n_.Mail().store().CreateFolder(*name);
    if (!made) co_return fail(400, made.error().message);
    co_return writeJSON(201, mail::ToJSON(*made));
  });

  guarded("POST /api/mail/carpetas/{id}", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto name = textField(*body, "name");
    if (!name) co_return fail(400, name.error().message);
    auto done = n_.Mail().store().RenameFolder(req.Param("id"), *name);
    if (!done) co_return fail(400, done.error().message);
    co_return writeJSON(200, ok());
  });

  guarded("DELETE /api/mail/carpetas/{id}", [this](Request& req) -> asio::awaitable<Response> {
    auto done = n_.Mail().store().DeleteFolder(req.Param("id"));
    if (!done) co_return fail(400, done.error().message);
    co_return writeJSON(200, ok());
  });

  guarded("GET /api/mail/mensajes", [this](Request& req) -> asio::awaitable<Response> {
    auto& store = n_.Mail().store();
    json::object o;
    // Both filters go to the store as they came in the query; what an absent one selects is
    // decided there.
    o["messages"] = list(store.Messages(req.Query("carpeta"), req.Query("buzon")));
    o["unread"] = counts(store.UnreadCounts());
    co_return writeJSON(200, o);
  });

  guarded("GET /api/mail/mensajes/{id}", [this, sanitized](Request& req) -> asio::awaitable<Response> {
    auto& store = n_.Mail().store();
    auto m = store.Message(req.Param("id"));
    if (!m) co_return fail(404, mail::kNoMessage);
    // A quarantined message is relabelled as plain text whatever format it was stored with, so its
    // body skips the sanitizer and the reader must show it as text. The change is made to the
    // fetched message, not through the store.
    if (m->Folder == mail::kQuarantine) {
      m->Format = "texto";
    } else if (m->Format == "html") {
      // Stored HTML is cleaned at each reading, so the store may hold it as it came and this step
      // must stay before the body is sent.
      m->Body = co_await sanitized(m->Body);
    }
    (void)store.MarkRead(m->ID, true);
    // Opening a message marks it as read. The result of MarkRead is dropped, as a failure there
    // should not keep the message from the reader, and the flag is set by hand because m was
    // fetched before the change.
    m->Read = true;
    co_return writeJSON(200, mail::ToJSON(*m));
  });

  guarded("POST /api/mail/mover", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto id = textField(*body, "id");
    auto folder = textField(*body, "folder");
    // One message covers both fields, since either of the two results may hold the error.
    if (!id || !folder) co_return fail(400, "cuerpo JSON inválido");
    auto done = n_.Mail().store().Move(*id, *folder);
    if (!done) co_return fail(400, done.error().message);
    co_return writeJSON(200, ok());
  });

  guarded("POST /api/mail/leido", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto id = textField(*body, "id");
    if (!id) co_return fail(400, id.error().message);
    // Without "read", or with null, the message is marked as read. So {"id":"a"} marks it read,
    // "read":false marks it unread, and "read":"no" gets a 400 before the store is touched.
    bool read = true;
    if (const auto* v = field(*body, "read"); v != nullptr && !v->is_null()) {
      if (!v->is_bool()) co_return fail(400, "\"read\" debe ser true o false");
      read = v->as_bool();
    }
    auto done = n_.Mail().store().MarkRead(*id, read);
    if (!done) co_return fail(400, done.error().message);
    co_return writeJSON(200, ok());
  });

  guarded("DELETE /api/mail/mensajes/{id}", [this](Request& req) -> asio::awaitable<Response> {
    // The exact value 1 asks for permanent deletion. Anything else, such as "true" or a missing
    // parameter, passes false.
    auto done = n_.Mail().store().Delete(req.Param("id"), req.Query("permanente") == "1");
    if (!done) co_return fail(400, done.error().message);
    co_return writeJSON(200, ok());
  });

  guarded("POST /api/mail/vaciar-papelera", [this](Request&) -> asio::awaitable<Response> {
    json::object o;
    o["deleted"] = n_.Mail().store().EmptyTrash();
    co_return writeJSON(200, o);
  });

  guarded("POST /api/mail/ia", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto prompt = textField(*body, "prompt");
    auto format = textField(*body, "format");
    auto model = textField(*body, "model");
    if (!prompt || !format || !model) co_return fail(400, "cuerpo JSON inválido");
    // A prompt of blanks alone is refused before the model is called. The trimmed text serves just
    // for this test; the prompt is passed on with its spaces.
    if (util::TrimSpace(*prompt).empty()) co_return fail(400, "indica qué quieres escribir");
    auto draft = co_await within(n_.Mail().DraftMailIA(*prompt, *format, *model), kDraftLimit,
                                 "se agotó el tiempo de espera");
    // The request was already checked, so a failure from here on, the deadline included, is blamed
    // on the service behind the node and answered with 502.
    if (!draft) co_return fail(502, draft.error().message);
    json::object o;
    o["subject"] = draft->first;
    o["body"] = draft->second;
    // The format is the one the client asked for, sent back so the page knows how to treat the
    // body.
    o["format"] = *format;
    co_return writeJSON(200, o);
  });

  guarded("GET /api/mail/ajustes", [this](Request&) -> asio::awaitable<Response> {
    json::object o;
    o["settings"] = mail::ToJSON(n_.Mail().store().Settings());
    o["clamav"] = n_.Mail().clam().Status();
    // Tells the page whether drafts can be offered at all.
    o["ai"] = n_.Mail().HasAI();
    co_return writeJSON(200, o);
  });

  guarded("POST /api/mail/ajustes", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto& store = n_.Mail().store();
    // The current settings are handed to the parser along with the request. Nothing is stored
    // unless parsing succeeds.
    auto settings = mail::SettingsFromJSON(*body, store.Settings());
    if (!settings) co_return fail(400, settings.error().message);
    json::object o;
    // The answer shows what SetSettings returned and not what the client sent, so the page ends up
    // with the values the store reports.
    o["settings"] = mail::ToJSON(store.SetSettings(*settings));
    co_return writeJSON(200, o);
  });

  // Registered as streaming so that sendMail can read the body piece by piece and write
  // attachments to disk, instead of having the whole form in memory. The guard is named here
  // because guarded does not cover streaming routes.
  handleStreaming(
      "POST /api/mail/enviar",
      [this](Request& req) -> asio::awaitable<Response> { return sendMail(req); }, kMaxSendBody, Guard::Mail);

  guarded("GET /api/mail/vista/{id}", [this, sanitized](Request& req) -> asio::awaitable<Response> {
    auto m = n_.Mail().store().Message(req.Param("id"));
    if (!m) co_return plainText(404, "no encontrado");
    std::string content;
    if (m->Folder == mail::kQuarantine) {
      // The text is shortened before it is escaped. The other way round, the cut could fall inside
      // an entity such as &lt; and leave a broken one.
      std::string body = util::Abbreviate(m->Body, 2000);
      // The alert and the body are both escaped, so any tag they contain appears as text: <a
      // href=...> is shown letter by letter and gives no link.
      content = "<div class=\"alert alert-danger\"><strong>⛔ Cuarentena · Quarantine</strong><br>" +
                util::EscapeHTML(m->Alert) +
                "<br><small>Este correo NO se ha entregado en tu bandeja. Los adjuntos se han descartado y el "
                "contenido se muestra como texto sin enlaces. · This message was NOT delivered to your inbox. "
                "Attachments were discarded; content is shown as inert text.</small></div>"
                "<pre style=\"white-space:pre-wrap;font-family:system-ui,sans-serif;opacity:.75\">" +
                util::EscapeHTML(body) + "</pre>";
    } else if (m->Format == "html") {
      content = co_await sanitized(m->Body);
    } else {
      // Plain text is escaped too, since it is placed inside an HTML page; pre-wrap keeps its line
      // breaks and still folds long lines.
      content = "<pre style=\"white-space:pre-wrap;font-family:system-ui,sans-serif\">" + util::EscapeHTML(m->Body) +
                "</pre>";
    }
    Response res = plainText(200, "");
    res.msg.set(http::field::content_type, "text/html; charset=utf-8");
    // A second barrier behind the sanitizer: even if markup with a script reached the page, the
    // browser would not run it under this policy.
    res.msg.set("Content-Security-Policy", kViewCSP);
    res.msg.body() =
        "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" "
        "href=\"/vendor/bootstrap.min.css\"></head><body class=\"p-3\">" +
        content + "</body></html>";
    // Must follow the assignment of the body, because it sets the length header from the body's
    // present size; the response was created with an empty one.
    res.msg.prepare_payload();
    co_return res;
  });

  guarded("GET /api/mail/adjunto/{id}/{idx}", [this](Request& req) -> asio::awaitable<Response> {
    std::size_t index = 0;
    try {
      index = static_cast<std::size_t>(std::stoull(req.Param("idx")));
    } catch (const std::exception&) {
      // Text without leading digits and numbers too large for the type make stoull throw; both end
      // up as index 0.
      index = 0;
    }
    auto found = n_.Mail().store().AttachmentFile(req.Param("id"), index);
    if (!found) co_return fail(404, found.error().message);
    const auto& [path, att] = *found;
    // O_CLOEXEC keeps the open attachment from being inherited by programs the node starts, such
    // as the HTML parser's child process.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return fail(404, "adjunto no encontrado");
    struct stat st {};
    ::fstat(fd, &st);
    // This descriptor is closed right after the call, whether or not a source was made, so the
    // source must hold its own access to the file.
    auto source = FileSourceFromFd(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    if (!source) co_return fail(404, "adjunto no encontrado");
    // Showing in the browser needs both ver=1 and a media kind. An HTML attachment asked for with
    // ver=1 is still a download.
    bool inlineView = req.Query("ver") == "1" && (att.Kind == "imagen" || att.Kind == "video" || att.Kind == "audio");
    // The real type is derived from the extension just for inline media. Everything else goes out
    // as generic bytes, which gives the browser nothing to render.
    std::string type = inlineView ? mail::MimeOf(mail::ExtOf(att.Name)) : "application/octet-stream";
    Response res = ServeFileStream(req, std::move(*source), type, "");
    // Stops the browser from guessing another type from the content, which would undo the choice
    // made above.
    res.msg.set("X-Content-Type-Options", "nosniff");
    // If the attachment is opened as a page of its own, it runs without scripts, loads nothing and
    // does not share the portal's origin.
    res.msg.set("Content-Security-Policy", "default-src 'none'; sandbox");
    // Mail content must not stay in the browser's cache or in a shared one.
    res.msg.set(http::field::cache_control, "private, no-store");
    // The name comes from the message, so it is encoded in the UTF-8 form of the parameter: quotes
    // or line breaks in it cannot alter the header, and "año.pdf" travels as a%C3%B1o.pdf.
    res.msg.set("Content-Disposition",
                std::string(inlineView ? "inline" : "attachment") + "; filename*=UTF-8''" + util::EscapeURLComponent(att.Name));
    co_return res;
  });
}

asio::awaitable<Response> Server::sendMail(Request& req) {
  auto& service = n_.Mail();
  // Bound on the whole request as configured now, in bytes. It is compared with the bytes read
  // from the body, so headers of parts and text fields count as well as files.
  const std::uint64_t limit = static_cast<std::uint64_t>(service.store().Limit()) + kFormOverhead;
  std::string from, to, subject, body, format;
  std::vector<mail::Upload> uploads;
  // Owns the attachments on disk until this coroutine ends. That covers the early returns below,
  // and also keeps the files in place while SendMail is awaited.
  TempFiles temps;
  auto tooBig = [&] {
    return fail(413, "adjuntos demasiado grandes (límite " + std::to_string(service.store().Limit() / 1048576) +
                         " MB)");
  };
  // The type is compared in lower case, but the boundary is taken from the untouched header,
  // because boundaries are case-sensitive.
  if (util::ToLowerASCII(req.Header("Content-Type")).starts_with("multipart/form-data")) {
    auto boundary = BoundaryOf(req.Header("Content-Type"));
    if (!boundary) co_return tooBig();
    MultipartReader parts(req.body, *boundary);
    std::size_t textBytes = 0;
    std::vector<char> piece(65536);
    fs::path tmpDir = service.store().TmpDir();
    for (;;) {
      // Checked at each part as well as at each piece of a file, so that a form of many small
      // parts is stopped too.
      if (req.body.BytesRead() > limit) co_return tooBig();
      auto next = co_await parts.Next();
      if (!next) co_return tooBig();
      if (!*next) break;
      const auto& part = **next;
      // A part becomes an attachment when it has a file name and the field name "adjuntos". A file
      // sent under another field is read as text below, counts towards the text bound and is then
      // dropped.
      if (!part.fileName.empty() && part.name == "adjuntos") {
        // The file on disk gets a generated name. The one sent by the client is kept as a label in
        // the upload and plays no part in the path.
        fs::path file = tmpDir / ("tx-" + util::NewID());
        // Noted before the file is opened, so a file left half written by an error is removed as
        // well.
        temps.paths.push_back(file);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) co_return fail(500, "no se pudo guardar el adjunto");
        for (;;) {
          auto n = co_await parts.ReadPart(piece);
          if (!n) co_return tooBig();
          if (*n == 0) break;
          if (req.body.BytesRead() > limit) co_return tooBig();
          out.write(piece.data(), static_cast<std::streamsize>(*n));
        }
        // Closing flushes what is still buffered, so the test must come after it. A full disk met
        // in any earlier write also shows here, as the stream keeps its failed state.
        out.close();
        if (!out) co_return fail(500, "no se pudo guardar el adjunto");
        uploads.push_back(mail::Upload{part.fileName, file});
        continue;
      }
      std::string value;
      for (;;) {
        auto n = co_await parts.ReadPart(piece);
        if (!n) co_return tooBig();
        if (*n == 0) break;
        // The sum runs over all text parts of the form. Two fields of 5 MiB each fit alone, but
        // the second is stopped once the total passes 8 MiB.
        textBytes += *n;
        if (textBytes > kMaxFormText) co_return tooBig();
        value.append(piece.data(), *n);
      }
      // When a field is repeated the last value stays. Parts with unknown names are read to their
      // end and ignored.
      if (part.name == "from") from = value;
      if (part.name == "to") to = value;
      if (part.name == "subject") subject = value;
      if (part.name == "body") body = value;
      if (part.name == "format") format = value;
    }
  } else {
    auto text = co_await readAll(req, kMaxDecodeBytes);
    if (!text) co_return fail(400, text.error().message);
    // The streamed body is put where decode looks for it, so JSON is handled as on the other
    // routes. This branch adds no uploads: a message with attachments has to come as a form.
    req.msg.body() = std::move(*text);
    auto o = decode(req);
    if (!o) co_return fail(400, o.error().message);
    auto f = textField(*o, "from");
    auto t = textField(*o, "to");
    auto s = textField(*o, "subject");
    auto b = textField(*o, "body");
    auto fm = textField(*o, "format");
    if (!f || !t || !s || !b || !fm) co_return fail(400, "cuerpo JSON inválido");
    from = *f;
    to = *t;
    subject = *s;
    body = *b;
    format = *fm;
  }
  // The uploads point to the temporary files, so this has to finish before temps is destroyed.
  auto sent = co_await within(service.SendMail(from, to, subject, body, format, uploads), kSendLimit,
                              "se agotó el tiempo de espera");
  if (!sent) co_return fail(mailStatus(sent.error()), sent.error().message);
  co_return writeJSON(201, mail::ToJSON(*sent));
}

}  // namespace korvel::portal
