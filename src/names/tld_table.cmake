# Compiles the official TLD list into the stored form the name rules search:
#   cmake -DIN=<tlds-alpha-by-domain.txt> -DOUT=<tld_table.cpp> -P tld_table.cmake
# The input is a "# Version ..." header line, then one upper-case TLD a line.
# Anything else fails the build rather than shipping a silently wrong list.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "tld_table.cmake: pass -DIN=<list> and -DOUT=<generated .cpp>")
endif()

file(READ "${IN}" content)
# List separators and brackets would change how CMake splits the lines below.
if(content MATCHES "[][;\\\\]")
  message(FATAL_ERROR "${IN}: unexpected ';', '[', ']' or '\\' in the TLD list")
endif()
string(REPLACE "\r" "" content "${content}")
string(REGEX REPLACE "\n+$" "" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

list(LENGTH lines lineCount)
if(lineCount EQUAL 0)
  message(FATAL_ERROR "${IN}: empty TLD list")
endif()
list(GET lines 0 header)
if(NOT header MATCHES "^# (Version [^\"]+)$")
  message(FATAL_ERROR "${IN}: the first line is not a \"# Version ...\" header: ${header}")
endif()
set(version "${CMAKE_MATCH_1}")
list(REMOVE_AT lines 0)

set(table "|")
set(body "")
set(row "")
set(perRow 0)
set(count 0)
foreach(entry IN LISTS lines)
  if(NOT entry MATCHES "^[A-Z0-9-]+$")
    math(EXPR lineNo "${count} + 2")
    message(FATAL_ERROR "${IN}:${lineNo}: not a TLD entry: '${entry}'")
  endif()
  string(TOLOWER "${entry}" tld)
  string(APPEND row "${tld}|")
  math(EXPR count "${count} + 1")
  math(EXPR perRow "${perRow} + 1")
  if(perRow EQUAL 12)
    string(APPEND body "    \"${row}\"\n")
    set(row "")
    set(perRow 0)
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${IN}: no TLD entries after the header")
endif()
if(NOT row STREQUAL "")
  string(APPEND body "    \"${row}\"\n")
endif()

file(WRITE "${OUT}" "// Generated from tlds-alpha-by-domain.txt by tld_table.cmake; do not edit.
#include \"names/tld_table.hpp\"

namespace korvel::names::detail {

const std::string_view kTLDVersion = \"${version}\";
const std::size_t kTLDCount = ${count};
const std::string_view kTLDTable =
    \"|\"
${body}    ;

}  // namespace korvel::names::detail
")
