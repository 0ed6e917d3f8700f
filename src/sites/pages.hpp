#pragma once
// What the gateway writes itself rather than a site: the small information
// page, the bilingual "machine not connected" page, the demonstration page of
// a new web domain, and the mapping from a Host header to a site name.
#include <optional>
#include <string>
#include <string_view>

#include "portal/request.hpp"
#include "util/error.hpp"
#include "util/escape.hpp"

namespace korvel::sites {

// Ampersand, apostrophe, less-than, greater-than and double quote as
// character references.
using util::EscapeHTML;

// The normalised site name a Host header names (NAME.localhost, NAME.korvel,
// a custom mesh name, each optionally with "www." and a port); nothing when
// the host is not a site.
std::optional<std::string> SiteFromHost(std::string_view host);

// A minimal dark page in Spanish with title, text and a link to the portal.
portal::Response errorPage(unsigned status, std::string_view title, std::string_view text);

// 504 for an error that is a time limit (ErrorKind::Timeout, or a text with
// "timeout" or "deadline" in any case), else 502; 502 without an error.
unsigned offlineCode(const Error* err);

// The bilingual offline page, in Spanish or English after the request's
// Accept-Language, with its status, Retry-After and X-Korvel-Error headers.
// displayName may be empty; err may be null.
portal::Response offlinePage(const portal::Request& req, std::string_view displayName, const Error* err);

// The demonstration page of a new web domain, naming displayName.
std::string demoIndexHTML(std::string_view displayName);

}  // namespace korvel::sites
