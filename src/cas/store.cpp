/*
 * Keeps blobs as files named by the SHA-256 of their bytes, and lets new content become visible
 * only through a rename. Begin hands out a Writer; Write feeds the hash and the temporary file
 * together, and Commit syncs and closes the file, finishes the hash and renames the file to the
 * path that hash gives. Put and PutBytes drive this same sequence. Has, Size and OpenBlob test the
 * hash with IsHash first, because PathOf builds a path without checking. A Writer destroyed before
 * a successful Commit unlinks its file.
 */
#include "cas/store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "p2p/multiformats/multihash.hpp"
#include "util/encoding.hpp"
#include "util/state_file.hpp"

namespace korvel::cas {
namespace fs = std::filesystem;
namespace mf = p2p::multiformats;
namespace {

constexpr std::size_t kHashChars = 64;
constexpr std::size_t kShownHashChars = 12;
// Size of the single buffer Put reuses for its reads, 262144 bytes, so its memory use does not
// grow with the blob.
constexpr std::size_t kPutBufferBytes = 256 * 1024;
// ReadAll is for manifests, records and packages; anything bigger is streamed
// through OpenBlob, so a large blob is refused rather than loaded by accident.
constexpr std::uint64_t kMaxReadAllBytes = std::uint64_t{64} << 20;
constexpr const char* kTmpDir = "tmp";
// Begin names files with this prefix and removeLeftovers deletes by it, so changing it would
// strand files left under the old prefix.
constexpr const char* kTmpPrefix = "in-";
constexpr const char* kWriterClosed = "la escritura del bloque ya terminó o falló";

// The error number comes in as an argument because the formatting here could overwrite errno. Only
// the last path component enters the message, not the directory.
std::unexpected<Error> sysFail(std::string_view what, const fs::path& path, int err) {
  return Fail(fmt::format("no se pudo {} {}: {}", what, path.filename().string(), std::strerror(err)),
              ErrorKind::Internal);
}

std::unexpected<Error> invalidHash() { return Fail(kInvalidHash, ErrorKind::Invalid); }

std::unexpected<Error> missing(std::string_view hash) {
  return Fail(fmt::format("el bloque {} no está en este nodo", hash.substr(0, kShownHashChars)), ErrorKind::NotFound);
}

// Failing open or stat of a blob: a missing one is not an internal fault.
std::unexpected<Error> blobFail(std::string_view what, std::string_view hash, const fs::path& path, int err) {
  if (err == ENOENT) return missing(hash);
  return sysFail(what, path, err);
}

// Open runs this before the Store exists, so no Writer of that Store can own a file being removed.
// The error_code overloads keep it best effort: a failed listing ends the loop, and a failed
// removal just moves on to the next entry.
void removeLeftovers(const fs::path& tmp) {
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kTmpPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// Owns the OpenSSL digest context. A null ctx is how the constructor reports failure, and Begin
// tests for it before a Writer reaches a caller, so Update and HexDigest do not test again.
struct Writer::Hasher {
  Hasher() : ctx(EVP_MD_CTX_new()) {
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~Hasher() { EVP_MD_CTX_free(ctx); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  bool Update(std::span<const std::uint8_t> bytes) {
    // Empty input returns early, so a span with a null data pointer is not passed to OpenSSL.
    return bytes.empty() || EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1;
  }
  // Finalizing ends the digest: the context takes no further data afterwards. Commit calls this
  // once, after giving up the descriptor, which already makes later Writes fail. SHA-256 sets
  // length to 32, giving 64 hex digits.
  std::optional<std::string> HexDigest() {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return std::nullopt;
    return util::HexEncode(std::span<const std::uint8_t>(digest, length));
  }

  EVP_MD_CTX* ctx;
};

// Upper case is refused because the text becomes a file name, and one digest must map to one path.
// Allowing hex digits alone also keeps slashes and dots out of PathOf.
bool IsHash(std::string_view text) {
  if (text.size() != kHashChars) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The 64 digits decode to the 32 digest bytes that go into the multihash. The hash has been
// validated by the time the CID is built, so a failure there is reported as internal, not as bad
// input.
Result<mf::Cid> CID(std::string_view hash) {
  if (!IsHash(hash)) return invalidHash();
  auto digest = util::HexDecode(hash);
  if (!digest) return invalidHash();
  auto cid = mf::Cid::V1(mf::kCodecRaw, mf::EncodeMultihash(mf::kMultihashSha256, *digest));
  if (!cid) return Fail(cid.error().message, ErrorKind::Internal);
  return std::move(*cid);
}

// ---------------------------------------------------------------- Writer

Writer::Writer(const Store& store, fs::path tmp, int fd)
    : store_(&store), tmp_(std::move(tmp)), fd_(fd), hasher_(std::make_unique<Hasher>()) {}

// The source is left with fd_ at -1 and an empty tmp_, so its destructor neither closes the
// descriptor nor unlinks the file that now belongs to this Writer.
Writer::Writer(Writer&& other) noexcept
    : store_(other.store_),
      tmp_(std::exchange(other.tmp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      hasher_(std::move(other.hasher_)),
      written_(other.written_) {}

Writer::~Writer() { discard(); }

// The descriptor and the path are released independently, since Commit closes the file well before
// the rename. Calling this twice is harmless, and the -1 it leaves in fd_ is what makes later
// Write and Commit calls return kWriterClosed.
void Writer::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Result<void> Writer::Write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return Fail(kWriterClosed, ErrorKind::Internal);
  if (!hasher_->Update(bytes)) {
    discard();
    return Fail("no se pudo calcular el hash SHA-256", ErrorKind::Internal);
  }
  // From here on a failure leaves a file that does not match the hash: drop
  // it so that every later Write and Commit fails too.
  while (!bytes.empty()) {
    // write may accept fewer bytes than offered, so the loop goes on with the rest: if 100000 of
    // 262144 are taken, 162144 remain. EINTR means nothing was written, and the same span is tried
    // again.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // The message must be built before discard, which clears the tmp_ path that it names.
      auto failure = sysFail("escribir", tmp_, err);
      discard();
      return failure;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> Writer::Write(std::string_view bytes) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Works once: both success and failure leave the Writer closed. The expected hash is compared as
// text, so an upper-case spelling of the right digest is refused too; an empty one skips the
// comparison.
Result<PutResult> Writer::Commit(std::string_view expected) {
  if (fd_ < 0) return Fail(kWriterClosed, ErrorKind::Internal);
  auto fail = [this](std::unexpected<Error> failure) {
    discard();
    return failure;
  };
  // Durable before the rename, or a power cut could leave a torn blob under
  // a valid name.
  if (::fdatasync(fd_) != 0) return fail(sysFail("guardar", tmp_, errno));
  // fd_ becomes -1 before close reports its result, so the discard after a failure cannot close
  // the same descriptor number again.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(sysFail("cerrar", tmp_, errno));

  auto hash = hasher_->HexDigest();
  if (!hash) return fail(Fail("no se pudo calcular el hash SHA-256", ErrorKind::Internal));
  if (!expected.empty() && expected != *hash) {
    return fail(Fail(fmt::format("contenido corrupto: esperaba {} y llegó {}", expected.substr(0, kShownHashChars),
                                 std::string_view(*hash).substr(0, kShownHashChars)),
                     ErrorKind::Invalid));
  }

  const fs::path target = store_->PathOf(*hash);
  const fs::path folder = target.parent_path();
  // EEXIST is normal here: an earlier blob with the same first two digits, or a concurrent writer,
  // may have made the folder.
  if (::mkdir(folder.c_str(), util::kDirMode) != 0 && errno != EEXIST)
    return fail(sysFail("crear la carpeta", folder, errno));
  // Rename replaces an existing target in one step. That target carries the same hash, so storing
  // the same content twice ends with one file and readers see no gap.
  if (::rename(tmp_.c_str(), target.c_str()) != 0) return fail(sysFail("guardar", target, errno));
  // Forgetting the name stops the destructor from unlinking it; by then another writer could have
  // been given the same temporary name.
  tmp_.clear();
  return PutResult{std::move(*hash), written_};
}

// ---------------------------------------------------------------- BlobFile

BlobFile::BlobFile(BlobFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

// Closes the descriptor held so far before taking the other one. Without the self check,
// self-assignment would keep a number that had just been closed.
BlobFile& BlobFile::operator=(BlobFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

BlobFile::~BlobFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's file position alone, so calls on the same BlobFile do not disturb
// each other. The count may be smaller than the span, and callers needing more must loop as
// ReadAll does.
Result<std::size_t> BlobFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  while (true) {
    ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return Fail(fmt::format("no se pudo leer el bloque: {}", std::strerror(errno)), ErrorKind::Internal);
  }
}

Result<std::string> BlobFile::ReadAll() const {
  // The size taken at opening fixes the buffer. A zero read before it is full ends the loop, and
  // the final resize drops the unfilled NUL bytes.
  std::string out(size_, '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = ReadAt(filled, std::span(reinterpret_cast<std::uint8_t*>(out.data()) + filled, out.size() - filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return out;
}

// ---------------------------------------------------------------- Store

Result<std::unique_ptr<Store>> Store::Open(fs::path root) {
  if (auto r = util::MakeDirs(root / kTmpDir); !r) return std::unexpected(r.error());
  removeLeftovers(root / kTmpDir);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Store>(new Store(std::move(root)));
}

// A hash starting "ab12" maps to "ab/ab12..." under the root, which spreads blobs over at most 256
// folders. The caller must have validated the hash.
fs::path Store::PathOf(std::string_view hash) const {
  return root_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

// Every stat failure counts as absent, not just a missing file, and so does anything that is not a
// regular file.
bool Store::Has(std::string_view hash) const {
  if (!IsHash(hash)) return false;
  struct stat st {};
  return ::stat(PathOf(hash).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::uint64_t> Store::Size(std::string_view hash) const {
  if (!IsHash(hash)) return invalidHash();
  const fs::path path = PathOf(hash);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return blobFail("consultar", hash, path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<BlobFile> Store::OpenBlob(std::string_view hash) const {
  if (!IsHash(hash)) return invalidHash();
  const fs::path path = PathOf(hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return blobFail("abrir", hash, path, errno);
  // The BlobFile owns the descriptor from here, so a failing fstat still closes it. The zero size
  // is a placeholder until fstat answers for the very file that was opened.
  BlobFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysFail("consultar", path, errno);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Result<std::string> Store::ReadAll(std::string_view hash) const {
  auto file = OpenBlob(hash);
  if (!file) return std::unexpected(file.error());
  // Checked before ReadAll allocates its buffer. The limit is inclusive: 67108864 bytes are read,
  // 67108865 are refused.
  if (file->size() > kMaxReadAllBytes) {
    return Fail(fmt::format("el bloque {} ocupa {} bytes, demasiado para leerlo entero",
                            hash.substr(0, kShownHashChars), file->size()),
                ErrorKind::Invalid);
  }
  return file->ReadAll();
}

Result<Writer> Store::Begin() const {
  std::string pattern = (root_ / kTmpDir / fmt::format("{}XXXXXX", kTmpPrefix)).string();
  // mkostemp overwrites the six X characters in place, so pattern holds the real file name
  // afterwards. Creating the file under the root keeps the later rename within one directory tree.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return sysFail("crear", pattern, errno);
  // Built before the hasher check so that the failure return closes and unlinks the new file
  // through the destructor.
  Writer writer(*this, fs::path(pattern), fd);
  if (writer.hasher_->ctx == nullptr) return Fail("no se pudo calcular el hash SHA-256", ErrorKind::Internal);
  return writer;
}

// Each early return destroys the Writer and with it the partial file. A reader that gives 0 at
// once still commits, storing the empty blob.
Result<PutResult> Store::Put(const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read,
                             std::string_view expected) const {
  auto writer = Begin();
  if (!writer) return std::unexpected(writer.error());
  std::vector<std::uint8_t> buffer(kPutBufferBytes);
  while (true) {
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // A count above the buffer size would make the span below reach past the end of the buffer.
    if (*n > buffer.size()) return Fail("el lector devolvió más bytes de los pedidos", ErrorKind::Internal);
    if (auto r = writer->Write(std::span<const std::uint8_t>(buffer.data(), *n)); !r) return std::unexpected(r.error());
  }
  return writer->Commit(expected);
}

Result<std::string> Store::PutBytes(std::string_view bytes) const {
  auto digest = mf::Sha256(p2p::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string hash = util::HexEncode(digest);
  // Hashing first saves the disk write for known content. If another writer stores the same bytes
  // after this check, Commit simply replaces them with identical ones.
  if (Has(hash)) return hash;
  auto writer = Begin();
  if (!writer) return std::unexpected(writer.error());
  if (auto r = writer->Write(bytes); !r) return std::unexpected(r.error());
  auto put = writer->Commit(hash);
  if (!put) return std::unexpected(put.error());
  return std::move(put->hash);
}

}  // namespace korvel::cas
