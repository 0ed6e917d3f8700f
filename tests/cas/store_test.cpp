// The content-addressed store: what a blob's name must look like, that only
// whole and correct blobs ever appear, and that big content streams through.
#include "cas/store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/encoding.hpp"

namespace korvel::cas {
namespace {

using korvel::testing::TempDir;
namespace fs = std::filesystem;

// SHA-256 of zero bytes. kEmptyCid further down wraps this same digest.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHolaHash = "b221d9dbb083a7f33428d7c2a3c3198ae925614d70210e28716ccaa7cd4ddb79";  // "hola"
constexpr const char* kEmptyCid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Throws instead of using ASSERT_TRUE, which can only return from void functions. The fixture also
// calls this from a member initializer, where an exception fails the test before its body runs.
std::unique_ptr<Store> openStore(const fs::path& root) {
  auto store = Store::Open(root);
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(*store);
}

// A reader over a fixed text, handing it out a few bytes at a time.
std::function<Result<std::size_t>(std::span<std::uint8_t>)> readerOf(std::string text, std::size_t step = 3) {
  // The position lives inside the lambda, hence mutable, so each reader can be consumed once and
  // every Put needs a fresh one.
  return
      [text = std::move(text), step, at = std::size_t{0}](std::span<std::uint8_t> into) mutable -> Result<std::size_t> {
        // The smallest of step, buffer and remaining text. "hola" with step 3 gives 3 bytes, then
        // 1, then 0, and 0 is how a reader says it has ended. Since at never passes the text's
        // size, the subtraction cannot wrap.
        std::size_t n = std::min({step, into.size(), text.size() - at});
        std::copy_n(text.data() + at, n, into.data());
        at += n;
        return n;
      };
}

// Lists one level only, folders included, in no fixed order, so callers compare sizes or at most a
// single name.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Keeps the permission bits along with setuid, setgid and sticky, so an unexpected special bit
// also breaks a comparison. A path that cannot be read gives 0, which matches none of the modes
// expected here.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The "datos" level does not exist yet, so opening the store has to create a parent as well. The
  // initializers run in this order: dir, then root, then store.
  fs::path root = dir / "datos" / kStoreDir;
  std::unique_ptr<Store> store = openStore(root);
};

TEST_F(StoreTest, OpenCreatesPrivateFoldersWithParents) {
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "tmp"), 0700u);
}

TEST_F(StoreTest, OpenFailsWhenTheRootCannotBeCreated) {
  // A regular file stands where a parent folder is needed. Unlike a permission trick, this fails
  // for the root user too.
  std::ofstream(dir / "archivo") << "x";
  EXPECT_FALSE(Store::Open(dir / "archivo" / kStoreDir));
}

TEST_F(StoreTest, OpenRemovesLeftoverTemporaryFiles) {
  ASSERT_TRUE(store->PutBytes("hola"));
  std::ofstream(root / "tmp" / "in-k3j2h1") << "a medias";
  std::ofstream(root / "tmp" / "in-000000") << "";
  // The new store opens while the old one still exists, as the old one is only released by the
  // assignment. The cleanup may touch tmp alone: the finished blob must still be readable
  // afterwards.
  store = openStore(root);
  EXPECT_TRUE(filesIn(root / "tmp").empty());
  EXPECT_EQ(store->ReadAll(kHolaHash).value_or("?"), "hola");
}

// Each of these names a real file a careless lookup would find.
TEST_F(StoreTest, MalformedHashesAreRefusedWithoutLookingAtTheDisk) {
  std::string upper = kHolaHash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string shortHash = std::string(kHolaHash).substr(0, 63);
  const std::string longHash = std::string(kHolaHash) + "0";
  std::string nonHex = kHolaHash;
  // The length stays at 64, so only a check of each character can refuse this one.
  nonHex[10] = 'g';
  for (const std::string& bad : {upper, shortHash, longHash, nonHex, std::string()}) {
    SCOPED_TRACE(bad);
    // The empty string names no file to plant, so for it only the answers are checked.
    if (!bad.empty()) {
      fs::create_directories(store->PathOf(bad).parent_path());
      std::ofstream(store->PathOf(bad)) << "trampa";
    }
    EXPECT_FALSE(store->Has(bad));
    auto size = store->Size(bad);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message, kInvalidHash);
    EXPECT_EQ(size.error().kind, ErrorKind::Invalid);
    ASSERT_FALSE(store->OpenBlob(bad));
    EXPECT_EQ(store->OpenBlob(bad).error().message, kInvalidHash);
    ASSERT_FALSE(store->ReadAll(bad));
    EXPECT_EQ(store->ReadAll(bad).error().message, kInvalidHash);
    ASSERT_FALSE(CID(bad));
    EXPECT_EQ(CID(bad).error().message, kInvalidHash);
  }
}

