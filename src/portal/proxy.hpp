#pragma once
// The portal as the browser's proxy for mesh names: the auto-config script
// that sends only mesh names here, and the rules for proxy-style requests
// (absolute URLs and CONNECT). This computer's browsing may pass through to
// the Internet; nobody else's does.
#include <string>
#include <string_view>
#include <vector>

#include "portal/request.hpp"

namespace korvel::portal {

inline constexpr std::string_view kMeshHTTPOnly = "Korvel sirve los dominios de la malla por http:// (no https)";
inline constexpr std::string_view kNotOpenProxy = "Korvel no es un proxy abierto: este destino no es de la malla";
inline constexpr std::string_view kDirectFailed = "Korvel (directo): ";
inline constexpr std::string_view kNoTunnel = "túnel no soportado";
// Known names put into the script at most.
inline constexpr std::size_t kMaxPACNames = 2000;

// The auto-config script: mesh names go to `proxy` ("127.0.0.1:7777"),
// everything else DIRECT. `known` are custom mesh names learned from the
// mesh; any that is not a plain lower-case dotted name is left out.
std::string PACScript(std::string_view proxy, const std::vector<std::string>& known);

// A name the mesh serves (through the gateway).
bool isMeshHost(std::string_view host);
// "localhost", a loopback address or the unspecified address, any port.
bool isSelfHost(std::string_view host);
// From a loopback address, and relayed by nothing that says so.
bool loopbackClient(const Request& req);

}  // namespace korvel::portal
