#pragma once
// Text made safe for the place it goes: one component of a URL, or HTML.
#include <string>
#include <string_view>

namespace korvel::util {

// One URL path segment or query value: every byte outside A-Z a-z 0-9
// "-" "." "_" "~" (and those in keep) as "%" and two upper-case hex digits.
std::string EscapeURLComponent(std::string_view s, std::string_view keep = "");

// Text with & < > " ' escaped as &amp; &lt; &gt; &#34; &#39;.
std::string EscapeHTML(std::string_view text);

}  // namespace korvel::util