TEST_F(StoreTest, MissingBlobIsNotFound) {
  EXPECT_FALSE(store->Has(kHolaHash));
  for (auto kind : {store->Size(kHolaHash).error().kind, store->OpenBlob(kHolaHash).error().kind,
                    store->ReadAll(kHolaHash).error().kind})
    EXPECT_EQ(kind, ErrorKind::NotFound);
  // Only the fixed part of the message is searched for, so the text around it is free to change.
  EXPECT_NE(store->Size(kHolaHash).error().message.find("no está en este nodo"), std::string::npos);
}

TEST_F(StoreTest, PutStoresUnderTheHashWithPrivateModes) {
  auto put = store->Put(readerOf("hola"));
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->hash, kHolaHash);
  EXPECT_EQ(put->bytes, 4u);
  EXPECT_TRUE(store->Has(kHolaHash));
  EXPECT_EQ(store->Size(kHolaHash).value_or(0), 4u);
  EXPECT_EQ(store->ReadAll(kHolaHash).value_or("?"), "hola");
  // Blobs are spread over folders named after the first two digits of the hash, here "b2".
  EXPECT_EQ(store->PathOf(kHolaHash), root / "b2" / kHolaHash);
  EXPECT_EQ(modeOf(root / "b2"), 0700u);
  EXPECT_EQ(modeOf(store->PathOf(kHolaHash)), 0600u);
  EXPECT_TRUE(filesIn(root / "tmp").empty());
}

TEST_F(StoreTest, PutOfAnEmptyStreamStoresTheEmptyBlob) {
  // The very first read returns 0, so the blob is committed without a single byte having arrived.
  auto put = store->Put(readerOf(""));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->hash, kEmptyHash);
  EXPECT_EQ(put->bytes, 0u);
  EXPECT_EQ(store->ReadAll(kEmptyHash).value_or("?"), "");
}

TEST_F(StoreTest, PutChecksTheExpectedHash) {
  struct Case {
    std::string expected;
    std::string message;
  };
  // The message shortens both hashes to 12 digits, while an expected value that is already
  // shorter, like "abc", is shown whole. The last case is a real hash, only of other content.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "contenido corrupto: esperaba 000000000000 y llegó b221d9dbb083"},
      {"abc", "contenido corrupto: esperaba abc y llegó b221d9dbb083"},
      {std::string(kEmptyHash), "contenido corrupto: esperaba e3b0c44298fc y llegó b221d9dbb083"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto put = store->Put(readerOf("hola"), c.expected);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, c.message);
    // On a mismatch nothing may appear under either name: not the hash that was expected, nor the
    // one the bytes really have.
    EXPECT_FALSE(store->Has(kHolaHash));
    EXPECT_FALSE(store->Has(kEmptyHash));
    EXPECT_TRUE(filesIn(root / "tmp").empty());
  }
  auto put = store->Put(readerOf("hola"), kHolaHash);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->hash, kHolaHash);
}

TEST_F(StoreTest, PutOfPresentContentReportsTheFullSizeAgain) {
  ASSERT_TRUE(store->Put(readerOf("hola")));
  auto again = store->Put(readerOf("hola"));
  ASSERT_TRUE(again);
  // The size is that of the content, not of what was newly written, so a repeated put cannot be
  // told from the first by its result.
  EXPECT_EQ(again->bytes, 4u);
  EXPECT_EQ(store->ReadAll(kHolaHash).value_or("?"), "hola");
  EXPECT_TRUE(filesIn(root / "tmp").empty());
}

