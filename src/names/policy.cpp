/*
 * Decides which names the mesh accepts and which resemble something protected. NormalizeName turns
 * raw input into one canonical spelling or an error, and the other checks build on that form.
 * PolicyCheck normalises, expands the name to its full dotted labels, then tests these against the
 * reserved words and, after folding look-alike characters, against the brand table by edit
 * distance. The TLD helpers separate extensions usable on the mesh from official or locally
 * reserved ones. Nothing here keeps state between calls: the tables are constants.
 */
#include "names/policy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "names/tld_table.hpp"
#include "util/strings.hpp"

namespace korvel::names {
namespace {

// The error texts in NormalizeName spell out 3, 63, 2 and 4 as literals, so a change to these
// limits has to be made there as well.
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMinBareNameBytes = 3;
constexpr std::size_t kMinEdgeLabelBytes = 2;
constexpr std::size_t kMaxLabels = 4;
// At 0.8 one edit is tolerated in five characters (1 - 1/5 = 0.8), but two in nine are not (1 -
// 2/9 = 0.78).
constexpr double kBrandSimilarity = 0.8;

constexpr std::array<std::string_view, 14> kReservedTLDs = {
    "localhost", "local",   "localdomain", "lan",  "home",    "corp",    "internal",
    "intranet",  "private", "onion",       "test", "example", "invalid", "alt",
};

// Matched against the label as typed, not its folded form: folding drops hyphens, so
// "guardia-civil" could no longer be found.
constexpr std::array<std::string_view, 24> kReservedLabels = {
    "www",          "admin",     "root",          "seed",      "semilla",          "relay",
    "rele",         "bootstrap", "korvel",        "fundacion", "soporte",          "login",
    "banco",        "policia",   "guardia-civil", "hacienda",  "seguridad-social", "dgt",
    "ayuntamiento", "gobierno",  "portal",        "localhost", "pasarela",         "gateway",
};

// In this order: when several brands match, the first one is named.
constexpr std::array<std::string_view, 20> kProtectedBrands = {
    "google",    "facebook", "whatsapp",          "paypal",    "amazon",   "microsoft", "apple",  "santander", "bbva",
    "caixabank", "movistar", "agenciatributaria", "instagram", "telegram", "netflix",   "openai", "correos",   "renfe",
    "iberdrola", "endesa",
};

constexpr char32_t kReplacementChar = 0xFFFD;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool isLabel(std::string_view s) {
  // The empty test must come first, because front() and back() are undefined on an empty view.
  if (s.empty() || s.size() > kMaxLabelBytes) return false;
  if (!isLowerAlnum(s.front()) || !isLowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Yields at least one element and keeps empty ones, so "a..b" gives "a", "" and "b" and isLabel
// can reject the gap. The views point into the caller's text, which must outlive them and stay
// unchanged.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t pos = s.find('.');
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

std::string trimLower(std::string_view text) { return util::ToLowerASCII(util::TrimSpace(text)); }

// Digits and hyphens that read as letters, so "g00gle" and "pay-pal" compare
// as the brands they imitate.
std::string foldLookAlikes(std::string_view s) {
  // Brand entries need to be free of hyphens and of the digits replaced here, since the folded
  // text they are searched in no longer contains any.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '0':
        out += 'o';
        break;
      case '1':
        out += 'l';
        break;
      case '3':
        out += 'e';
        break;
      case '4':
        out += 'a';
        break;
      case '5':
        out += 's';
        break;
      case '7':
        out += 't';
        break;
      case '-':
        break;
      default:
        out += c;
    }
  }
  return out;
}

// UTF-8 decoding where every invalid byte reads as one U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<unsigned char>(s[i]);
    // Length 0 marks bytes that cannot start a character: continuation bytes, and 0xC0 and 0xC1,
    // which could only begin overlong forms.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    bool valid = len != 0 && lead <= 0xF4 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. A smaller value is an
    // overlong encoding and is refused, as are surrogates and values above 0x10FFFF. E2 82 AC
    // decodes to 0x20AC, which is at least 0x800 and so passes.
    constexpr std::array<char32_t, 5> kMinForLength = {0, 0, 0x80, 0x800, 0x10000};
    if (valid) valid = cp >= kMinForLength[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    out.push_back(valid ? cp : kReplacementChar);
    // After an invalid sequence only one byte is skipped, so a truncated E2 82 at the end of the
    // text yields two replacement characters.
    i += valid ? len : 1;
  }
  return out;
}

bool isIPAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not guarantee. The 16-byte buffer fits
  // the larger IPv6 result.
  std::string s(text);
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

std::string invalidNameMessage(std::string_view s) {
  return fmt::format("nombre inválido {}: usa etiquetas a-z, 0-9 y guiones (p. ej. casa.korvel o midominio.quintra)",
                     util::Quote(s));
}

std::string nonMeshTLDMessage(std::string_view first, std::string_view last) {
  std::string_view what = IsOfficialTLD(last) ? "una extensión oficial de Internet (lista IANA)"
                                              : "una extensión reservada para redes locales/pruebas";
  return fmt::format(
      "«.{}» es {}: un dominio Korvel con esa extensión nunca se abriría por la malla. Usa una extensión propia que "
      "no exista en Internet (p. ej. {}.miweb o {}.quintra) o {}.korvel · «.{}» is an official/reserved TLD; pick a "
      "custom one",
      last, what, first, first, first, last);
}

// Adds the first protected brand that `folded` resembles and that was not
// reported yet.
void checkBrands(std::string_view folded, std::set<std::string>& reported, std::vector<std::string>& problems) {
  for (std::string_view brand : kProtectedBrands) {
    // A brand already reported does not end the search. For "google-paypal" the label reports
    // google; the later whole-name pass finds google again, moves on and reports paypal.
    if (!brandHit(folded, brand)) continue;
    std::string problem = fmt::format("demasiado parecido a la marca protegida «{}»", brand);
    if (reported.insert(problem).second) {
      problems.push_back(std::move(problem));
      return;
    }
  }
}

}  // namespace

