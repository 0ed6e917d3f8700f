// The mail store: mailboxes under owned domains, folders, listings, unread
// counts, settings, read receipts and the file that keeps it all.
#include "mail/store.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "mail/address.hpp"
#include "mail/envelope.hpp"
#include "p2p/crypto/keys.hpp"
#include "support/temp_dir.hpp"
#include "util/encoding.hpp"
#include "util/state_file.hpp"

namespace korvel::mail {
namespace {

// Exercises Store on a throwaway directory, with ownership fixed to two domains and a receipt
// maker that counts its calls. Tests open a store, plant messages straight into its state with
// receive or With, then check what the public calls answer. The directory belongs to the fixture
// and not to the store, so a second open in one test reads what the first one saved. Two tests
// without the fixture cover address parsing and envelope signatures.
class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open() {
    Store::Ownership own;
    own.owns = [](const std::string& d) { return d == "tienda.quintra" || d == "casa"; };
    own.owned = [] { return std::vector<std::string>{"casa", "tienda.quintra"}; };
    auto s = std::make_unique<Store>(dir.path(), own);
    // The callback counts into the fixture, so the store must not outlive it; each test holds its
    // store in a local. The count runs on across everything one test does.
    s->makeReceipt = [this](const MailMessage& m) -> std::optional<boost::json::object> {
      ++receipts;
      Envelope e;
      e.Type = "leido";
      e.ID = "r-" + m.ID;
      e.RefID = m.ID;
      return ToJSON(e);
    };
    return s;
  }

  // A received message in the inbox of box.
  void receive(Store& s, const std::string& id, const std::string& box, std::string folder = kInbox,
               std::int64_t ts = 100) {
    // Planting through With skips CreateMailbox, so tests can use an address whose mailbox was
    // never made.
    s.With([&](Store::State& st) {
      MailMessage m;
      m.ID = id;
      m.From = "otro@lejos.quintra";
      m.To = box;
      m.Mailbox = box;
      m.Folder = folder;
      m.Status = "recibido";
      m.TS = ts;
      // Keyed by id: planting the same id twice replaces the first message.
      st.msgs[id] = m;
      return 0;
    });
  }

  korvel::testing::TempDir dir;
  int receipts = 0;
};

TEST(MailAddressTest, OneAddressHowEverItIsWritten) {
  // Outer spaces go and both halves are lowercased.
  auto a = ParseMailAddr("  Info@Tienda.Quintra ");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->local, "info");
  EXPECT_EQ(a->domain, "tienda.quintra");
  // Case is ignored, and a domain with the .korvel ending equals the same one without it.
  EXPECT_TRUE(SameAddr("info@casa.korvel", "INFO@casa"));
  struct Case {
    const char* text;
    const char* error;
  };
  // The first three lack the @ or one of its sides and share one error. The last two split well
  // but have a bad local part, which the error quotes.
  const Case bad[] = {
      {"sinarroba", kBadAddress},
      {"@casa.korvel", kBadAddress},
      {"info@", kBadAddress},
      {".info@casa.korvel", "parte local inválida \".info\""},
      {"in fo@casa.korvel", "parte local inválida \"in fo\""},
  };
  for (const auto& c : bad) {
    auto r = ParseMailAddr(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The longest local part is 64 characters; 65 is refused.
  EXPECT_TRUE(CheckLocalPart(std::string(64, 'a')));
  EXPECT_FALSE(CheckLocalPart(std::string(65, 'a')));
}

TEST_F(StoreTest, MailboxesOnlyUnderOwnedDomains) {
  auto s = open();
  auto box = s->CreateMailbox(" Info ", "Tienda.Quintra");
  ASSERT_TRUE(box) << box.error().message;
  EXPECT_EQ(box->Address, "info@tienda.quintra");
  // Asking again for an existing address succeeds and gives back the same creation time.
  auto again = s->CreateMailbox("info", "tienda.quintra");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Created, box->Created);
  EXPECT_TRUE(s->HasMailbox("INFO@tienda.quintra "));
  // Neither name that own.owns accepts matches, so the refusal is of kind Forbidden, not a bad
  // address.
  auto foreign = s->CreateMailbox("info", "ajena.quintra");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, kNotOwner);
  EXPECT_EQ(foreign.error().kind, ErrorKind::Forbidden);
  // Created under the short domain, found under the long one.
  EXPECT_TRUE(s->CreateMailbox("yo", "casa"));
  EXPECT_TRUE(s->HasMailbox("yo@casa.korvel"));
}

