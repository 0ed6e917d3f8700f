/*
 * Maps a request's host name to a site name and builds the HTML pages written here: a general
 * error page, a bilingual page for a machine that is not connected, and the demonstration page of
 * a new domain. SiteFromHost strips port and suffix and leaves the verdict on the name to
 * names::NormalizeName. The pages are assembled from string constants with their styles inline,
 * and the names and messages passed in go through EscapeHTML. offlinePage takes its status from
 * offlineCode and its language from the Accept-Language header, while demoIndexHTML fills the
 * slots of a fixed template.
 */
#include "sites/pages.hpp"

#include <array>
#include <fmt/format.h>
#include <vector>

#include "names/policy.hpp"
#include "util/strings.hpp"

namespace korvel::sites {
namespace {

constexpr std::size_t kMaxErrorDetailBytes = 16;
constexpr unsigned kStatusBadGateway = 502;
constexpr unsigned kStatusGatewayTimeout = 504;
constexpr std::string_view kRetryAfterSeconds = "30";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
// Must match the marker written in kDemoTemplate letter for letter, or the domain would not be
// filled in.
constexpr std::string_view kPlaceholder = "{{DOMINIO}}";

constexpr std::string_view kOfflineSpanish = "Máquina no conectada. Inténtelo más tarde.";
constexpr std::string_view kOfflineEnglish = "Machine not connected. Please try again later.";

// The network drawn as a ring of homes joined through a centre; the same
// drawing on every page the gateway writes itself, so it needs no file.
std::string logoSVG(int sizePx) {
  // The shapes are drawn on a 100 by 100 viewBox, so sizePx scales the picture without touching a
  // coordinate. The text is a format string: {0} stands for the size in both attributes, and a
  // literal brace added to it would have to be doubled.
  return fmt::format(
      R"svg(<svg class="logo" width="{0}" height="{0}" viewBox="0 0 100 100" role="img" aria-label="Korvel">)svg"
      R"svg(<defs><linearGradient id="kg" x1="0" y1="0" x2="1" y2="1">)svg"
      R"svg(<stop offset="0" stop-color="#7fc8ff"/><stop offset="1" stop-color="#ffb347"/></linearGradient></defs>)svg"
      R"svg(<g stroke="url(#kg)" stroke-width="3" fill="none" stroke-linejoin="round">)svg"
      R"svg(<polygon points="50,18 77.7,34 77.7,66 50,82 22.3,66 22.3,34"/>)svg"
      R"svg(<path d="M50 18V82M22.3 34L77.7 66M77.7 34L22.3 66"/></g>)svg"
      R"svg(<g fill="url(#kg)"><circle cx="50" cy="50" r="9"/>)svg"
      R"svg(<circle cx="50" cy="18" r="6"/><circle cx="77.7" cy="34" r="6"/><circle cx="77.7" cy="66" r="6"/>)svg"
      R"svg(<circle cx="50" cy="82" r="6"/><circle cx="22.3" cy="66" r="6"/><circle cx="22.3" cy="34" r="6"/></g></svg>)svg",
      sizePx);
}

// Spanish for an empty header too: the network's home language is the
// better guess when the browser says nothing.
bool prefersSpanish(std::string_view acceptLanguage) {
  // Trimmed first, so a header of blanks counts as empty, and lowered so that "ES-mx" matches
  // "es".
  std::string lang = util::ToLowerASCII(util::TrimSpace(acceptLanguage));
  if (lang.empty()) return true;
  // Matched against the start of the header, without reading the weights: "ca-ES,en;q=0.8" counts
  // as Spanish, "en-US,es;q=0.9" does not. The script in kDemoTemplate lists the same prefixes, so
  // a change belongs in both places.
  constexpr std::array<std::string_view, 4> kSpanishFirst = {"es", "ca", "gl", "eu"};
  for (std::string_view prefix : kSpanishFirst)
    if (lang.starts_with(prefix)) return true;
  return false;
}

// The rest of a host after its suffix: without a leading "www." first, then
// as it is, so "www.xy" still finds a two-label name when "xy" is too short.
std::vector<std::string_view> wwwCandidates(std::string_view rest) {
  constexpr std::string_view kWWW = "www.";
  if (rest.starts_with(kWWW)) return {rest.substr(kWWW.size()), rest};
  return {rest};
}

// Folds text alone, so lowerNeedle has to be in lower case already or it cannot match.
bool containsFolded(std::string_view text, std::string_view lowerNeedle) {
  return util::ToLowerASCII(text).find(lowerNeedle) != std::string::npos;
}

// Inlined into the page, which then needs no second request for it. It is appended as it stands
// rather than through fmt::format, whose syntax would take the CSS braces for fields.
// overflow-wrap lets a long name without spaces break instead of widening the card.
constexpr std::string_view kErrorPageStyle = R"css(<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:16px;background:#0f1724;color:#e6edf7;font:16px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{width:100%;max-width:560px;background:#172235;border:1px solid #2a3a55;border-radius:16px;padding:28px 32px}
h1{margin:0 0 12px;font-size:1.5rem;color:#ffb347;overflow-wrap:anywhere}
p{margin:0 0 20px;overflow-wrap:anywhere}
footer{padding-top:12px;border-top:1px solid #2a3a55;font-size:.85rem;color:#8a9bb8}
a{color:#7fc8ff}
</style>)css";

constexpr std::string_view kOfflinePageStyle = R"css(<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;text-align:center;background:radial-gradient(circle at 50% 30%,#1b2a44,#0f1724);color:#e6edf7;font:16px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:560px}
.brand{margin:8px 0 18px;font-size:2rem;font-weight:800;letter-spacing:.04em;background:linear-gradient(90deg,#7fc8ff,#ffb347);-webkit-background-clip:text;background-clip:text;color:transparent}
.dom{display:inline-block;margin-bottom:18px;padding:6px 14px;border:1px solid #2a3a55;border-radius:8px;background:#172235;font-family:ui-monospace,Menlo,Consolas,monospace;overflow-wrap:anywhere}
h1{margin:0 0 8px;font-size:1.5rem}
.alt{margin:0 0 20px;color:#9fb0cc}
details{margin:0 auto 20px;max-width:420px;text-align:left;color:#9fb0cc;font-size:.9rem}
summary{cursor:pointer}
code{display:block;margin-top:6px;padding:8px 10px;border-radius:6px;background:#172235;overflow-wrap:anywhere}
.foot{color:#6f7f9a;font-size:.85rem}
a{color:#7fc8ff;text-decoration:none}
</style>)css";

// The first page of every new web domain. Its own style sheet, drawing and
// script so it opens with no Internet access at all; "{{DOMINIO}}" becomes
// the domain.
constexpr std::string_view kDemoTemplate = R"page(<!doctype html>
<html lang="es" class="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{DOMINIO}} · Korvel</title>
<meta name="description" content="{{DOMINIO}}: sitio de la red Korvel · a site on the Korvel network">
<script>
function setLang(l){var r=document.documentElement;r.className=l;r.lang=l;}
setLang(/^(es|ca|gl|eu)/.test((navigator.language||'').toLowerCase())?'es':'en');
</script>
<style>
*{box-sizing:border-box}
html.es .en,html.en .es{display:none}
body{margin:0;background:#0f1724;color:#e6edf7;font:16px/1.6 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
a{color:#7fc8ff}
code{padding:1px 6px;border-radius:5px;background:#0f1724;font-family:ui-monospace,Menlo,Consolas,monospace}
.container{width:100%;max-width:1040px;margin:0 auto;padding:0 20px}
.nav{display:flex;align-items:center;justify-content:space-between;gap:12px;padding:18px 0}
.brand{display:flex;align-items:center;gap:10px;font-weight:800;font-size:1.25rem}
.btn{padding:6px 12px;border:1px solid #2a3a55;border-radius:999px;background:#172235;color:#e6edf7;font:inherit;font-size:.85rem;cursor:pointer}
.btn:hover{border-color:#7fc8ff}
.hero{padding:48px 0 32px;text-align:center}
.badge{display:inline-block;margin-bottom:18px;padding:4px 14px;border:1px solid #2a3a55;border-radius:999px;background:#172235;color:#ffb347;font-family:ui-monospace,Menlo,Consolas,monospace;overflow-wrap:anywhere}
h1{margin:0 0 14px;font-size:clamp(1.8rem,5vw,3rem);line-height:1.2;overflow-wrap:anywhere}
h1 b{background:linear-gradient(90deg,#7fc8ff,#ffb347);-webkit-background-clip:text;background-clip:text;color:transparent}
.lead{max-width:640px;margin:0 auto;color:#9fb0cc;font-size:1.1rem}
.notice{margin:8px 0 40px;padding:18px 22px;border:1px solid #2a3a55;border-left:4px solid #ffb347;border-radius:12px;background:#172235}
h2{margin:0 0 18px;font-size:1.5rem;text-align:center}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(220px,1fr));gap:16px;margin-bottom:48px}
.card{padding:20px;border:1px solid #2a3a55;border-radius:16px;background:#172235}
.card .icon{font-size:1.8rem}
.card h3{margin:8px 0 6px;font-size:1.1rem}
.card p{margin:0;color:#9fb0cc;font-size:.95rem}
footer{padding:22px 0 30px;border-top:1px solid #2a3a55;text-align:center;color:#8a9bb8;font-size:.9rem}
footer strong{color:#e6edf7}
@media (max-width:560px){.hero{padding-top:28px}.nav{flex-wrap:wrap}}
</style>
</head>
<body>
<header class="container nav">
<div class="brand">@LOGO@<span>Korvel</span></div>
<div>
<button class="btn" type="button" onclick="setLang('es')">Español</button>
<button class="btn" type="button" onclick="setLang('en')">English</button>
</div>
</header>
<main class="container">
<section class="hero">
<div class="badge">🌐 {{DOMINIO}}</div>
<h1><span class="es">Bienvenido a <b>{{DOMINIO}}</b></span><span class="en">Welcome to <b>{{DOMINIO}}</b></span></h1>
<p class="lead"><span class="es">Este dominio ya funciona: lo sirve un ordenador de casa, sin servidores de alquiler ni intermediarios.</span><span class="en">This domain already works: a computer at home serves it, with no rented servers and no middlemen.</span></p>
</section>
<div class="notice">
<p class="es">✏️ <strong>Esta es la página de demostración.</strong> Para cambiarla abre el <strong>Editor</strong> del portal en <code>127.0.0.1:7777</code>, o pide a tu IA privada que cambie el sitio de {{DOMINIO}}.</p>
<p class="en">✏️ <strong>This is the demonstration page.</strong> To change it open the portal's <strong>Editor</strong> at <code>127.0.0.1:7777</code>, or ask your private AI to change the site of {{DOMINIO}}.</p>
</div>
<section>
<h2><span class="es">La red Korvel</span><span class="en">The Korvel network</span></h2>
<div class="grid">
<div class="card"><div class="icon">🔑</div>
<h3><span class="es">Dominios propios</span><span class="en">Your own domains</span></h3>
<p><span class="es">Con la extensión que quieras, firmados con la clave de su dueño: nadie más puede cambiarlos.</span><span class="en">With any extension you like, signed with the owner's key: nobody else can change them.</span></p></div>
<div class="card"><div class="icon">🏠</div>
<h3><span class="es">Webs alojadas en casa</span><span class="en">Sites hosted at home</span></h3>
<p><span class="es">Tu equipo sirve el sitio y los vecinos guardan una copia, así sigue en línea cuando lo apagas.</span><span class="en">Your computer serves the site and neighbours keep a copy, so it stays online when you switch off.</span></p></div>
<div class="card"><div class="icon">✉️</div>
<h3><span class="es">Correo entre pares</span><span class="en">Peer-to-peer mail</span></h3>
<p><span class="es">Direcciones como tu@{{DOMINIO}}, entregadas de nodo a nodo.</span><span class="en">Addresses such as you@{{DOMINIO}}, delivered from node to node.</span></p></div>
<div class="card"><div class="icon">🤖</div>
<h3><span class="es">IA privada</span><span class="en">Private AI</span></h3>
<p><span class="es">Una IA que trabaja para ti y construye sitios a partir de lo que le pidas.</span><span class="en">An AI that works for you and builds sites from what you ask it.</span></p></div>
<div class="card"><div class="icon">🛠️</div>
<h3><span class="es">Editor</span><span class="en">Editor</span></h3>
<p><span class="es">Cambia los archivos del sitio desde el navegador y publícalos al momento.</span><span class="en">Change the site's files from the browser and publish them at once.</span></p></div>
</div>
</section>
</main>
<footer>
<div class="container"><strong>{{DOMINIO}}</strong><br>Sitio hecho con Korvel · Site made with Korvel</div>
</footer>
</body>
</html>
)page";

}  // namespace

std::optional<std::string> SiteFromHost(std::string_view host) {
  std::string h = util::ToLowerASCII(host);
  // The last colon is used because an IPv6 host has several: "[::1]:80" is cut at the one before
  // 80. A colon at position 0 is left alone, since cutting there would leave nothing.
  std::size_t colon = h.rfind(':');
  // A "]" after the last ":" means a bracketed IPv6 address with no port.
  if (colon != std::string::npos && colon > 0 && h.find(']', colon) == std::string::npos) h.resize(colon);
  // A fully qualified name may end in a dot, which would hide the suffix from the tests below. The
  // port goes first, because in "casa.korvel.:80" the dot is not last until then.
  if (h.ends_with('.')) h.pop_back();
  // Plain "localhost" names no site; with a name in front of it, the suffix test below handles it.
  if (h.empty() || h == "localhost") return std::nullopt;

  constexpr std::string_view kLocalSuffix = ".localhost";
  constexpr std::string_view kMeshSuffix = ".korvel";
  std::string_view rest = h;
  // The suffixes are tested before IsCustomMeshName, which is asked about the whole host. When it
  // accepts, rest keeps its extension, so the candidates are full names.
  if (rest.ends_with(kLocalSuffix)) {
    rest.remove_suffix(kLocalSuffix.size());
  } else if (rest.ends_with(kMeshSuffix)) {
    rest.remove_suffix(kMeshSuffix.size());
  } else if (!names::IsCustomMeshName(h)) {
    return std::nullopt;
  }
  for (std::string_view candidate : wwwCandidates(rest))
    if (auto name = names::NormalizeName(candidate)) return *std::move(name);
  return std::nullopt;
}

// title and text are expected as plain text: both are escaped here, so markup in them shows up as
// characters, and text escaped beforehand would be escaped twice. The status goes into the
// response but is not printed on the page.
portal::Response errorPage(unsigned status, std::string_view title, std::string_view text) {
  portal::Response res;
  res.msg.result(status);
  res.msg.set(portal::http::field::content_type, kHTMLType);
  std::string body;
  body += "<!doctype html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n";
  body += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  body += "<title>" + EscapeHTML(title) + " · Korvel</title>\n";
  body += kErrorPageStyle;
  body += "\n</head>\n<body>\n<main class=\"card\">\n";
  body += "<h1>" + EscapeHTML(title) + "</h1>\n";
  body += "<p>" + EscapeHTML(text) + "</p>\n";
  body += "<footer>Pasarela Korvel · <a href=\"http://127.0.0.1:7777/\">abrir el portal</a></footer>\n";
  body += "</main>\n</body>\n</html>\n";
  res.msg.body() = std::move(body);
  return res;
}

// Gives 504 when the error is of kind Timeout or its message contains "timeout" or "deadline" in
// any letter case, and 502 otherwise, also without an error. "Deadline exceeded" thus gives 504
// whatever its kind, while "connection refused" gives 502 unless the kind is Timeout.
unsigned offlineCode(const Error* err) {
  if (err == nullptr) return kStatusBadGateway;
  if (err->kind == ErrorKind::Timeout || containsFolded(err->message, "timeout") ||
      containsFolded(err->message, "deadline"))
    return kStatusGatewayTimeout;
  return kStatusBadGateway;
}

// Chooses one language for the heading, the labels and the lang attribute, and repeats the message
// in the other below it, so a wrong guess still leaves a readable line. err may be null, which
// drops the details block; an empty displayName drops the box with the name.
portal::Response offlinePage(const portal::Request& req, std::string_view displayName, const Error* err) {
  unsigned status = offlineCode(err);
  bool spanish = prefersSpanish(req.Header("Accept-Language"));
  std::string_view lang = spanish ? "es" : "en";
  std::string_view otherLang = spanish ? "en" : "es";
  std::string_view heading = spanish ? kOfflineSpanish : kOfflineEnglish;
  std::string_view other = spanish ? kOfflineEnglish : kOfflineSpanish;

  portal::Response res;
  res.msg.erase(portal::http::field::content_length);
  res.msg.erase(portal::http::field::etag);
  res.msg.set(portal::http::field::content_type, kHTMLType);
  // A stored copy would go on saying that the machine is away after it has come back.
  res.msg.set(portal::http::field::cache_control, "no-store");
  // Tells a client to wait 30 seconds before it tries again.
  res.msg.set(portal::http::field::retry_after, kRetryAfterSeconds);
  res.msg.set("X-Korvel-Error", "offline");
  res.msg.result(status);

  std::string body;
  body += fmt::format("<!doctype html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\">\n", lang);
  body += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Asks search engines not to index the page, which stands in for the site while it is away.
  body += "<meta name=\"robots\" content=\"noindex\">\n";
  body += fmt::format("<title>{} · Korvel</title>\n", heading);
  body += kOfflinePageStyle;
  body += "\n</head>\n<body>\n<main>\n";
  body += logoSVG(168);
  body += "\n<div class=\"brand\">Korvel</div>\n";
  if (!displayName.empty()) body += "<div class=\"dom\">" + EscapeHTML(displayName) + "</div>\n";
  body += fmt::format("<h1>{}</h1>\n<p class=\"alt\" lang=\"{}\">{}</p>\n", heading, otherLang, other);
  if (err != nullptr) {
    // The message is cut first and escaped afterwards; the other way round, the cut could land
    // inside an escape sequence and leave a broken piece of it.
    body += fmt::format("<details><summary>{}</summary><code>{}</code></details>\n",
                        spanish ? "Detalles técnicos" : "Technical details",
                        EscapeHTML(util::Abbreviate(err->message, kMaxErrorDetailBytes)));
  }
  // An empty href resolves to the page's own address, so the arrow loads it again without a
  // script.
  body += fmt::format("<p class=\"foot\">HTTP {} · <a href=\"\" title=\"{}\">↻</a></p>\n", status,
                      spanish ? "Recargar" : "Reload");
  body += "</main>\n</body>\n</html>\n";
  res.msg.body() = std::move(body);
  return res;
}

std::string demoIndexHTML(std::string_view displayName) {
  constexpr std::string_view kLogoSlot = "@LOGO@";
  std::string page(kDemoTemplate);
  // The template must contain this slot: find would otherwise give npos and replace would throw.
  // The logo goes in before the name, so the search cannot meet the same characters inside a
  // domain.
  page.replace(page.find(kLogoSlot), kLogoSlot.size(), logoSVG(36));
  // Escaped once up front, because the same text lands in the title, in a quoted attribute and in
  // the body.
  std::string name = EscapeHTML(displayName);
  // The search resumes behind the inserted name, not at its start: with a 6-byte name put in at
  // 100 it goes on from 106. A name that held the marker itself would otherwise be replaced
  // without end.
  for (std::size_t at = page.find(kPlaceholder); at != std::string::npos; at = page.find(kPlaceholder, at + name.size()))
    page.replace(at, kPlaceholder.size(), name);
  return page;
}

}  // namespace korvel::sites