Result<std::string> NormalizeName(std::string_view input) {
  std::string s = trimLower(input);
  if (s.ends_with('.')) s.pop_back();
  if (s.empty()) return Fail(invalidNameMessage(s));

  constexpr std::string_view kMeshSuffix = ".korvel";
  // Only a single label before the suffix is shortened: "casa.korvel" becomes "casa", while
  // "tienda.casa.korvel" stays whole. Both spellings of a short name thus share one canonical
  // form. "ab.korvel" becomes "ab" and then fails the three-byte minimum.
  if (s.ends_with(kMeshSuffix)) {
    std::string_view head = std::string_view(s).substr(0, s.size() - kMeshSuffix.size());
    if (!head.empty() && head.find('.') == std::string_view::npos) s = std::string(head);
  }
  if (s.size() > kMaxNameBytes) return Fail(fmt::format("nombre demasiado largo (máx. {})", kMaxNameBytes));

  // These views point into s, so s must not be modified from here on.
  std::vector<std::string_view> labels = splitDots(s);
  if (labels.size() == 1) {
    if (s.size() >= kMinBareNameBytes && isLabel(s)) return s;
    return Fail(fmt::format(
        "nombre inválido {}: usa 3-63 caracteres a-z, 0-9 y guiones internos (o un FQDN como midominio.quintra)",
        util::Quote(s)));
  }
  if (labels.size() > kMaxLabels) return Fail(fmt::format("demasiadas etiquetas en {} (máx. 4)", util::Quote(s)));

  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    if (!isLabel(label)) return Fail(fmt::format("etiqueta inválida {} en {}", util::Quote(label), util::Quote(s)));
    // Only the first and last labels need two bytes; "ab.c.quintra" is accepted.
    bool edge = i == 0 || i == labels.size() - 1;
    if (edge && label.size() < kMinEdgeLabelBytes)
      return Fail(fmt::format("la etiqueta {} es demasiado corta (mín. 2)", util::Quote(label)));
  }
  if (NonMeshTLD(labels.back())) return Fail(nonMeshTLDMessage(labels.front(), labels.back()));
  return s;
}

std::string DisplayFQDN(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return fmt::format("{}.{}", name, kMeshTLD);
}

// Expects a normalised name; "casa" gives "casa" and "korvel". The labels are copied because fqdn
// ends with this function.
std::vector<std::string> Labels(std::string_view name) {
  std::string fqdn = DisplayFQDN(name);
  std::vector<std::string> out;
  for (std::string_view label : splitDots(fqdn)) out.emplace_back(label);
  return out;
}

std::string_view primaryLabel(std::string_view name) {
  // A name that starts with a dot is returned whole rather than as an empty label.
  std::size_t pos = name.find('.');
  if (pos == std::string_view::npos || pos == 0) return name;
  return name.substr(0, pos);
}

