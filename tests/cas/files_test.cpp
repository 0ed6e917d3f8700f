// The file index without a network: names and types, what adding, sharing
// and removing do to entries, what survives a restart, and the fetch errors
// a lonely node gives.
#include "cas/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/alone_context.hpp"
#include "support/temp_dir.hpp"

namespace korvel::cas {
namespace {

// Two kinds of separator count, since the Windows path loses its folders too, and input that
// leaves no usable name falls back to "archivo". The limit is in bytes, not characters: 199 'n'
// plus the two-byte "ñ" make 201, and a plain cut at 200 would keep half of the letter, so the
// result stops at 199.
TEST(FileNames, CleanNameKeepsTheLastElementWithinTwoHundredBytes) {
  const std::string cut(200, 'n');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"informe.pdf", "informe.pdf"},
      {"carpeta/sub/foto.jpg", "foto.jpg"},
      {R"(C:\Users\ana\nota.txt)", "nota.txt"},
      {"", "archivo"},
      {".", "archivo"},
      {"/", "archivo"},
      {std::string(300, 'n'), cut},
      {std::string(199, 'n') + "ñ", std::string(199, 'n')},  // no half character
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
}

TEST(FileNames, MimeOfReadsTheExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the text after the last dot of the last path element counts, in any letter case.
  // "a.tar.gz" is judged by "gz", and the dot in "carpeta.d/archivo" belongs to the folder, so
  // that name has no extension.
  const Case cases[] = {
      {"index.HTML", "text/html; charset=utf-8"},
      {"foto.jpeg", "image/jpeg"},
      {"a.tar.gz", "application/gzip"},
      {"sin-extension", "application/octet-stream"},
      {"carpeta.d/archivo", "application/octet-stream"},
      {"raro.zzzz9", "application/octet-stream"},
      {"video.mp4", "video/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeOf(c.name), c.type) << c.name;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir.path() / kStoreDir);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    files = Files::Open(node, *store, dir.path());
  }
  void TearDown() override { node.Quiesce(); }
  // Writes straight into the store, so the index knows nothing of the blob until a test passes the
  // result to AddFile.
  PutResult put(std::string_view bytes) {
    auto w = store->Begin();
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->Write(bytes));
    auto r = w->Commit();
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  }

  // The order of these members matters: files is built on node and *store, and members are
  // destroyed from last to first, so files goes before the things it was opened with, and the
  // folder goes last.
  korvel::testing::TempDir dir;
  korvel::testing::Alone node;
  std::unique_ptr<Store> store;
  std::unique_ptr<Files> files;
};

TEST_F(FilesTest, AddingTheSameContentKeepsTheFirstEntryAndOnlyGainsSharing) {
  const auto blob = put("hola");
  auto first = files->AddFile("dir/primero.txt", blob, false);
  EXPECT_EQ(first.Name, "primero.txt");
  EXPECT_EQ(first.Mime, "text/plain; charset=utf-8");
  EXPECT_EQ(first.Size, 4);
  EXPECT_FALSE(first.Shared);

  // Entries are keyed by content, so the new name is ignored and only the sharing flag can change,
  // from false to true. The third call passes false and the flag stays true.
  auto second = files->AddFile("segundo.bin", blob, true);
  EXPECT_EQ(second.Name, "primero.txt");
  EXPECT_TRUE(second.Shared);
  auto third = files->AddFile("tercero", blob, false);
  EXPECT_TRUE(third.Shared) << "adding never clears the flag";
  EXPECT_EQ(files->count(), 1u);

  // No entry is removed here, yet count() drops from 1 to 0, because it counts shared entries
  // only.
  ASSERT_TRUE(files->SetShared(blob.hash, false));
  EXPECT_EQ(files->count(), 0u);
  auto unknown = files->SetShared(std::string(64, 'a'), true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "archivo desconocido");

  files->RemoveFile(blob.hash);
  EXPECT_FALSE(files->FileInfo(blob.hash));
  EXPECT_TRUE(store->Has(blob.hash)) << "the blob stays";
  files->RemoveFile(blob.hash);  // twice is fine
}

TEST_F(FilesTest, TheIndexSurvivesARestartNewestFirst) {
  auto a = files->AddFile("a.txt", put("a"), true);
  auto b = files->AddFile("b.txt", put("b"), false);
  node.Quiesce();
  // Open runs before the assignment destroys the old index, so both entries must already be on
  // disk at this point. Nothing the old object did while being destroyed could help.
  files = Files::Open(node, *store, dir.path());
  auto list = files->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(files->FileInfo(a.Hash), a);
  EXPECT_EQ(files->FileInfo(b.Hash), b);
  // Greater or equal, because two adds this close together may carry the same time.
  EXPECT_GE(list[0].Added, list[1].Added);

  // An entry filed under another hash than its own is not believed.
  std::ofstream(dir.path() / kFilesFile) << R"({"index":{")" << std::string(64, 'b')
                                          << R"(":{"hash":")" << a.Hash << R"(","name":"x"}}})";
  // The temporary stream above is closed at the end of its own statement, so the whole text is in
  // the file before Open reads it.
  files = Files::Open(node, *store, dir.path());
  EXPECT_TRUE(files->List().empty());
}

TEST_F(FilesTest, FetchingAloneFailsAtOnce) {
  // Upper-case digits make the hash malformed, which is a different error from a well-formed hash
  // that nobody has.
  auto upper = node.Run(files->Fetch(std::string(64, 'A'), {}));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, "hash inválido");
  auto nobody = node.Run(files->Fetch(std::string(64, 'a'), {}));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "ningún par tiene ese contenido");
  // Being in the store is enough for Fetch to succeed. This blob was never added to the index.
  const auto here = put("ya está");
  EXPECT_TRUE(node.Run(files->Fetch(here.hash, {})));

  // The content is already here, so the unusable peer id does no harm and is just recorded as the
  // origin. With an empty name the entry takes the first 12 digits of the hash.
  auto downloaded = node.Run(files->DownloadFile(here.hash, "", "no-es-un-par"));
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(downloaded->Name, here.hash.substr(0, 12));
  EXPECT_EQ(downloaded->Origin, "no-es-un-par");
  EXPECT_FALSE(downloaded->Shared);

  auto badPeer = node.Run(files->RemoteCatalog("no-es-un-par"));
  ASSERT_FALSE(badPeer);
  // Only the prefix is compared, as the rest carries the detail of why the id was refused.
  EXPECT_TRUE(badPeer.error().message.starts_with("par inválido: ")) << badPeer.error().message;
}

}  // namespace
}  // namespace korvel::cas
