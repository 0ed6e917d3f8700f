#pragma once
// Names as the mesh knows them: one canonical spelling for every name that is
// signed, stored, looked up or compared, and the softer rules that keep a
// well-formed name from being registered (reserved words, protected brands).
// Pure functions over constant tables.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace korvel::names {

// The network's own top-level domain; names under it are kept as a bare label.
inline constexpr std::string_view kMeshTLD = "korvel";
inline constexpr std::size_t kMaxNameBytes = 253;

// The canonical form: a bare label for names under "korvel", else the dotted
// name of 2 to 4 labels whose last label is not an official or reserved TLD.
Result<std::string> NormalizeName(std::string_view input);

// "casa" -> "casa.korvel"; dotted names unchanged.
std::string DisplayFQDN(std::string_view name);
// DisplayFQDN(name) split at every ".".
std::vector<std::string> Labels(std::string_view name);
// The part before the first "." (the whole text when there is none, or when
// the text starts with ".").
std::string_view primaryLabel(std::string_view name);

// Trimmed and lower-cased, in the official IANA list.
bool IsOfficialTLD(std::string_view text);
// The official list, one entry each, in stored (sorted) order.
std::vector<std::string> IANATLDs();
// The list's header line, "Version 2026100600, Last Updated ...".
std::string_view IANAVersion();
// Trimmed and lower-cased, one of the TLDs kept for local networks and tests.
bool IsReservedTLD(std::string_view text);
// Those TLDs, in their fixed order.
std::vector<std::string> ReservedTLDs();
// A name ending in this label could never be opened through the mesh.
bool NonMeshTLD(std::string_view label);
// A name under a made-up TLD ("midominio.quintra"); false for IP addresses.
bool IsCustomMeshName(std::string_view text);

// Why a name should not be registered; empty when it may be.
std::vector<std::string> PolicyCheck(std::string_view input);

// The similarity test against a protected brand.
bool brandHit(std::string_view s, std::string_view brand);
// Edit distance over Unicode code points.
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace korvel::names