TEST_F(StoreTest, DeletingAMailboxTakesEveryMessageOfIt) {
  auto s = open();
  ASSERT_TRUE(s->CreateMailbox("info", "tienda.quintra"));
  ASSERT_TRUE(s->CreateMailbox("yo", "casa"));
  receive(*s, "a", "info@tienda.quintra");
  receive(*s, "b", "info@tienda.quintra", kTrash);
  receive(*s, "c", "info@tienda.quintra", kQuarantine);
  receive(*s, "d", "yo@casa.korvel");
  ASSERT_TRUE(s->DeleteMailbox(" INFO@tienda.quintra"));
  // Four messages went in and three were of the deleted mailbox, one each in inbox, trash and
  // quarantine, so only d is left.
  EXPECT_EQ(s->Messages("", "").size(), 1u);
  EXPECT_EQ(s->DeleteMailbox("info@tienda.quintra").error().message, "buzón no encontrado");
}

TEST_F(StoreTest, FoldersFollowTheirRules) {
  auto s = open();
  // Keeps the order Folders gives, so the comparison below pins the order as well as the set.
  auto names = [&] {
    std::vector<std::string> ids;
    for (const auto& f : s->Folders()) ids.push_back(f.ID);
    return ids;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"entrada", "pendientes", "enviados", "cuarentena", "papelera"}));
  // A folder name may be 40 long, not 41.
  EXPECT_FALSE(s->CreateFolder(std::string(41, 'x')));
  EXPECT_TRUE(s->CreateFolder(std::string(40, 'x')));
  // Twenty ñ make 40 bytes in UTF-8 and 20 characters, within the limit by either count.
  std::string twoByte;
  for (int i = 0; i < 20; ++i) twoByte += "ñ";
  auto mine = s->CreateFolder(twoByte);
  ASSERT_TRUE(mine);
  EXPECT_EQ(s->RenameFolder(kInbox, "x").error().message, "no se pueden renombrar las carpetas del sistema");
  EXPECT_EQ(s->DeleteFolder(kTrash).error().message, "no se pueden eliminar las carpetas del sistema");
  EXPECT_EQ(s->DeleteFolder("f-nada").error().message, kNoFolder);

  receive(*s, "a", "info@tienda.quintra");
  ASSERT_TRUE(s->Move("a", mine->ID));
  s->With([](Store::State& st) {
    st.msgs["a"].Status = "entregado";  // sent mail moves back too
    return 0;
  });
  // Deleting a folder that still holds a message keeps the message and puts it in the inbox.
  ASSERT_TRUE(s->DeleteFolder(mine->ID));
  EXPECT_EQ(s->Message("a")->Folder, kInbox);
}

