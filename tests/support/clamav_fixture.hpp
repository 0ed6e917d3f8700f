#pragma once
// The real ClamAV with nothing of the machine's own: a tiny signature
// database written by the test, folders holding links to just the programs a
// case wants, and a clamd of our own on a socket in the test folder.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace korvel::testing {

// The test file is kept reversed so that no scanner on the developer's
// machine flags this source or the test binaries.
inline std::string EicarText() {
  std::string s = R"(*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$}7)CC7)^P(45XZP\4[PA@%P!O5X)";
  std::reverse(s.begin(), s.end());
  return s;
}

// The name our database gives the test file.
inline constexpr const char* kEicarSignature = "Eicar-Test-Signature";

// Full path of an executable on $PATH ("" when there is none); clamd also
// where Debian puts it, outside an ordinary user's PATH.
inline std::string FindProgram(const std::string& program) {
  const char* env = std::getenv("PATH");
  std::stringstream dirs(env ? env : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0)
      return std::filesystem::path(dir) / program;
  }
  const std::string sbin = "/usr/sbin/" + program;
  if (program == "clamd" && ::access(sbin.c_str(), X_OK) == 0) return sbin;
  return "";
}

inline std::string Sha256Bytes(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

inline std::string HexLower(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// A database folder that knows the EICAR file by its bytes and, when given,
// one more file by its hash ("Korvel-Hash-Test").
inline void WriteClamDatabase(const std::filesystem::path& db, const std::string& hashedContent = "") {
  std::filesystem::create_directories(db);
  std::ofstream(db / "korvel.ndb", std::ios::binary)
      << std::string(kEicarSignature) + ":0:*:" + HexLower(EicarText()) + "\n";
  // sha256 of the file, its size, the signature name.
  if (!hashedContent.empty())
    std::ofstream(db / "korvel.hsb", std::ios::binary)
        << HexLower(Sha256Bytes(hashedContent)) + ":" + std::to_string(hashedContent.size()) + ":Korvel-Hash-Test\n";
}

// A folder holding links to just these programs.
inline std::filesystem::path LinkPrograms(const std::filesystem::path& bin, const std::vector<std::string>& programs) {
  std::filesystem::create_directories(bin);
  for (const auto& p : programs) std::filesystem::create_symlink(p, bin / std::filesystem::path(p).filename());
  return bin;
}

// A clamd of our own: its configuration in dir, listening on dir/clamd.sock,
// reading db. Killed with the object unless stopped before.
class PrivateClamd {
 public:
  PrivateClamd(const std::filesystem::path& dir, const std::filesystem::path& db)
      : conf_(dir / "clamd.conf"), socket_(dir / "clamd.sock"), log_(dir / "clamd.log") {
    std::ofstream(conf_) << "LocalSocket " + socket_.string() + "\nDatabaseDirectory " + db.string() +
                                "\nForeground yes\nLogSyslog no\nLogFile " + log_.string() + "\nPidFile " +
                                (dir / "clamd.pid").string() + "\n";
  }

  // A socket path longer than this does not fit in sockaddr_un.
  bool SocketFits() const { return socket_.string().size() < 100; }
  const std::filesystem::path& Config() const { return conf_; }

  // Starts the daemon and waits for its socket; false when it does not appear
  // within limit.
  bool Start(const std::string& clamd, std::chrono::seconds limit = std::chrono::seconds(30)) {
    proc_ = std::make_unique<Process>(clamd, std::vector<std::string>{"--config-file=" + conf_.string()});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return proc_->pid() > 0 && std::filesystem::exists(socket_);
  }
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    proc_->Wait(std::chrono::seconds(20));
    proc_.reset();
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path conf_, socket_, log_;
  std::unique_ptr<Process> proc_;
};

}  // namespace korvel::testing
