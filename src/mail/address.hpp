#pragma once
// Mail addresses: a local part, "@", and a mesh domain in its canonical
// form. Two spellings of one address (capitals, blanks, "casa" for
// "casa.korvel") are the same address.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace korvel::mail {

struct Address {
  std::string local;   // lower case
  std::string domain;  // canonical (NormalizeName)
};

inline constexpr const char* kBadAddress = "dirección de correo inválida (local@dominio)";

Result<Address> ParseMailAddr(std::string_view text);
// The local part alone, as ParseMailAddr checks it.
Result<void> CheckLocalPart(std::string_view local);
bool SameAddr(std::string_view a, std::string_view b);
// local@<display form of the domain>: the key of a mailbox.
std::string DisplayAddr(const Address& a);

}  // namespace korvel::mail