TEST_F(StoreTest, AFailingReaderLeavesNothing) {
  bool first = true;
  auto put = store->Put([&](std::span<std::uint8_t> into) -> Result<std::size_t> {
    // The first call delivers one byte and the second fails, so the error arrives in the middle of
    // a stream. Put must pass it on unchanged and clean up what it had begun.
    if (!first) return Fail("conexión cortada", ErrorKind::Unavailable);
    first = false;
    into[0] = 'h';
    return 1;
  });
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message, "conexión cortada");
  EXPECT_TRUE(filesIn(root / "tmp").empty());
  // Not even the two-digit folder was made, so a put that fails leaves the root as it was.
  EXPECT_EQ(filesIn(root), std::vector<std::string>{"tmp"});
}

TEST_F(StoreTest, PutBytesStoresOnceAndLeavesPresentBlobsAlone) {
  auto hash = store->PutBytes("hola");
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, kHolaHash);
  EXPECT_EQ(modeOf(store->PathOf(kHolaHash)), 0600u);
  EXPECT_TRUE(filesIn(root / "tmp").empty());

  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(store->PathOf(kHolaHash).c_str(), &before), 0);
  EXPECT_EQ(store->PutBytes("hola").value_or("?"), kHolaHash);
  ASSERT_EQ(::stat(store->PathOf(kHolaHash).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite would have renamed a new file in
}

TEST_F(StoreTest, WriterDroppedOrMovedFromLeavesNothing) {
  {
    auto writer = store->Begin();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Write("sin terminar"));
    // Shows that the temporary file really existed, otherwise finding tmp empty after the scope
    // would prove nothing.
    EXPECT_EQ(filesIn(root / "tmp").size(), 1u);
  }
  EXPECT_TRUE(filesIn(root / "tmp").empty());

  auto first = store->Begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Write("ho"));
  // Moving hands over the open file, the running hash and the count: "ho" from the first writer
  // and "la" from the second add up to 4 bytes with the hash of "hola". The moved-from writer must
  // refuse both calls, or it could disturb the file it gave away.
  Writer second(std::move(*first));
  EXPECT_FALSE(first->Write("x"));
  EXPECT_FALSE(first->Commit());
  ASSERT_TRUE(second.Write(std::string_view("la")));
  EXPECT_EQ(second.Written(), 4u);
  auto put = second.Commit();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->hash, kHolaHash);
  // A committed writer is spent. Further calls fail and leave the stored blob untouched.
  EXPECT_FALSE(second.Write("x"));
  EXPECT_FALSE(second.Commit());
  EXPECT_TRUE(filesIn(root / "tmp").empty());
  EXPECT_EQ(store->ReadAll(kHolaHash).value_or("?"), "hola");
}

// A write cut short by the file-size limit must not let later pieces go on
// into a file whose middle is missing.
TEST_F(StoreTest, WritingAfterAFailedWriteKeepsFailing) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ kills the process when a write goes past the limit. Ignored, it lets the
  // write return an error the writer can see.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it back without privileges. The limit
  // holds for the whole process, which is why it is lifted before the remaining checks.
  small.rlim_cur = kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  auto writer = store->Begin();
  ASSERT_TRUE(writer);
  // Twice the limit, so the first MiB can reach the file before the rest is refused.
  std::string piece(2 * kMiB, 'x');
  EXPECT_FALSE(writer->Write(piece));

  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The limit is gone by now and the system would accept this byte, so the refusal must come from
  // the writer remembering its earlier failure.
  EXPECT_FALSE(writer->Write("y"));
  EXPECT_FALSE(writer->Commit());
  EXPECT_TRUE(filesIn(root / "tmp").empty());
  EXPECT_EQ(filesIn(root), std::vector<std::string>{"tmp"});
}

TEST_F(StoreTest, ReadAtReadsAtOffsetsAndZeroAtTheEnd) {
  auto hash = store->PutBytes("0123456789");
  ASSERT_TRUE(hash);
  auto file = store->OpenBlob(*hash);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  std::uint8_t buf[4];
  auto read = [&](std::uint64_t offset) {
    auto n = file->ReadAt(offset, buf);
    // A failed read gives "error", so it cannot be mistaken for the empty string that means end of
    // blob.
    return n ? std::string(reinterpret_cast<char*>(buf), *n) : "error";
  };
  EXPECT_EQ(read(0), "0123");
  EXPECT_EQ(read(3), "3456");
  // Only 2 of the 10 bytes are left from offset 8, so the 4-byte buffer is filled in part. At
  // offset 10 and far beyond it the answer is zero bytes, not a failure.
  EXPECT_EQ(read(8), "89");
  EXPECT_EQ(read(10), "");
  EXPECT_EQ(read(1000), "");
}

