// What making a received HTML message safe to show costs: SanitizeMailHTML
// on the largest body a message may carry (512 KiB of newsletter-like HTML:
// nested layout tables, lists, links, inline styles, and here and there a
// script, an iframe, an on* handler or a javascript: link to remove), beside
// gumbo parsing the same text alone (gumbo_parse + gumbo_destroy_output) in
// the same run; and the same pair on a small message (about 8 KiB), where
// what each call costs whatever its size shows. Times are wall-clock, since
// the sanitizer parses in a child process; each figure as time per message
// and MB/s, and the ratio is what the depth check, the child process, the
// bounded allocator, the clean-up and writing the HTML back add to the parse.
//
//   mail_sanitize [--ballast-mib N] [--benchmark_min_time=<seconds>s]
//                 [--benchmark_repetitions=N]
//
// --ballast-mib makes this process resident over N MiB more first (0), as a
// running node is, since starting a child costs more the more memory its
// parent maps. The other flags are Google Benchmark's own; by default each
// figure runs for half a second or so.
#include <fmt/format.h>
#include <gumbo.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "mail/sanitize.hpp"
#include "mail/store.hpp"

namespace {

// The body size limit of a message: the most a reader will ever sanitize.
constexpr std::size_t kMessageBytes = korvel::mail::kMaxBodyBytes;
// One section in this many carries something active to remove.
constexpr int kHostileEvery = 6;
// The small message: a head, two sections and the tail.
constexpr int kSmallSections = 2;

std::string head() {
  return R"html(<!DOCTYPE html>
<html lang="es"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Boletín de Tienda Ana · novedades de la semana</title>
<style type="text/css">
body{margin:0;padding:0;background:#f3f4f6;font-family:Helvetica,Arial,sans-serif}
.producto td{padding:8px 12px;border-bottom:1px solid #e5e7eb}
a{color:#2563eb;text-decoration:none}
@media (max-width:600px){.contenedor{width:100%!important}}
</style>
<script>window.dataLayer=window.dataLayer||[];function seguimiento(){dataLayer.push(arguments)}</script>
<link rel="stylesheet" href="https://cdn.tiendaana.quintra/estilos.css">
</head>
<body style="margin:0;padding:0;background-color:#f3f4f6" onload="seguimiento('abierto')">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" style="background-color:#f3f4f6">
<tr><td align="center" style="padding:24px 8px">
<table class="contenedor" role="presentation" width="600" cellpadding="0" cellspacing="0" border="0"
 style="width:600px;background:#ffffff;border-radius:8px;box-shadow:0 1px 3px rgba(0,0,0,.1)">
<tr><td style="padding:24px 32px;background:#111827;color:#f9fafb;font-size:22px;font-weight:bold">
<img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==" width="32" height="32" alt="Tienda Ana" style="vertical-align:middle;border:0">
&nbsp;Tienda Ana &mdash; novedades</td></tr>
)html";
}

// A product section: a heading, a paragraph with links and emphasis, a
// list, a table of items and a button-like link.
std::string section(int n) {
  std::string s = fmt::format(R"html(<tr><td style="padding:20px 32px 8px 32px">
<h2 style="margin:0 0 8px 0;font-size:18px;color:#111827">Sección {0}: ofertas de temporada</h2>
<p style="margin:0 0 12px 0;font-size:14px;line-height:1.6;color:#374151">Hola, esta semana tenemos
<strong>descuentos de hasta el {1}&nbsp;%</strong> en la colección de otoño. Consulta <a href="https://tiendaana.quintra/ofertas/{0}?utm_source=boletin&amp;utm_medium=correo" style="color:#2563eb" title="Ver ofertas">todas las ofertas</a>
o <em>escríbenos</em> a <a href="mailto:hola@tiendaana.quintra">hola@tiendaana.quintra</a> si tienes dudas &lt;sin compromiso&gt;.</p>
<ul style="margin:0 0 12px 20px;padding:0;font-size:14px;color:#374151">
<li style="margin-bottom:4px">Envío gratis a partir de 40&nbsp;€</li>
<li style="margin-bottom:4px">Devoluciones durante <b>30 días</b></li>
<li style="margin-bottom:4px">Atención de lunes a sábado, de 9:00 a 20:00</li>
</ul>
<table class="producto" role="presentation" width="100%" cellpadding="0" cellspacing="0" style="border-collapse:collapse;font-size:13px">
<thead><tr style="background:#f9fafb"><th align="left" style="padding:8px 12px">Producto</th><th align="right" style="padding:8px 12px">Antes</th><th align="right" style="padding:8px 12px">Ahora</th></tr></thead>
<tbody>
)html",
                              n, 10 + n % 40);
  for (int i = 0; i < 5; ++i) {
    s += fmt::format(
        R"html(<tr><td style="padding:8px 12px;border-bottom:1px solid #e5e7eb"><a href="https://tiendaana.quintra/p/{0}-{1}">Jersey de punto modelo {0}-{1}</a></td>)html"
        R"html(<td align="right" style="padding:8px 12px;color:#9ca3af;text-decoration:line-through">{2},95&nbsp;€</td>)html"
        R"html(<td align="right" style="padding:8px 12px;color:#059669;font-weight:bold">{3},50&nbsp;€</td></tr>)html"
        "\n",
        n, i, 30 + i * 7, 19 + i * 5);
  }
  s += fmt::format(R"html(</tbody></table>
<p style="margin:16px 0 0 0"><a href="https://tiendaana.quintra/carrito?add={0}" style="display:inline-block;padding:10px 18px;background:#2563eb;color:#fff;border-radius:6px;font-weight:bold">Comprar ahora</a></p>
)html",
                   n);
  if (n % kHostileEvery == 0) {
    // What a sanitizer is there for: all of it must go.
    s += fmt::format(
        R"html(<script type="text/javascript">seguimiento('seccion',{0});document.write('<img src=x>')</script>
<iframe src="https://anuncios.example/marco/{0}" width="1" height="1" style="display:none"></iframe>
<p onclick="seguimiento('clic',{0})" onmouseover="this.style.color='red'">Pulsa <a href="javascript:seguimiento('enlace',{0})">aquí</a>
o <a href="  JaVaScRiPt:alert(1)">aquí</a>. <img src="https://pixel.example/{0}.gif" onerror="seguimiento('error')" width="1" height="1" alt=""></p>
<form action="https://tiendaana.quintra/encuesta"><input name="correo" value="ana"><button>Enviar</button></form>
)html",
        n);
  }
  s += "</td></tr>\n";
  return s;
}

