#pragma once
// Received mail is shown as HTML in the panel. Before that it is parsed as a
// whole document, stripped of everything that can run code, load active
// content or send a form, and written back as HTML.
#include <string>
#include <string_view>

#include "util/escape.hpp"

namespace korvel::mail {

// The HTML of a received message made safe to show: the contents of its
// body. Blank text gives "". Text that cannot be parsed within our limits
// (nesting, memory, time), or that the parser fails on, comes back escaped,
// to be shown as it is. The parser runs in a child process.
std::string SanitizeMailHTML(std::string_view html);

// Text with & < > " ' escaped as &amp; &lt; &gt; &#34; &#39;
using util::EscapeHTML;

}  // namespace korvel::mail