TEST_F(StoreTest, ListingsCountsAndTheTrash) {
  auto s = open();
  receive(*s, "old", "info@tienda.quintra", kInbox, 100);
  receive(*s, "new", "info@tienda.quintra", kInbox, 200);
  receive(*s, "bin", "info@tienda.quintra", kTrash);
  receive(*s, "bad", "info@tienda.quintra", kQuarantine);
  receive(*s, "out", "info@tienda.quintra", kSent);
  // The _chat view leaves out trash and quarantine: of five messages, old, new and out remain. The
  // newest comes first, so new (200) leads the two at 100.
  auto chat = s->Messages("_chat", "");
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(chat[0].ID, "new");
  // Sent, trashed and quarantined messages add nothing, and folders without unread mail get no
  // entry.
  auto counts = s->UnreadCounts();
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"_total", 2}, {"entrada", 2}}));
  ASSERT_TRUE(s->MarkRead("old", true));
  ASSERT_TRUE(s->MarkRead("new", true));
  // With nothing unread even _total is gone; the map is empty, not filled with zeros.
  EXPECT_TRUE(s->UnreadCounts().empty());

  // The first Delete moves the message to the trash; the second finds it there and removes it for
  // good.
  ASSERT_TRUE(s->Delete("old", false));
  EXPECT_EQ(s->Message("old")->Folder, kTrash);
  ASSERT_TRUE(s->Delete("old", false));
  EXPECT_FALSE(s->Message("old"));
  // old is already gone, so bin is the one message left to empty.
  EXPECT_EQ(s->EmptyTrash(), 1);
  EXPECT_EQ(s->EmptyTrash(), 0);
}

TEST_F(StoreTest, ReadingQueuesOneReceiptAndSettingsAreClamped) {
  auto s = open();
  receive(*s, "a", "info@tienda.quintra");
  receive(*s, "q", "info@tienda.quintra", kQuarantine);
  // Read, unread and read again still makes one receipt, and reading the quarantined message makes
  // none.
  ASSERT_TRUE(s->MarkRead("a", true));
  ASSERT_TRUE(s->MarkRead("a", false));
  ASSERT_TRUE(s->MarkRead("a", true));
  ASSERT_TRUE(s->MarkRead("q", true));
  EXPECT_EQ(receipts, 1);

  struct Case {
    int mb;
    std::string view;
    int storedMB;
    std::string storedView;
  };
  // 500 is cut to 200, while 0 and -3 become 25. An unknown or empty view becomes lista.
  for (const auto& c : {Case{500, "tabla", 200, "lista"}, Case{0, "chat", 25, "chat"}, Case{-3, "", 25, "lista"}}) {
    MailSettings in;
    in.MaxAttachMB = c.mb;
    in.View = c.view;
    auto out = s->SetSettings(in);
    EXPECT_EQ(out.MaxAttachMB, c.storedMB);
    EXPECT_EQ(out.View, c.storedView);
  }
  MailSettings noReceipts;
  noReceipts.NoReadReceipts = true;
  // With receipts off, reading b must not call makeReceipt, so the count stays at the 1 that a
  // left.
  s->SetSettings(noReceipts);
  receive(*s, "b", "info@tienda.quintra");
  ASSERT_TRUE(s->MarkRead("b", true));
  EXPECT_EQ(receipts, 1);
}

TEST_F(StoreTest, EverythingSurvivesAReopenAndADamagedFileIsSetAside) {
  {
    // The inner scope destroys this store before another opens the same directory.
    auto s = open();
    ASSERT_TRUE(s->CreateMailbox("info", "tienda.quintra"));
    receive(*s, "a", "info@tienda.quintra");
    ASSERT_TRUE(s->MarkRead("a", true));  // saves, with the queued receipt
  }
  {
    auto s = open();
    EXPECT_TRUE(s->HasMailbox("info@tienda.quintra"));
    ASSERT_TRUE(s->Message("a"));
    EXPECT_TRUE(s->Message("a")->ReceiptSent);
    // With returns what its callable returns, here the length of the restored queue.
    EXPECT_EQ(s->With([](Store::State& st) { return st.receipts.size(); }), 1u);
  }
  // The temporary stream closes at the end of this statement, so the next store reads the whole
  // broken text.
  std::ofstream(dir.path() / "mail" / "mail.json") << "{ roto";
  auto s = open();
  // A file that does not parse gives an empty store, not a failure to open.
  EXPECT_FALSE(s->HasMailbox("info@tienda.quintra"));
  bool setAside = false;
  // The name ends in a varying part, so it is looked for by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "mail")) {
    setAside = setAside || e.path().filename().string().starts_with("mail.json.corrupto-");
  }
  EXPECT_TRUE(setAside);
}

