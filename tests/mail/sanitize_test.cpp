// Mail HTML made safe to show: hostile markup goes, ordinary mail stays as
// it was, the writer follows the serialisation rules, and no input brings the
// process down. An independent parser (parse5) re-reads the outputs.
#include "mail/sanitize.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::mail {
namespace {

namespace json = boost::json;

// Feeds HTML to SanitizeMailHTML and compares the result with the exact text wanted, for hostile
// markup, ordinary mail, the writing rules and input at the limits. Input that is too deep, too
// costly or crashes the parser must come back as EscapeHTML of the whole text. The hostile and
// ordinary samples are used twice: by direct comparison, and in the last test, where inputs and
// outputs go through a JSON file to a node script that judges them with parse5. That test skips
// itself when parse5 is not installed.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Attacks on the reader of the mail, with what must remain of each.
const std::vector<Case>& hostileCases() {
  // Two outcomes recur. A bad attribute goes and its element stays, so a javascript: link becomes
  // <a>x</a>; script, svg, math and form elements go with all they hold. The raw strings use ~ in
  // their delimiters because inputs such as onclick="alert(1)" contain a parenthesis followed by a
  // quote, which would end a plain raw string.
  static const std::vector<Case> cases = {
      {"onclick", R"~(<p onclick="alert(1)" class="x">hola</p>)~", R"~(<p class="x">hola</p>)~"},
      {"ONERROR in capitals", "<img src=x ONERROR=alert(1)>", R"~(<img src="x">)~"},
      {"handler glued to a value", R"~(<a href="#"onmouseover="alert(1)">x</a>)~", R"~(<a href="#">x</a>)~"},
      {"ontoggle", "<details open ontoggle=alert(1)><summary>s</summary>d</details>",
       R"~(<details open=""><summary>s</summary>d</details>)~"},
      {"body onload", R"~(<body onload="alert(1)"><p>hola</p></body>)~", "<p>hola</p>"},
      {"javascript: in mixed case", R"~(<a href="JaVaScRiPt:alert(1)">x</a>)~", "<a>x</a>"},
      {"javascript: with a tab", "<a href=\"java\tscript:alert(1)\">x</a>", "<a>x</a>"},
      {"javascript: with a newline", "<a href=\"javascript\n:alert(1)\">x</a>", "<a>x</a>"},
      // gumbo reads raw control characters as U+FFFD; as references they stay.
      {"javascript: after blanks and controls", "<a href=\" \f&#1;&#x7f;&#11;javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"javascript: from entities",
       R"~(<a href="&#x20;jav&#x09;ascript&colon;alert(1)">x</a><a href="&#106;avascript:alert(1)">y</a>)~",
       "<a>x</a><a>y</a>"},
      {"javascript: in src and action",
       R"~(<img src="javascript:alert(1)" alt="a"><div action=" JAVASCRIPT:1">d</div>)~",
       R"~(<img alt="a"><div>d</div>)~"},
      {"vbscript:", R"~(<a href="VBScript:msgbox(1)">x</a>)~", "<a>x</a>"},
      {"data:text/html", R"~(<a href="Data:Text/HTML;base64,PHNjcmlwdD4=">d</a>)~", "<a>d</a>"},
      {"formaction anywhere", R"~(<p formaction="javascript:alert(1)">p</p>)~", "<p>p</p>"},
      {"script in odd case", "<ScRiPt>alert(1)</sCrIpT>texto", "texto"},
      {"script inside a tag name", "<scr<script>ipt>alert(1)</script>", "<scr<script>ipt&gt;alert(1)</scr<script>"},
      {"unclosed script", "<div><script>alert(1)", "<div></div>"},
      {"iframe with onload", R"~(<IfRaMe src="javascript:alert(1)" onload=alert(1)></iframe><p>tras</p>)~",
       "<p>tras</p>"},
      {"iframe srcdoc", R"~(<iframe srcdoc="<script>alert(1)</script>"></iframe>x)~", "x"},
      {"srcdoc and srcset elsewhere", R"~(<div srcdoc="x"><img src="a.png" SRCSET="javascript:alert(1) 1x"></div>)~",
       R"~(<div><img src="a.png"></div>)~"},
      {"link ping", R"~(<a href="#abajo" PING="https://rastreo.example/p">x</a>)~", R"~(<a href="#abajo">x</a>)~"},
      {"object and embed", R"~(<object data="x.swf"><embed src="x.swf"></object><applet code="x"></applet>z)~", "z"},
      {"svg onload", "<svg onload=alert(1)><script>alert(1)</script></svg>ok", "ok"},
      {"svg in odd case, nested",
       R"~(<div><SvG><g><a xlink:href="javascript:alert(1)"><text>x</text></a></g></SvG></div>)~", "<div></div>"},
      {"svg breaking out", R"~(<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">)~", ""},
      {"html inside svg", "<svg><foreignObject><p>dentro</p></foreignObject></svg><p>fuera</p>", "<p>fuera</p>"},
      {"math", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", ""},
      {"math and forms", "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>", ""},
      {"form controls",
       "<form action=\"javascript:alert(1)\"><input autofocus onfocus=alert(1)>"
       "<button formaction=\"javascript:alert(1)\">b</button><textarea>t</textarea>"
       "<select><option>o</select></form>fin",
       "fin"},
      {"base href", R"~(<base href="javascript:alert(1)//"><a href="/x">x</a>)~", R"~(<a href="/x">x</a>)~"},
      {"meta refresh", R"~(<meta http-equiv="refresh" content="0;url=javascript:alert(1)">m)~", "m"},
      {"link", R"~(<link rel="stylesheet" href="https://x.example/a.css">l)~", "l"},
      {"style element", "<style>body{background:url(javascript:alert(1))}</style><p>x</p>", "<p>x</p>"},
      {"media", "<video src=x onerror=alert(1)><source onerror=alert(1)></video><audio src=x></audio>v", "v"},
      // Parsed without scripting, as gumbo does, the image leaves the
      // noscript element for the body.
      {"noscript", "<noscript><img src=x onerror=alert(1)></noscript>n", R"~(<img src="x">n)~"},
      {"noscript closed inside an attribute",
       R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>)~",
       R"~(<p title="</noscript><img src=x onerror=alert(1)>"></p>)~"},
      {"noscript around a style", "<noscript><style></noscript><img src=x onerror=alert(1)>", ""},
      {"comment holding a script", "hola<!--<script>alert(1)</script>-->", "hola<!--<script>alert(1)</script>-->"},
      {"noembed keeps its markup as text", "<noembed><img src=x onerror=alert(1)></noembed>",
       "<noembed><img src=x onerror=alert(1)></noembed>"},
      {"xmp closed early", "<xmp></xmp><script>alert(1)</script></xmp>", "<xmp></xmp>"},
      {"unclosed tag at the end", "<p>a</p><img src=x onerror=alert(1)", "<p>a</p>"},
      {"unclosed link", R"~(<a href="javascript:alert(1)">x)~", "<a>x</a>"},
      {"table with a script", "<table><tr><td>1<script>alert(1)</script></table>x",
       "<table><tbody><tr><td>1</td></tr></tbody></table>x"},
      {"template contents",
       "<p>a</p><template><p onclick=1>t</p><script>1</script><img src=x onerror=alert(1)></template>",
       R"~(<p>a</p><template><p>t</p><img src="x"></template>)~"},
      {"select with template",
       R"~(<select><template><style><!--</style><a rel="--></style></template></select><img src=x onerror=alert(1)>">)~",
       ""},
      {"custom element", R"~(<my-widget onclick="x" data-a="1">w</my-widget>)~",
       R"~(<my-widget data-a="1">w</my-widget>)~"},
  };
  return cases;
}

TEST(SanitizeMailHTML, HostileMarkupIsTakenOut) {
  for (const auto& c : hostileCases()) {
    // A parser can build a different tree from text that was itself written from a tree, and what
    // was harmless text could then become an element. That is why the output, not the input, goes
    // through the second pass.
    std::string out = SanitizeMailHTML(c.input);
    EXPECT_EQ(out, c.want) << c.name;
    // Read again, the output must be what it says: nothing reappears.
    EXPECT_EQ(SanitizeMailHTML(out), out) << c.name;
  }
}

// Ordinary mail, written as the sanitiser writes it, comes out unchanged.
const std::vector<std::string>& ordinaryMail() {
  // A sample must already be in the writer's form: quoted attributes, &amp; inside a link, tbody
  // spelled out, end tags present. Otherwise it would fail without anything having been removed;
  // input that changes form belongs in the table of the next test. The data:image/png picture
  // stays, while the hostile table has data:text/html links losing their address.
  static const std::vector<std::string> mail = {
      "Hola, ¿qué tal? Sin etiquetas.",
      "<p>Hola <b>mundo</b>, <i>cursiva</i> y <u>subrayado</u>.</p>",
      R"~(<a href="https://ejemplo.org/a?x=1&amp;y=2" title="Ejemplo" target="_blank">enlace</a>)~",
      R"~(<a href="mailto:ana@casa.korvel">Ana</a> <a href="/ruta">relativo</a> <a href="#arriba">ancla</a>)~",
      R"~(<p style="color: red; font-family: 'Arial'">rojo</p>)~",
      R"~(<img src="https://ejemplo.org/logo.png" alt="logo" width="10"><img src="data:image/png;base64,iVBO">)~",
      R"~(<table border="1"><thead><tr><th>a</th></tr></thead><tbody><tr><td style="padding:2px">1</td></tr></tbody></table>)~",
      "<ul><li>uno</li><li>dos</li></ul><ol start=\"3\"><li>tres</li></ol><dl><dt>t</dt><dd>d</dd></dl>",
      "<h1>Título</h1><h2>Sub</h2><h6>Fin</h6>",
      "<blockquote>cita</blockquote><pre>  código\n  indentado</pre><hr><p>a<br>b</p>",
      "<div class=\"c\" id=\"i\" data-x=\"y\" dir=\"rtl\" lang=\"es\"><span>texto</span></div>",
      "texto<!-- [if mso]> comentario <![endif] -->",
  };
  return mail;
}

TEST(SanitizeMailHTML, OrdinaryMailSurvives) {
  for (const auto& html : ordinaryMail()) EXPECT_EQ(SanitizeMailHTML(html), html);
}

TEST(SanitizeMailHTML, WritesByTheSerialisationRules) {
  // Escaping depends on the place: quotes are escaped only in attributes, angle brackets only in
  // text, and the no-break space becomes &nbsp; in both. The parser also adds what HTML implies,
  // so a lone <td nowrap> in a table gains tbody and tr, and the bare attribute an empty value. A
  // frameset page has no body, so the whole document is written, doctype included, with the
  // frameset itself left out.
  const std::vector<Case> cases = {
      {"text escaping", "<p>a\u00a0b &lt;c&gt; &amp; \"d\" 'e'</p>", "<p>a&nbsp;b &lt;c&gt; &amp; \"d\" 'e'</p>"},
      {"attribute escaping", "<p title=\"a\u00a0b &amp; &quot; ' <>\">t</p>",
       "<p title=\"a&nbsp;b &amp; &quot; ' <>\">t</p>"},
      {"bare attributes", "<table><td nowrap>x</table>",
       "<table><tbody><tr><td nowrap=\"\">x</td></tr></tbody></table>"},
      {"void elements", "<br/><hr><img src=a><wbr><p>x</br>", "<br><hr><img src=\"a\"><wbr><p>x<br></p>"},
      {"raw text stays raw", "<xmp><b>&amp;</b></xmp>", "<xmp><b>&amp;</b></xmp>"},
      {"plaintext to the end", "<plaintext><b>&x", "<plaintext><b>&x</plaintext>"},
      {"names in lower case", "<DIV CLASS=A><My-El>c</My-El></DIV>", "<div class=\"A\"><my-el>c</my-el></div>"},
      {"namespaced names on HTML", R"~(<p xml:lang="es" xlink:href="javascript:alert(1)" XLINK:HREF=x>x</p>)~",
       R"~(<p xml:lang="es">x</p>)~"},
      {"implied end tags", "<p>a<p>b<ul><li>1<li>2</ul>", "<p>a</p><p>b</p><ul><li>1</li><li>2</li></ul>"},
      {"comments", "<p><!-- nota -->x<!---->", "<p><!-- nota -->x<!----></p>"},
      {"no body: the whole document", R"~(<frameset onload=alert(1)><frame src="javascript:alert(1)"></frameset>)~",
       "<html><head></head></html>"},
      {"doctype when there is no body", "<!DOCTYPE html><frameset></frameset>",
       "<!DOCTYPE html><html><head></head></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeMailHTML(c.input), c.want) << c.name;
}

TEST(SanitizeMailHTML, TakesTheBodyFromTheTreeNotFromTheText) {
  // A search for the word body in the text would stop at the title or at the comment in the head.
  // The result holds only what is inside the element: its own tag, with the onload, and the
  // comment after the document are left out.
  EXPECT_EQ(SanitizeMailHTML("<html><head><title>&lt;body&gt;</title><!--<body>--></head>"
                             "<body class=x onload=alert(1)><p>b</p></body></html><!-- tras -->"),
            "<p>b</p>");
  // Here the tag is only talked about, so nothing may be cut at that point.
  EXPECT_EQ(SanitizeMailHTML("<p>texto que habla de <code>&lt;body&gt;</code></p>"),
            "<p>texto que habla de <code>&lt;body&gt;</code></p>");
  // Content after the body's end tag still belongs to it.
  EXPECT_EQ(SanitizeMailHTML("<body>a</body>b</html>c"), "abc");
}

TEST(SanitizeMailHTML, BlankTextGivesNothing) {
  // The vertical tab counts as blank here although HTML does not list it as white space, so a
  // parser alone would keep it as text.
  for (const char* text : {"", " ", "\n\t \r\n", "\f\v"}) EXPECT_EQ(SanitizeMailHTML(text), "") << text;
}

// Markup nested past what gumbo copes with comes back as escaped text, at
// once, instead of taking the process down.
TEST(SanitizeMailHTML, DeepNestingIsRefusedNotFatal) {
  // Some pieces open more than one level each: <ul><li> opens two, so 50000 of them reach 100000,
  // and <table><tr><td> opens four with the implied tbody, so 30000 reach 120000.
  const std::vector<std::string> deep = {
      repeat("<div>", 100000) + "x",         // plain nesting
      repeat("<div/>", 100000),              // "/>" does not close an HTML element
      repeat("<b><div></b>", 50000),         // closing tags the parser cannot honour
      repeat("<ul><li>", 50000),             // nested lists
      repeat("<table><tr><td>", 30000),      // nested tables
      "<svg/>" + repeat("<path/>", 100000),  // "/>" outside svg opens an element
      "<svg>" + repeat("<div/>", 100000),    // and so after leaving it
      repeat("<td><div>", 50000),            // cells outside a table are ignored
      "<svg>" + repeat("<td>", 50000),       // and inside svg they nest
  };
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and the first
  // alone is 500001 bytes long. The first 24 characters are enough to tell the samples apart.
  for (const auto& html : deep) EXPECT_TRUE(SanitizeMailHTML(html) == EscapeHTML(html)) << html.substr(0, 24);
}

TEST(SanitizeMailHTML, LongFlatMailIsNotMistakenForDeep) {
  // Counting start tags without end tags would make these inputs 20000 levels deep or more. HTML
  // closes a p, li, dt, dd, td, tr or a when the next one opens, so the real tree stays a few
  // levels deep and must not be refused.
  constexpr int kTimes = 20000;
  // For example, <p>x<p>x gives two paragraphs side by side, <p>x</p><p>x</p>. In the drawing, />
  // does close a path because it stands inside svg, unlike the same tag after <svg/> in the deep
  // samples.
  const std::vector<Case> cases = {
      {"paragraphs", repeat("<p>x", kTimes), repeat("<p>x</p>", kTimes)},
      {"items", "<ul>" + repeat("<li>x", kTimes), "<ul>" + repeat("<li>x</li>", kTimes) + "</ul>"},
      {"definitions", "<dl>" + repeat("<dt>a<dd>b", kTimes), "<dl>" + repeat("<dt>a</dt><dd>b</dd>", kTimes) + "</dl>"},
      {"cells", "<table>" + repeat("<tr><td>1<td>2", kTimes),
       "<table><tbody>" + repeat("<tr><td>1</td><td>2</td></tr>", kTimes) + "</tbody></table>"},
      {"links", repeat("<a href=#>x", kTimes), repeat("<a href=\"#\">x</a>", kTimes)},
      {"closed blocks", repeat("<div><p>x</div>", kTimes), repeat("<div><p>x</p></div>", kTimes)},
      {"a drawing", "<svg>" + repeat(R"~(<path d="M0"/>)~", kTimes) + "</svg>x", "x"},
      {"icons", repeat(R"~(<span><svg><path d="M0"/><path/></svg></span>)~", kTimes), repeat("<span></span>", kTimes)},
  };
  for (const auto& c : cases) EXPECT_TRUE(SanitizeMailHTML(c.input) == c.want) << c.name;
}

TEST(SanitizeMailHTML, NestingWithinTheBoundIsKept) {
  // Together with the tens of thousands of levels refused above, this brackets the depth limit
  // from below: lowering it under 900 open elements, besides html and body, breaks this test.
  constexpr int kDepth = 900;
  // The input has no end tags; the 900 in the result come from the writer closing each open
  // element.
  EXPECT_TRUE(SanitizeMailHTML(repeat("<div>", kDepth) + "x") ==
              repeat("<div>", kDepth) + "x" + repeat("</div>", kDepth));
}

// Parse errors deep in the tree cost gumbo a copy of its stack each: past the
// memory budget the text is refused like a document too deep.
TEST(SanitizeMailHTML, ParseErrorsPastTheMemoryBudgetAreRefused) {
  // The text is small, 5000 bytes of div and 320000 of stray end tags. But each of the 80000
  // errors copies a stack of about 1000 open elements, which makes some 80 million entries.
  std::string html = repeat("<div>", 1000) + repeat("</x>", 80000);
  EXPECT_TRUE(SanitizeMailHTML(html) == EscapeHTML(html));
}

// Markup on which gumbo 0.10 aborts: the child that parses it dies, the
// text is refused, and the test process lives on.
TEST(SanitizeMailHTML, ParserCrashesAreRefusedNotFatal) {
  for (const std::string html : {
           "<table><math><select><mtext><template></template><table>",
           "<table><math><annotation-xml encoding=text/html><![CDATA[x]]>x",
           "<table><svg><title><![CDATA[x]]> ",
       }) {
    // The whole input comes back escaped; no part parsed before the crash may show up in the
    // result.
    EXPECT_EQ(SanitizeMailHTML(html), EscapeHTML(html));
  }
  // Three failed children in a row must leave nothing behind that spoils the next call.
  EXPECT_EQ(SanitizeMailHTML("<p>sigue</p>"), "<p>sigue</p>");
}

TEST(SanitizeEscapeHTML, EscapesTheFiveCharacters) {
  // Quotes become the numbers &#34; and &#39; here, while the writer of the sanitiser uses &quot;
  // in attributes and leaves the single quote alone.
  EXPECT_EQ(EscapeHTML(R"~(<a href="x">Tom & 'Jerry'</a>)~"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  // An ampersand is escaped even where it already starts a reference, so &amp; becomes &amp;amp;
  // and the reader sees the source as it was typed. The no-break space stays a plain character,
  // unlike in sanitised output.
  EXPECT_EQ(EscapeHTML("año\u00a0€ &amp;"), "año\u00a0€ &amp;amp;");
  EXPECT_EQ(EscapeHTML(""), "");
}

// The node program: the one the build found, else the first on the PATH.
std::string nodeProgram() {
#ifdef NODE_PROGRAM
  // The macro must expand to a quoted string, since it is returned as it stands.
  return NODE_PROGRAM;
#else
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  // start may equal the size, which lets an empty last entry be tried. For "/a:/b", of size 5,
  // start takes the values 0 and 3, then 6 ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    // Without this, npos + 1 would wrap round to 0 and the search would begin again from the first
    // folder, without end.
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  // With no match the bare name is handed on, and the shell in parse5Verdict does its own lookup.
  return "node";
#endif
}

// Runs the parse5 checker over {input, output} pairs: its verdict, or the
// reason it gave none.
json::value parse5Verdict(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json::array list;
  for (const auto& [input, output] : pairs) list.push_back(json::object{{"input", input}, {"output", output}});
  korvel::testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(dir / "pairs.json") << json::serialize(list);
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/tests/mail/sanitize_parse5.mjs";
  // After -c, the first word following the command becomes $0 and the rest $1 and $2: here node,
  // the script and the JSON file. Passed as separate words and quoted in the command, paths with
  // spaces stay whole. The pairs arrive on standard input.
  auto result = korvel::testing::RunProcess(
      "/bin/sh", {"-c", R"~(exec "$0" "$1" < "$2")~", nodeProgram(), script, (dir / "pairs.json").string()});
  // With an error code given, parse reports bad JSON through it instead of throwing, so stray
  // output from node can still be returned.
  boost::system::error_code ec;
  json::value verdict = json::parse(result.out, ec);
  // Anything but a JSON object becomes an object with an error field and no ok field, so callers
  // can tell a checker that failed to run from one that said no.
  if (ec || !verdict.is_object()) return json::object{{"error", result.out + result.err}};
  return verdict;
}

TEST(SanitizeParse5, AnIndependentParserFindsNothingHostile) {
  const std::string parse5 = std::string(KORVEL_SOURCE_DIR) + "/tests/e2e/node_modules/parse5/package.json";
  if (!std::filesystem::exists(parse5))
    GTEST_SKIP() << "no parse5 in tests/e2e/node_modules: run scripts/install-deps.sh";

  // The checker must see a hostile output for what it is, or its "ok" means nothing.
  json::value planted = parse5Verdict({{"planted", R"~(<p>x</p><template><img src=x onerror=alert(1)></template>)~"}});
  // A missing ok means the checker itself failed, so its output is shown and the test stops before
  // at("ok") could throw. The planted handler sits in a template, whose contents parsers hold
  // apart from ordinary children, so the checker must look there too.
  ASSERT_TRUE(planted.as_object().contains("ok")) << json::serialize(planted);
  ASSERT_FALSE(planted.at("ok").as_bool());

  std::vector<std::pair<std::string, std::string>> pairs;
  // The checker gets each input beside its output, in this order. The outputs are made afresh
  // here, so this test does not depend on the others having run.
  for (const auto& c : hostileCases()) pairs.emplace_back(c.input, SanitizeMailHTML(c.input));
  for (const auto& html : ordinaryMail()) pairs.emplace_back(html, SanitizeMailHTML(html));
  json::value verdict = parse5Verdict(pairs);
  // The whole verdict is compared, not just ok, so an error or any extra field fails the test and
  // is printed.
  EXPECT_EQ(json::serialize(verdict), R"~({"ok":true})~");
}

}  // namespace
}  // namespace korvel::mail