std::string tail() {
  return R"html(<tr><td style="padding:24px 32px;font-size:12px;color:#6b7280;border-top:1px solid #e5e7eb">
Recibes este correo porque te suscribiste en tiendaana.quintra. <a href="https://tiendaana.quintra/baja" style="color:#6b7280">Darse de baja</a>.
</td></tr>
</table>
</td></tr>
</table>
</body></html>
)html";
}

// Sections until the next one would pass the body limit, or `sections` of
// them.
std::string message(int sections) {
  std::string html = head();
  const std::string end = tail();
  for (int n = 1; sections == 0 || n <= sections; ++n) {
    std::string next = section(n);
    if (html.size() + next.size() + end.size() > kMessageBytes) break;
    html += next;
  }
  return html + end;
}

const std::string& large() {
  static const std::string html = message(0);
  return html;
}
const std::string& small() {
  static const std::string html = message(kSmallSections);
  return html;
}

void sanitize(benchmark::State& state, const std::string& html) {
  for (auto _ : state) benchmark::DoNotOptimize(korvel::mail::SanitizeMailHTML(html));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

void parse(benchmark::State& state, const std::string& html) {
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

void BM_SanitizeMailHTML(benchmark::State& state) { sanitize(state, large()); }
void BM_GumboParse(benchmark::State& state) { parse(state, large()); }
void BM_SanitizeSmall(benchmark::State& state) { sanitize(state, small()); }
void BM_GumboParseSmall(benchmark::State& state) { parse(state, small()); }
BENCHMARK(BM_SanitizeMailHTML)->UseRealTime();
BENCHMARK(BM_GumboParse)->UseRealTime();
BENCHMARK(BM_SanitizeSmall)->UseRealTime();
BENCHMARK(BM_GumboParseSmall)->UseRealTime();

// The ratio of times, and each side's MB/s (10^6 bytes a second).
class Reporter : public korvel::bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto rate = r.counters.find("bytes_per_second");
      if (rate != r.counters.end()) rates_[r.benchmark_name()] = rate->second.value / 1e6;
    }
  }
  void PrintRates(const std::string& name, const std::string& baseline) const {
    auto a = rates_.find(name), b = rates_.find(baseline);
    if (a == rates_.end() || b == rates_.end()) return;
    std::printf("%s: %.1f MB/s  vs  %s: %.1f MB/s  ->  %.0f%% of gumbo's parsing speed\n", name.c_str(), a->second,
                baseline.c_str(), b->second, 100 * a->second / b->second);
  }

 private:
  std::map<std::string, double> rates_;
};

// What the input holds and what came out, so that a fallback (the text
// escaped whole) cannot pass for a fast sanitizer.
bool describeInput() {
  const std::string& html = large();
  const std::string out = korvel::mail::SanitizeMailHTML(html);
  auto count = [](const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  std::printf("small message: %zu bytes\n", small().size());
  std::printf(
      "input: %zu bytes, %zu <table, %zu <a , %zu <script, %zu <iframe, %zu on* handlers\n", html.size(),
      count(html, "<table"), count(html, "<a "), count(html, "<script"), count(html, "<iframe"),
      count(html, " onclick=") + count(html, " onerror=") + count(html, " onload=") + count(html, " onmouseover="));
  std::printf("output: %zu bytes, %zu <table, %zu <a , %zu <script, %zu <iframe, %zu javascript:\n", out.size(),
              count(out, "<table"), count(out, "<a "), count(out, "<script"), count(out, "<iframe"),
              count(out, "javascript:"));
  const bool sanitized = count(out, "<table") > 0 && count(out, "<script") == 0 && count(out, "<iframe") == 0 &&
                         count(out, " onclick=") == 0;
  if (!sanitized) std::fprintf(stderr, "the output is not a sanitized document: the figures below mean nothing\n");
  std::fflush(stdout);
  return sanitized;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::size_t ballastMiB = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--ballast-mib") ballastMiB = std::stoul(argv[i + 1]);
  // Touched, so that it is resident and mapped as a node's heap is.
  std::vector<char> ballast(ballastMiB << 20);
  if (!ballast.empty()) {
    std::memset(ballast.data(), 1, ballast.size());
    benchmark::DoNotOptimize(ballast.data());
    std::printf("ballast: %zu MiB resident\n", ballastMiB);
  }
  const bool sanitized = describeInput();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_SanitizeMailHTML/real_time", "BM_GumboParse/real_time");
  reporter.PrintRates("BM_SanitizeMailHTML/real_time", "BM_GumboParse/real_time");
  reporter.PrintRatio("BM_SanitizeSmall/real_time", "BM_GumboParseSmall/real_time");
  reporter.PrintRates("BM_SanitizeSmall/real_time", "BM_GumboParseSmall/real_time");
  benchmark::Shutdown();
  return sanitized ? 0 : 1;
}