TEST_F(StoreTest, AttachmentsAreStoredByHashAndGuarded) {
  auto s = open();
  auto src = dir.path() / "foto.png";
  std::ofstream(src, std::ios::binary) << "contenido";
  // Gives the hash and the size; "contenido" is 9 bytes.
  auto hashed = HashFile(src);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->second, 9);
  EXPECT_EQ(s->StoreAttachment(src, "XYZ").error().message, "hash inválido");
  ASSERT_TRUE(s->StoreAttachment(src, hashed->first));
  EXPECT_TRUE(std::filesystem::exists(s->AttachPath(hashed->first)));
  receive(*s, "a", "info@tienda.quintra");
  receive(*s, "q", "info@tienda.quintra", kQuarantine);
  // Both messages carry the same attachment, so the different answers below come from the folder
  // alone.
  s->With([&](Store::State& st) {
    st.msgs["a"].Attachments.push_back(MailAttachment{"foto.png", "image/png", 9, hashed->first, "imagen", true});
    st.msgs["q"].Attachments.push_back(MailAttachment{"foto.png", "image/png", 9, hashed->first, "imagen", true});
    return 0;
  });
  EXPECT_TRUE(s->AttachmentFile("a", 0));
  // Attachments are numbered from 0, so 1 is already past the end.
  EXPECT_EQ(s->AttachmentFile("a", 1).error().message, "adjunto no encontrado");
  EXPECT_EQ(s->AttachmentFile("q", 0).error().message, "adjunto no disponible (bloqueado o en cuarentena)");
}

TEST(MailEnvelopeTest, SignaturesCoverWhatTheyShould) {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519();
  auto owner = util::Base64Encode(key.Public().Marshal());
  Envelope e;
  e.ID = "m1";
  e.From = "a@casa.korvel";
  e.To = "b@tienda.quintra";
  e.Subject = "hola";
  e.Body = "cuerpo";
  e.Format = "texto";
  e.TS = 1700000000;
  auto plain = SigningDigest(e);
  e.Attachments.push_back(MailAttachment{"f.pdf", "application/pdf", 3, std::string(64, 'a'), "", false});
  EXPECT_NE(SigningDigest(e), plain);
  // Signing comes after the attachment is added, because the digest covers attachments.
  SignEnvelope(e, key);
  EXPECT_TRUE(VerifyMailSig(e, owner));
  // The trip through JSON must keep every signed field, or the signature would no longer verify.
  auto wire = EnvelopeFromJSON(ToJSON(e));
  ASSERT_TRUE(wire);
  EXPECT_TRUE(VerifyMailSig(*wire, owner));
  // Changing one attachment's size from 3 to 4 is enough to break the signature.
  wire->Attachments[0].Size = 4;
  EXPECT_FALSE(VerifyMailSig(*wire, owner));
  EXPECT_FALSE(VerifyMailSig(e, util::Base64Encode(p2p::crypto::PrivateKey::GenerateEd25519().Public().Marshal())));
  // A key that cannot be decoded counts as a failed check, not as an exception.
  EXPECT_FALSE(VerifyMailSig(e, "no-es-base64!"));

  // A field of the wrong type refuses the whole envelope: text for ts here, a fractional size
  // below.
  auto bad = boost::json::parse(R"({"id":"x","ts":"ayer"})");
  EXPECT_FALSE(EnvelopeFromJSON(bad));
  EXPECT_FALSE(EnvelopeFromJSON(boost::json::parse(R"({"id":"x","attachments":[{"size":1.5}]})")));
}

}  // namespace
}  // namespace korvel::mail
