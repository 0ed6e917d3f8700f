#pragma once
// Start-up options of a node, filled by the command line; read-only after New.
#include <string>
#include <vector>

namespace korvel::node {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDefaultHTTPAddr = "127.0.0.1:7777";

struct Config {
  std::string DataDir{};                 // empty: the default data directory
  int Port = 4001;                     // P2P port for TCP and UDP; 0 lets the system choose
  std::string HTTPAddr{};                // portal address; empty: kDefaultHTTPAddr
  std::vector<std::string> Bootstrap{};  // seed node multiaddrs
  bool Seed = false;                   // public relay and DHT server
  bool DHTClient = false;
  bool NoMDNS = false;
  std::string Alias{};  // used only when no alias is stored yet
  bool Mobile = false;
  std::string ListenIP{};     // empty: all interfaces
  bool ForceRelay = false;  // behind carrier-grade NAT
  bool PublicHTTP = false;  // the portal listens on a non-loopback address
};

// "linux/amd64": the operating system and processor this build runs on.
std::string BuildPlatform();

// $XDG_CONFIG_HOME/Korvel, else $HOME/.config/Korvel, else ".korvel".
std::string DefaultDataDir();

}  // namespace korvel::node