bool IsOfficialTLD(std::string_view text) {
  std::string tld = trimLower(text);
  // Entries are looked up with their delimiters, so "co" cannot match inside "|com|". Refusing "|"
  // in the input keeps text spanning two neighbouring entries from matching.
  if (tld.empty() || tld.find_first_of("|.") != std::string::npos) return false;
  return detail::kTLDTable.find(fmt::format("|{}|", tld)) != std::string_view::npos;
}

std::vector<std::string> IANATLDs() {
  std::vector<std::string> out;
  out.reserve(detail::kTLDCount);
  std::string_view rest = detail::kTLDTable;
  while (!rest.empty()) {
    std::size_t pos = rest.find('|');
    if (pos != 0) out.emplace_back(rest.substr(0, pos));
    // Must stop before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return out;
}

std::string_view IANAVersion() { return detail::kTLDVersion; }

bool IsReservedTLD(std::string_view text) { return contains(kReservedTLDs, trimLower(text)); }

std::vector<std::string> ReservedTLDs() { return std::vector<std::string>(kReservedTLDs.begin(), kReservedTLDs.end()); }

bool NonMeshTLD(std::string_view label) {
  // The network's own TLD is exempted before either table is consulted.
  if (label == kMeshTLD) return false;
  return IsOfficialTLD(label) || IsReservedTLD(label);
}

bool IsCustomMeshName(std::string_view text) {
  // Addresses are tested before and after normalising, because a trailing dot hides them from the
  // first test: "10.0.0.10." only parses as an address once NormalizeName has dropped the dot.
  if (isIPAddress(util::TrimSpace(text))) return false;
  auto name = NormalizeName(text);
  // The normalised form is checked too: "10.0.0.1." passes the name rules.
  if (!name || isIPAddress(*name)) return false;
  std::size_t dot = name->rfind('.');
  // No dot means a short name under the mesh TLD, which includes "casa.korvel" after normalising.
  if (dot == std::string::npos) return false;
  std::string_view last = std::string_view(*name).substr(dot + 1);
  return last != kMeshTLD && !NonMeshTLD(last);
}

// An empty result means no objection. A name that fails normalisation returns just that error, and
// no further checks run.
std::vector<std::string> PolicyCheck(std::string_view input) {
  auto name = NormalizeName(input);
  if (!name) return {name.error().message};

  std::vector<std::string> problems;
  std::set<std::string> reported;
  std::vector<std::string> labels = Labels(*name);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    // A short name's implied ".korvel" is the network's own TLD, not a claim on the word.
    bool impliedTLD = label == kMeshTLD && i == labels.size() - 1;
    // The exemption covers only the last position: "casa" passes, but "korvel.quintra" is reported
    // for its first label.
    if (contains(kReservedLabels, label) && !impliedTLD) {
      std::string problem = fmt::format("nombre reservado por la red («{}»)", label);
      if (reported.insert(problem).second) problems.push_back(std::move(problem));
    }
    checkBrands(foldLookAlikes(label), reported, problems);
  }

  // A brand split across labels ("pay.pal") only shows in the whole name.
  std::string whole = DisplayFQDN(*name);
  std::erase(whole, '.');
  checkBrands(foldLookAlikes(whole), reported, problems);
  return problems;
}

// Three tests, from broad to narrow. Containment also catches longer words, so "pineapple" hits
// apple. Similarity divides edits by the longer length. The equal-length test serves brands under
// five letters: "bbba" against bbva scores only 0.75, yet is one edit away. Sizes are in bytes and
// the distance in code points, which agree for the ASCII labels PolicyCheck passes.
bool brandHit(std::string_view s, std::string_view brand) {
  if (s.find(brand) != std::string_view::npos) return true;
  std::size_t d = levenshtein(s, brand);
  std::size_t m = std::max(s.size(), brand.size());
  if (m > 0 && 1.0 - static_cast<double>(d) / static_cast<double>(m) >= kBrandSimilarity) return true;
  return s.size() == brand.size() && d <= 1;
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<char32_t> x = codePoints(a);
  std::vector<char32_t> y = codePoints(b);
  // Two rows replace the full matrix: prev[j] is the cost of turning the first i - 1 characters of
  // x into the first j of y. Swapped letters count as two edits.
  std::vector<std::size_t> prev(y.size() + 1);
  std::vector<std::size_t> cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t substitution = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  // The final swap left the last finished row in prev. With an empty a the loop never runs and
  // this is the length of b.
  return prev[y.size()];
}

}  // namespace korvel::names
