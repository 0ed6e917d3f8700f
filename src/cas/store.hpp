#pragma once
// The content-addressed store: every blob the node keeps lives once under
// the lower-case hex SHA-256 of its bytes, in "bloques/<2 hex>/<hash>".
// Writing always goes through a temporary file that is renamed into place
// only after the hash is known and checked, so a blob that exists is whole
// and correct, whatever crashes or reads meanwhile.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "p2p/multiformats/cid.hpp"
#include "util/error.hpp"

namespace korvel::cas {

inline constexpr const char* kStoreDir = "bloques";
inline constexpr const char* kInvalidHash = "hash inválido";

// Exactly 64 characters of 0-9 and a-f.
bool IsHash(std::string_view text);
// CID version 1, raw codec, sha2-256 multihash of the digest.
Result<p2p::multiformats::Cid> CID(std::string_view hash);

struct PutResult {
  std::string hash;
  std::uint64_t bytes = 0;
};

class Store;

// One blob being written. Bytes go to a temporary file and into the hash in
// the same pass; Commit checks and renames it into place. A writer dropped
// without Commit (or whose Commit failed) leaves nothing behind.
class Writer {
 public:
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) = delete;
  ~Writer();

  Result<void> Write(std::span<const std::uint8_t> bytes);
  Result<void> Write(std::string_view bytes);
  std::uint64_t Written() const { return written_; }
  // Flushes the file to disk, checks the expected hash when one is given
  // ("contenido corrupto: esperaba %s y llegó %s" otherwise) and renames the
  // file onto the blob path. Blocking: on the I/O threads only for small
  // blobs.
  Result<PutResult> Commit(std::string_view expected = {});

 private:
  friend class Store;
  struct Hasher;
  Writer(const Store& store, std::filesystem::path tmp, int fd);
  void discard();

  const Store* store_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  std::unique_ptr<Hasher> hasher_;
  std::uint64_t written_ = 0;
};

// A blob opened for reading; closes on destruction.
class BlobFile {
 public:
  BlobFile(BlobFile&&) noexcept;
  BlobFile& operator=(BlobFile&&) noexcept;
  ~BlobFile();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Up to into.size() bytes at offset; 0 at the end.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) const;
  // Every byte up to the end of the file (at most size()); for small blobs.
  Result<std::string> ReadAll() const;

 private:
  friend class Store;
  BlobFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Holds no lock: blobs never change once in place, and temporary names are
// unique, so any number of readers and writers may work at once.
class Store {
 public:
  // Creates the root and "tmp/" in it (0700), and removes temporary files a
  // crash left behind.
  static Result<std::unique_ptr<Store>> Open(std::filesystem::path root);

  bool Has(std::string_view hash) const;
  Result<std::uint64_t> Size(std::string_view hash) const;
  Result<BlobFile> OpenBlob(std::string_view hash) const;
  Result<std::string> ReadAll(std::string_view hash) const;

  // A new blob, written piece by piece.
  Result<Writer> Begin() const;
  // A whole reader: read(into) gives the bytes put in `into`, 0 at the end.
  Result<PutResult> Put(const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read,
                        std::string_view expected = {}) const;
  // An in-memory blob; nothing is written when it is already there.
  Result<std::string> PutBytes(std::string_view bytes) const;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path PathOf(std::string_view hash) const;

 private:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path root_;
};

}  // namespace korvel::cas
