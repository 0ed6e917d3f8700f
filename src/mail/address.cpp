/*
 * Parses addresses into a lower-case local part and a normalized domain, so that SameAddr can
 * compare two spellings field by field.
 */
#include "mail/address.hpp"

#include "names/policy.hpp"
#include "util/strings.hpp"

namespace korvel::mail {

namespace {

// Capitals are refused, so callers lower the text first. Punctuation may not stand at either end:
// "ana.lopez" passes, ".ana" and "ana-" do not.
bool localChar(char c, bool edge) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || (!edge && (c == '.' || c == '_' || c == '-'));
}

}  // namespace

Result<void> CheckLocalPart(std::string_view local) {
  bool ok = !local.empty() && local.size() <= 64;
  for (std::size_t i = 0; ok && i < local.size(); ++i) {
    ok = localChar(local[i], i == 0 || i + 1 == local.size());
  }
  if (!ok) return Fail("parte local inválida " + util::Quote(local));
  return {};
}

Result<Address> ParseMailAddr(std::string_view text) {
  std::string s = util::ToLowerASCII(util::TrimSpace(text));
  // Splits at the last "@": "a@b@casa" gives the local part "a@b", which CheckLocalPart then
  // refuses for its "@".
  auto at = s.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == s.size()) return Fail(kBadAddress);
  Address a;
  a.local = s.substr(0, at);
  if (auto ok = CheckLocalPart(a.local); !ok) return std::unexpected(ok.error());
  auto domain = names::NormalizeName(s.substr(at + 1));
  if (!domain) return std::unexpected(domain.error());
  a.domain = std::move(*domain);
  return a;
}

// An address that does not parse equals nothing, not even itself.
bool SameAddr(std::string_view a, std::string_view b) {
  auto x = ParseMailAddr(a);
  auto y = ParseMailAddr(b);
  return x && y && x->local == y->local && x->domain == y->domain;
}

std::string DisplayAddr(const Address& a) { return a.local + "@" + names::DisplayFQDN(a.domain); }

}  // namespace korvel::mail
