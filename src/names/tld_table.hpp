#pragma once
// The official TLD list compiled in at build time (tld_table.cmake writes the
// definitions). Private to the name rules.
#include <cstddef>
#include <string_view>

namespace korvel::names::detail {

// Every entry lower-cased, in file order, each enclosed in "|": "|aaa|aarp|...|".
extern const std::string_view kTLDTable;
// The list's header line without its "# ".
extern const std::string_view kTLDVersion;
extern const std::size_t kTLDCount;

}  // namespace korvel::names::detail