TEST_F(StoreTest, ConcurrentPutsOfTheSameContentAllSucceed) {
  const std::string content(3 * kMiB + 17, 'k');
  // Every slot starts as a failure, so a thread that never stored its result would show up in the
  // checks below.
  std::vector<Result<PutResult>> results(4, Fail("no corrió"));
  std::vector<std::thread> threads;
  // Each thread writes only to its own slot and the vector does not grow meanwhile, so no lock is
  // needed. The results are read after all the joins.
  for (auto& result : results) threads.emplace_back([&] { result = store->Put(readerOf(content, 100'000)); });
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->hash, results[0]->hash);
    EXPECT_EQ(result->bytes, content.size());
  }
  // Four writers end in one file, since the name depends on the content alone.
  EXPECT_EQ(filesIn(root / results[0]->hash.substr(0, 2)).size(), 1u);
  EXPECT_EQ(store->ReadAll(results[0]->hash).value_or("?"), content);
  EXPECT_TRUE(filesIn(root / "tmp").empty());
}

TEST(CidTest, EmptyBlobGivesTheStandardRawCid) {
  auto cid = CID(kEmptyHash);
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->Version(), 1);
  EXPECT_EQ(cid->Codec(), 0x55u);
  EXPECT_EQ(cid->ToString(), kEmptyCid);
}

std::uint64_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The peak resident size, in KiB. The label is 6 characters long, and stoull skips the blanks
    // after it and stops at the unit. Without such a line the function returns 0.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Finishes the digest, so each context can be passed here only once. The buffer has room for the
// longest digest and n tells how many bytes are real, 32 for SHA-256.
std::string sha256Hex(EVP_MD_CTX* ctx) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  return util::HexEncode(std::span<const std::uint8_t>(digest, n));
}

// Just above what ReadAll accepts, so the same blob shows the refusal.
TEST_F(StoreTest, LargeBlobStreamsInBoundedMemory) {
  constexpr std::uint64_t kTotal = 65 * kMiB;
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
  const std::uint64_t before = peakResidentKiB();

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> expected(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(expected.get(), EVP_sha256(), nullptr);
  std::vector<std::uint8_t> piece(kMiB);
  std::uint64_t produced = 0;
  // Makes the content on the fly and hashes it on the side, so the expected name is known without
  // ever holding the whole blob in memory.
  auto put = store->Put([&](std::span<std::uint8_t> into) -> Result<std::size_t> {
    // Once all 65 MiB are produced this is 0, which ends the stream.
    std::size_t n = std::min<std::uint64_t>(into.size(), kTotal - produced);
    // Each byte depends on its absolute position, not on how the store sizes its buffer. Position
    // 0 gives 0. Position 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<std::uint8_t>((produced + i) * 2654435761u >> 13);
    EVP_DigestUpdate(expected.get(), into.data(), n);
    produced += n;
    return n;
  });
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->bytes, kTotal);
  EXPECT_EQ(put->hash, sha256Hex(expected.get()));

  // The bytes on disk hash to the name too.
  auto file = store->OpenBlob(put->hash);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), kTotal);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> onDisk(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(onDisk.get(), EVP_sha256(), nullptr);
  for (std::uint64_t at = 0;;) {
    auto n = file->ReadAt(at, piece);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EVP_DigestUpdate(onDisk.get(), piece.data(), *n);
    // Advances by what was really read, so a short read leaves no gap in the hash.
    at += *n;
  }
  EXPECT_EQ(sha256Hex(onDisk.get()), put->hash);

  auto all = store->ReadAll(put->hash);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, ErrorKind::Invalid);

  // The allowance is 16 MiB for a blob of 65 MiB, so holding the content whole at any step, the
  // refused ReadAll included, would break it.
  EXPECT_LT(peakResidentKiB() - before, 16 * 1024u);
}

}  // namespace
}  // namespace korvel::cas
