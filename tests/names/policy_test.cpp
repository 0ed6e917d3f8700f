/*
 * Checks the rules for mesh names: how typed text is normalised or refused, which extensions
 * belong to the Internet or to local networks, and which names are reserved or too close to a
 * brand. Most tests run tables of inputs against exact results, and error messages are compared
 * whole, so a change of wording or in the order of the checks shows up here. The last test ties
 * the compiled list of extensions to its data file and pins its version and counts, so updating
 * the list means updating those values too.
 */
#include "names/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "util/strings.hpp"

namespace korvel::names {
namespace {

// Builds the whole refusal, whose suggestions reuse the first label: for "ejemplo.com" they are
// "ejemplo.miweb", "ejemplo.quintra" and "ejemplo.korvel".
std::string officialMessage(const std::string& first, const std::string& last, const std::string& what) {
  return "«." + last + "» es " + what +
         ": un dominio Korvel con esa extensión nunca se abriría por la malla. Usa una extensión propia que no exista "
         "en Internet (p. ej. " +
         first + ".miweb o " + first + ".quintra) o " + first + ".korvel · «." + last +
         "» is an official/reserved TLD; pick a custom one";
}

std::string shortLabel(const std::string& label) {
  return "nombre inválido \"" + label +
         "\": usa 3-63 caracteres a-z, 0-9 y guiones internos (o un FQDN como midominio.quintra)";
}

TEST(PolicyTest, NormalizeName) {
  // Three labels of 63, three dots and a last label of 61 make 253, the longest name allowed. With
  // 62 the total is 254 while every label is still valid, so only the length rule can refuse it.
  const std::string l63(63, 'a');
  const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  const std::string name254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
  const std::string empty =
      "nombre inválido \"\": usa etiquetas a-z, 0-9 y guiones (p. ej. casa.korvel o midominio.quintra)";
  struct Case {
    std::string in;
    std::string name;  // expected result, or empty when an error is expected
    std::string error;
  };
  // A single label needs three characters, but in a longer name two are enough at the edges and
  // one in the middle. The first failing check decides the message: "a.b_c.quintra" reports the
  // short "a" and not the underscore, and 254 letters report the total length, while 64 report the
  // label.
  const std::vector<Case> cases = {
      {"  Casa.KORVEL.  ", "casa", ""},
      {"casa", "casa", ""},
      {"abc", "abc", ""},
      {"ab", "", shortLabel("ab")},
      {"ab.korvel", "", shortLabel("ab")},
      {"-casa", "", shortLabel("-casa")},
      {"casa-", "", shortLabel("casa-")},
      {"c\x01sa", "",
       "nombre inválido \"c\\x01sa\": usa 3-63 caracteres a-z, 0-9 y guiones internos (o un FQDN como "
       "midominio.quintra)"},
      {"ñandu", "", shortLabel("ñandu")},
      {std::string(64, 'a'), "", shortLabel(std::string(64, 'a'))},
      {"", "", empty},
      {" \t ", "", empty},
      {".", "", empty},
      // Three labels under the mesh TLD stay whole; only the edges need two bytes.
      {"mi.x.korvel", "mi.x.korvel", ""},
      {"m.x.korvel", "", "la etiqueta \"m\" es demasiado corta (mín. 2)"},
      {".korvel", "", "etiqueta inválida \"\" en \".korvel\""},
      {"Mi.X.Quintra", "mi.x.quintra", ""},
      {"midominio.quintra", "midominio.quintra", ""},
      {"a.quintra", "", "la etiqueta \"a\" es demasiado corta (mín. 2)"},
      {"casa.q", "", "la etiqueta \"q\" es demasiado corta (mín. 2)"},
      {"a.b_c.quintra", "", "la etiqueta \"a\" es demasiado corta (mín. 2)"},
      {"casa..quintra", "", "etiqueta inválida \"\" en \"casa..quintra\""},
      {"mi_casa.quintra", "", "etiqueta inválida \"mi_casa\" en \"mi_casa.quintra\""},
      {"ab.b.c.d.quintra", "", "demasiadas etiquetas en \"ab.b.c.d.quintra\" (máx. 4)"},
      {name253, name253, ""},
      {name254, "", "nombre demasiado largo (máx. 253)"},
      {std::string(254, 'a'), "", "nombre demasiado largo (máx. 253)"},
      {"ejemplo.com", "", officialMessage("ejemplo", "com", "una extensión oficial de Internet (lista IANA)")},
      {"Tienda.XN--P1AI", "", officialMessage("tienda", "xn--p1ai", "una extensión oficial de Internet (lista IANA)")},
      {"mi.casa.lan", "", officialMessage("mi", "lan", "una extensión reservada para redes locales/pruebas")},
  };
  for (const auto& c : cases) {
    auto got = NormalizeName(c.in);
    // An empty error marks a row that must succeed, so a row that expects a failure has to carry
    // its message.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << util::Quote(c.in) << ": " << got.error().message;
      EXPECT_EQ(*got, c.name) << util::Quote(c.in);
    } else {
      ASSERT_FALSE(got.has_value()) << util::Quote(c.in) << " -> " << *got;
      EXPECT_EQ(got.error().message, c.error) << util::Quote(c.in);
    }
  }
}

TEST(PolicyTest, DisplayAndLabels) {
  EXPECT_EQ(DisplayFQDN("casa"), "casa.korvel");
  EXPECT_EQ(DisplayFQDN("midominio.quintra"), "midominio.quintra");
  EXPECT_EQ(Labels("casa"), (std::vector<std::string>{"casa", "korvel"}));
  EXPECT_EQ(Labels("mi.x.quintra"), (std::vector<std::string>{"mi", "x", "quintra"}));
  EXPECT_EQ(primaryLabel("mi.x.quintra"), "mi");
  EXPECT_EQ(primaryLabel("casa"), "casa");
  // Nothing stands before the dot, so the whole text comes back instead of an empty label.
  EXPECT_EQ(primaryLabel(".korvel"), ".korvel");
}

TEST(PolicyTest, TLDClasses) {
  EXPECT_TRUE(IsOfficialTLD(" COM "));
  EXPECT_TRUE(IsOfficialTLD("xn--p1ai"));
  EXPECT_FALSE(IsOfficialTLD("quintra"));
  EXPECT_FALSE(IsOfficialTLD(""));
  EXPECT_FALSE(IsOfficialTLD("com|net"));  // must not match across the separators
  EXPECT_FALSE(IsOfficialTLD("co.uk"));
  EXPECT_FALSE(IsOfficialTLD("abbo"));  // a part of "abbott" is not an entry
  EXPECT_TRUE(IsReservedTLD(" LAN\n"));
  EXPECT_FALSE(IsReservedTLD("korvel"));
  // The mesh's own extension and custom ones are not in this class; official and reserved ones
  // are.
  EXPECT_FALSE(NonMeshTLD("korvel"));
  EXPECT_TRUE(NonMeshTLD("com"));
  EXPECT_TRUE(NonMeshTLD("onion"));
  EXPECT_FALSE(NonMeshTLD("quintra"));
}

TEST(PolicyTest, IsCustomMeshName) {
  for (const char* yes : {"midominio.quintra", " MiDominio.Quintra. ", "mi.x.quintra"})
    EXPECT_TRUE(IsCustomMeshName(yes)) << yes;
  // Numeric addresses are dotted like names and need refusing, even with a final dot. Names under
  // korvel belong to the mesh but are not custom, and "a.quintra" fails because its first label is
  // too short.
  for (const char* no : {"192.168.1.10", "10.20.30.40", "10.20.30.40.", "::1", "[::1]", "fe80::1", "casa",
                         "casa.korvel", "mi.x.korvel", "ejemplo.com", "casa.lan", "a.quintra", ""})
    EXPECT_FALSE(IsCustomMeshName(no)) << no;
}

TEST(PolicyTest, PolicyCheck) {
  const std::string reserved = "nombre reservado por la red («";
  const std::string brand = "demasiado parecido a la marca protegida «";
  struct Case {
    std::string in;
    std::vector<std::string> problems;
  };
  // Problems are compared as a list, so their order counts. In "amazn" one edit over six letters
  // gives 1 - 1/6 = 5/6; in "bbvb" one over four gives 0.75, accepted only under the extra
  // condition noted there.
  const std::vector<Case> cases = {
      {"casa", {}},
      {"midominio.quintra", {}},
      // The implied ".korvel" is exempt; the word itself is reported once.
      {"korvel", {reserved + "korvel»)"}},
      {"admin.admin.quintra", {reserved + "admin»)"}},
      {"www.soporte.quintra", {reserved + "www»)", reserved + "soporte»)"}},
      {"g00gle", {brand + "google»"}},
      {"pay-pal", {brand + "paypal»"}},
      {"pay.pal", {brand + "paypal»"}},  // only the whole name shows it
      {"pineapple", {brand + "apple»"}},
      {"amazn.quintra", {brand + "amazon»"}},  // ratio 5/6
      {"bbvb", {brand + "bbva»"}},             // ratio 0.75, equal length and distance 1
      // One brand per label, the first in order; the whole name adds the other.
      {"applegoogle", {brand + "google»", brand + "apple»"}},
      {"ab", {shortLabel("ab")}},
  };
  for (const auto& c : cases) EXPECT_EQ(PolicyCheck(c.in), c.problems) << c.in;
}

TEST(PolicyTest, BrandHitAndLevenshtein) {
  EXPECT_TRUE(brandHit("bbvb", "bbva"));
  EXPECT_FALSE(brandHit("bbv", "bbva"));  // 0.75 and lengths differ
  // A brand contained in a longer label counts, however much surrounds it.
  EXPECT_TRUE(brandHit("xxrenfexx", "renfe"));
  EXPECT_FALSE(brandHit("casa", "correos"));

  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(levenshtein("abc", ""), 3u);
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  // Two letters change, so the distance is 2. Counted in UTF-8 bytes it would be 4, since each
  // accented letter takes two.
  EXPECT_EQ(levenshtein("ñandú", "nandu"), 2u);  // code points, not bytes
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(levenshtein("a\xff"
                        "b",
                        "ab"),
            1u);  // an invalid byte is one unit
}

TEST(PolicyTest, CompiledTLDTableMatchesTheDataFile) {
  std::ifstream in(KORVEL_SOURCE_DIR "/src/names/data/tlds-alpha-by-domain.txt");
  ASSERT_TRUE(in) << "data file missing";
  std::string header;
  std::getline(in, header);
  // The first line of the data file is the version behind a "# ", and it has to be read before the
  // loop that collects the entries.
  EXPECT_EQ(header, "# " + std::string(IANAVersion()));
  EXPECT_EQ(IANAVersion(), "Version 2026100600, Last Updated Tue Oct  6 07:07:01 2026 UTC");
  std::vector<std::string> fromFile;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) fromFile.push_back(util::ToLowerASCII(line));

  std::vector<std::string> tlds = IANATLDs();
  // Compares contents and order, with the file's lines lowered because the compiled table is in
  // lower case.
  EXPECT_EQ(tlds, fromFile);
  EXPECT_EQ(tlds.size(), 1437u);
  EXPECT_EQ(std::count_if(tlds.begin(), tlds.end(), [](const std::string& t) { return t.starts_with("xn--"); }), 151);
  EXPECT_TRUE(std::is_sorted(tlds.begin(), tlds.end()));
  // Passes each entry through the lookup itself, so an entry that is in the table but cannot be
  // found would fail here.
  EXPECT_TRUE(std::all_of(tlds.begin(), tlds.end(), [](const std::string& t) { return IsOfficialTLD(t); }));
}

}  // namespace
}  // namespace korvel::names
