// What the gateway writes itself: the Host-to-site mapping, the information
// and offline pages, and the demonstration page of a new web domain.
#include "sites/pages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel::sites {
namespace {

// Counts matches that do not overlap, since each search starts after the previous match. The
// needle must not be empty: the position would then never advance and the loop would not end.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// An absent header and an empty one both give an empty string, so tests that need the difference
// ask the message itself.
std::string header(const portal::Response& res, std::string_view name) {
  auto it = res.msg.find(boost::beast::string_view(name.data(), name.size()));
  return it == res.msg.end() ? std::string() : std::string(it->value());
}

TEST(SiteFromHost, MapsHostHeadersToSiteNames) {
  struct Case {
    const char* host;
    std::optional<std::string> site;
  };
  const Case cases[] = {
      {"localhost", std::nullopt},
      {"localhost:7777", std::nullopt},
      {"", std::nullopt},
      {"ejemplo.com", std::nullopt},
      {"ejemplo.com.localhost", std::nullopt},  // under an official TLD even behind .localhost
      {"[::1]:7777", std::nullopt},
      {"127.0.0.1:7777", std::nullopt},
      {"casa.localhost", "casa"},
      {"casa.localhost:7777", "casa"},
      {"CASA.LocalHost.", "casa"},
      {"www.casa.localhost", "casa"},
      {"casa.korvel.localhost", "casa"},
      {"www.casa.korvel", "casa"},
      {"casa.korvel:7777", "casa"},
      {"www.xy.localhost", "www.xy"},  // "xy" alone is too short to be a name
      {"midominio.quintra.localhost", "midominio.quintra"},
      {"www.midominio.quintra", "midominio.quintra"},
      {"midominio.quintra:8080", "midominio.quintra"},
      {"ab.localhost", std::nullopt},
      {".localhost", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SiteFromHost(c.host), c.site) << '"' << c.host << '"';
}

TEST(PagesEscape, EscapesTheFiveSensitiveCharacters) {
  // The ampersands of the entities must not be escaped again, and both kinds of quotes are
  // expected in their numeric form.
  EXPECT_EQ(EscapeHTML(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  // Multi-byte UTF-8 characters pass through unchanged.
  EXPECT_EQ(EscapeHTML("ñandú · ok"), "ñandú · ok");
}

TEST(PagesOffline, CodeIs504OnlyForTimeLimits) {
  struct Case {
    std::optional<Error> err;
    unsigned code;
  };
  // Two ways lead to 504. The Timeout kind is enough whatever the text says, as in the second
  // case; with other kinds, the text has to mention a timeout or a deadline, in any letter case.
  // No error at all counts as 502.
  const Case cases[] = {
      {std::nullopt, 502},
      {Error{"sin respuesta", ErrorKind::Timeout}, 504},
      {Error{"dial: i/o TimeOut", ErrorKind::Unavailable}, 504},
      {Error{"context DEADLINE exceeded", ErrorKind::Internal}, 504},
      {Error{"ningún par tiene ese contenido", ErrorKind::Unavailable}, 502},
      {Error{"connection refused", ErrorKind::Internal}, 502},
  };
  for (const auto& c : cases) {
    // Points into the table, which outlives the call; null stands for no known error.
    const Error* err = c.err ? &*c.err : nullptr;
    EXPECT_EQ(offlineCode(err), c.code) << (c.err ? c.err->message : "(none)");
  }
}

class PagesOfflinePage : public ::testing::Test {
 protected:
  portal::Response page(std::string_view acceptLanguage, std::string_view name = "casa.korvel",
                        const Error* err = nullptr) {
    portal::Request req;
    // An empty argument leaves the header out altogether, so the "" case stands for a client that
    // sends none.
    if (!acceptLanguage.empty()) req.msg.set("Accept-Language", acceptLanguage);
    return offlinePage(req, name, err);
  }

  static constexpr std::string_view kSpanish = "Máquina no conectada. Inténtelo más tarde.";
  static constexpr std::string_view kEnglish = "Machine not connected. Please try again later.";
};

TEST_F(PagesOfflinePage, LanguageFollowsAcceptLanguage) {
  struct Case {
    const char* accept;
    bool english;
  };
  // The first language listed decides: "fr;q=1, es" gives English although Spanish follows.
  // Spanish, Catalan, Galician and Basque give the Spanish page, as does a missing header; the
  // other languages tried here give English.
  const Case cases[] = {
      {"en-US,en;q=0.9", true}, {"de-DE", true},     {"ca-ES,ca;q=0.9", false},
      {"", false},              {"ES-es", false},    {"gl", false},
      {"eu-ES", false},         {"fr;q=1, es", true},
  };
  for (const auto& c : cases) {
    // A copy is needed because page() returns a temporary; a reference to its body would dangle
    // after this statement.
    std::string body = page(c.accept).msg.body();
    std::string_view heading = c.english ? kEnglish : kSpanish;
    std::string_view other = c.english ? kSpanish : kEnglish;
    EXPECT_NE(body.find(fmt::format("<h1>{}</h1>", heading)), std::string::npos) << c.accept;
    EXPECT_NE(body.find(fmt::format("<title>{} · Korvel</title>", heading)), std::string::npos) << c.accept;
    EXPECT_NE(body.find(other), std::string::npos) << c.accept;  // the other language below the heading
    EXPECT_NE(body.find(c.english ? R"(<html lang="en">)" : R"(<html lang="es">)"), std::string::npos) << c.accept;
  }
}

TEST_F(PagesOfflinePage, StatusAndHeadersMarkTheOfflineAnswer) {
  // The kind is not Timeout, so the 504 below comes from the word "deadline" in the text.
  Error timeout{"deadline exceeded", ErrorKind::Unavailable};
  auto res = page("en-US", "casa.korvel", &timeout);
  EXPECT_EQ(res.msg.result_int(), 504u);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(res, "Cache-Control"), "no-store");
  EXPECT_EQ(header(res, "Retry-After"), "30");
  EXPECT_EQ(header(res, "X-Korvel-Error"), "offline");
  EXPECT_FALSE(res.msg.count(portal::http::field::content_length));
  EXPECT_FALSE(res.msg.count(portal::http::field::etag));
  EXPECT_NE(res.msg.body().find("HTTP 504 · "), std::string::npos);
  EXPECT_NE(res.msg.body().find(R"(content="noindex")"), std::string::npos);

  auto plain = page("es");
  EXPECT_EQ(plain.msg.result_int(), 502u);
  EXPECT_NE(plain.msg.body().find("HTTP 502 · "), std::string::npos);
  EXPECT_EQ(plain.msg.body().find("<details>"), std::string::npos);  // nothing to detail without an error
}

TEST_F(PagesOfflinePage, EscapesNameAndCutsErrorText) {
  // The cut falls after 16 bytes: the four of "<b>&" and the twelve from a to l. Counting after
  // escaping would end the text much earlier, since "&lt;" alone takes four bytes.
  Error err{"<b>&abcdefghijklmnopqrstuvwxyz", ErrorKind::Unavailable};
  std::string body = page("es-ES", R"(<script>x"y'</script>)", &err).msg.body();
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find(R"(<div class="dom">&lt;script&gt;x&#34;y&#39;&lt;/script&gt;</div>)"), std::string::npos);
  // Sixteen bytes of the text, then the ellipsis; escaped after the cut.
  EXPECT_NE(body.find("<details><summary>Detalles técnicos</summary><code>&lt;b&gt;&amp;abcdefghijkl…</code></details>"),
            std::string::npos);

  // Exactly 16 bytes, so nothing is cut and no ellipsis may appear.
  Error shortErr{"0123456789abcdef", ErrorKind::Unavailable};
  std::string english = page("en", "", &shortErr).msg.body();
  EXPECT_NE(english.find("<summary>Technical details</summary><code>0123456789abcdef</code>"), std::string::npos);
  EXPECT_EQ(english.find("class=\"dom\""), std::string::npos);  // no name, no box

  // A cut never splits a UTF-8 character.
  Error accented{"aaaaaaaaaaaaaaaé more", ErrorKind::Unavailable};
  // Fifteen letters leave room for one byte, but the accented letter takes two. It is dropped
  // whole, and the text ends at 15 bytes.
  EXPECT_NE(page("es", "", &accented).msg.body().find("<code>aaaaaaaaaaaaaaa…</code>"), std::string::npos);
}

TEST(PagesErrorPage, EscapesTitleAndTextAndLinksThePortal) {
  // Title and text both carry markup. The title is checked in two places, since it appears in the
  // head and again as the heading.
  auto res = errorPage(404, "<Dominio> & \"más\"", "/x'y no existe en <b>casa.korvel</b>");
  EXPECT_EQ(res.msg.result_int(), 404u);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  const std::string& body = res.msg.body();
  EXPECT_NE(body.find("<title>&lt;Dominio&gt; &amp; &#34;más&#34; · Korvel</title>"), std::string::npos);
  EXPECT_NE(body.find("<h1>&lt;Dominio&gt; &amp; &#34;más&#34;</h1>"), std::string::npos);
  EXPECT_NE(body.find("<p>/x&#39;y no existe en &lt;b&gt;casa.korvel&lt;/b&gt;</p>"), std::string::npos);
  // Holds for the page's own markup too: adding a plain <b> to the template would break this
  // check.
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  EXPECT_NE(body.find(R"(Pasarela Korvel · <a href="http://127.0.0.1:7777/">abrir el portal</a>)"), std::string::npos);
  for (const char* colour : {"#0f1724", "#172235", "#2a3a55", "#ffb347", "#7fc8ff"})
    EXPECT_NE(body.find(colour), std::string::npos) << colour;
}

TEST(PagesDemo, NamesTheDomainEverywhereEscaped) {
  std::string page = demoIndexHTML("casa.korvel");
  // The placeholder must be gone everywhere; a single leftover would show up in the served page.
  EXPECT_EQ(page.find("{{DOMINIO}}"), std::string::npos);
  EXPECT_NE(page.find("<title>casa.korvel"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="description" content="casa.korvel)"), std::string::npos);
  EXPECT_NE(page.find("Bienvenido a <b>casa.korvel</b>"), std::string::npos);
  EXPECT_NE(page.find("Welcome to <b>casa.korvel</b>"), std::string::npos);
  EXPECT_GE(count(page, "casa.korvel"), 6u);  // title, description, badge, two headings, footer

  // The raw string needs its own delimiter x, because the text contains a parenthesis followed by
  // a quote, which would end a plain raw literal early.
  std::string hostile = demoIndexHTML(R"x(<img src=x onerror="a('b')">&)x");
  EXPECT_EQ(hostile.find("<img"), std::string::npos);
  EXPECT_EQ(hostile.find("{{DOMINIO}}"), std::string::npos);
  // The escaped name must appear exactly as often as the harmless name does in the other page. A
  // place that inserted it raw or escaped it differently would make the counts differ.
  EXPECT_EQ(count(hostile, "&lt;img src=x onerror=&#34;a(&#39;b&#39;)&#34;&gt;&amp;"), count(page, "casa.korvel"));
}

TEST(PagesDemo, IsSelfContainedBilingualAndSmall) {
  std::string page = demoIndexHTML("midominio.quintra");
  // The bounds are 4,096 and 16,384 bytes, both included, so a growing template fails here first.
  EXPECT_GE(page.size(), 4u * 1024);
  EXPECT_LE(page.size(), 16u * 1024);
  // Nothing is loaded from elsewhere: every reference stays inside the page.
  for (const char* ref : {"src=\"http", "href=\"http", "src=\"//", "href=\"//", "url(http", "url(//", "@import"})
    EXPECT_EQ(page.find(ref), std::string::npos) << ref;
  // Rules out stylesheets and icons brought in by a link element, whatever their address.
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_NE(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find(R"(class="es")"), std::string::npos);
  EXPECT_NE(page.find(R"(class="en")"), std::string::npos);
  EXPECT_NE(page.find("setLang('es')"), std::string::npos);
  EXPECT_NE(page.find("setLang('en')"), std::string::npos);
  // The script's language pattern names the same four languages that get the Spanish offline page.
  EXPECT_NE(page.find("(es|ca|gl|eu)"), std::string::npos);
  // The portal's address has to appear even though href="http is barred above, so it cannot be
  // written as an ordinary double-quoted link.
  EXPECT_NE(page.find("127.0.0.1:7777"), std::string::npos);
  EXPECT_NE(page.find("Korvel"), std::string::npos);
}

}  // namespace
}  // namespace korvel::sites
