// The site service on a node without peers: publishing folders, web domains
// and local applications, the site index and what survives a restart,
// removing and deleting, manifests seen or replicated from other owners.
#include "sites/service.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "names/policy.hpp"
#include "sites/pages.hpp"
#include "support/alone_context.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace korvel::sites {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The temporary stream closes at the end of its statement, so the bytes are on disk when this
// returns. An existing file is replaced, which the edit and index-file tests rely on.
void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask keeps the nine read, write and execute bits and drops set-id and sticky bits, so
// results compare directly with sums such as owner_read | owner_write.
fs::perms modeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Sites report progress as objects; the plain Alone node keeps only texts.
class Node : public korvel::testing::Alone {
 public:
  // Replaces the base version entirely, so for this node the inherited Events() stays empty and
  // events() is the one to read. The lock is needed because coroutines emit from the io thread
  // while the test thread may be reading.
  void emit(const std::string& type, const json::value& data) override {
    std::lock_guard lock(eventsMu_);
    events_.push_back(type + " " + json::serialize(data));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(eventsMu_);
    return events_;
  }

 private:
  std::mutex eventsMu_;
  std::vector<std::string> events_;
};

// A record of another owner, as the name store would hold it.
names::Record foreign(const std::string& name, std::string kind, std::string target) {
  // Created once and shared by every foreign record, so they all have the same owner, whose key
  // differs from the one the node generated for itself.
  static const auto key = p2p::crypto::PrivateKey::GenerateEd25519();
  auto r = names::NewSignedRecord(key, name, std::move(kind), std::move(target), 1, "otro-nodo", util::UnixNow(),
                                  std::nullopt);
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

class SitesServiceTest : public ::testing::Test {
 protected:
  // The order matters: the files layer is given the store, and the site service is given both
  // names and files, so each must exist before the next is opened.
  void SetUp() override {
    auto n = names::Service::Open(node, dir.path());
    ASSERT_TRUE(n) << n.error().message;
    names = std::move(*n);
    auto s = cas::Store::Open(dir.path() / cas::kStoreDir);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    files = cas::Files::Open(node, *store, dir.path());
    sites = open();
  }
  // Waits for background coroutines while the services still exist. Without it a loop could still
  // be running when the fixture destroys the objects it uses.
  void TearDown() override { node.Quiesce(); }

  // Each call builds another service over the same folder, names and files. Tests use a second one
  // to see what a restarted node would read from disk, with the first still alive beside it.
  std::unique_ptr<Service> open(bool seed = false) { return Service::Open(node, *names, *files, dir.path(), seed); }

  // A folder holding these files (site path -> bytes).
  fs::path folder(const std::string& name, const std::map<std::string, std::string>& contents) {
    fs::path root = dir.path() / "carpetas" / name;
    // Made even when contents is empty, so a test can pass a folder that exists and holds nothing.
    fs::create_directories(root);
    for (const auto& [path, bytes] : contents) writeFile(root / path, bytes);
    return root;
  }

  // Stores the bytes and returns the entry a manifest should hold for them: content hash, size,
  // and a MIME type taken from the path. It serves both to build manifests and to compute the
  // entries expected of one.
  ManifestFile stored(const std::string& path, std::string_view bytes) {
    auto hash = store->PutBytes(bytes);
    EXPECT_TRUE(hash) << hash.error().message;
    return {*hash, static_cast<std::int64_t>(bytes.size()), cas::mimeOf(path)};
  }

  // Another owner's site whose manifest and files are in the store, except
  // the files named in absent.
  Manifest othersSite(const std::string& name, const std::set<std::string>& absent = {}) {
    Manifest m;
    m.Name = name;
    m.Created = 1700000000;
    m.Files["index.html"] = stored("index.html", "<h1>de otro</h1>");
    m.Files["img/logo.svg"] = stored("img/logo.svg", "<svg/>");
    // The hash is already recorded, so the manifest goes on naming a file the store can no longer
    // supply. A path that othersSite did not add makes at() throw.
    for (const auto& path : absent) fs::remove(store->PathOf(m.Files.at(path).Hash));
    return m;
  }
  // Returns the hash of the stored manifest, which is what a web record carries as its Target.
  std::string put(const Manifest& m) {
    auto hash = store->PutBytes(ManifestJSON(m));
    EXPECT_TRUE(hash) << hash.error().message;
    return *hash;
  }

  // Blocks the test thread until the coroutine has finished on the node's io thread.
  Result<Published> publish(const std::string& name, const fs::path& from) {
    return node.Run(sites->PublishSiteDir(name, from));
  }

  // Members are destroyed in reverse order: sites first, then files, store and names, then the
  // node, and the folder last. Keep each one declared after whatever it refers to.
  korvel::testing::TempDir dir;
  Node node;
  std::unique_ptr<names::Service> names;
  std::unique_ptr<cas::Store> store;
  std::unique_ptr<cas::Files> files;
  std::unique_ptr<Service> sites;
};

TEST_F(SitesServiceTest, PublishesAFolderAndRemembersItAcrossRestarts) {
  const std::string index = "<h1>hola</h1>";
  const std::string css = "body{color:red}";
  // Two visible files and two hidden ones, a dot folder and a dot file. Only the visible pair may
  // be counted: 2 files and 13 + 15 = 28 bytes.
  const fs::path from = folder("web", {{"index.html", index},
                                       {"css/estilo.css", css},
                                       {".git/config", "oculto"},
                                       {".borrador.html", "oculto"}});
  const int presence = node.presenceUpdates;

  // Capitals and the .korvel suffix are accepted on input; the site, the record and the manifest
  // all carry the plain lower-case name.
  auto published = publish("Mi-Sitio-Web.korvel", from);
  ASSERT_TRUE(published) << published.error().message;
  const Site& site = published->site;
  EXPECT_EQ(site.Name, "mi-sitio-web");
  EXPECT_EQ(site.Kind, "web");
  EXPECT_TRUE(site.Local);
  EXPECT_TRUE(site.Pinned);
  EXPECT_EQ(site.Source, from.string());
  EXPECT_EQ(site.Files, 2);
  EXPECT_EQ(site.Size, static_cast<std::int64_t>(index.size() + css.size()));
  EXPECT_TRUE(site.Proxy.empty());
  // Allows five seconds between publishing and this check.
  EXPECT_GE(site.Updated, util::UnixNow() - 5);
  EXPECT_GT(node.presenceUpdates, presence);

  const names::Record& record = published->record;
  EXPECT_EQ(record.Name, "mi-sitio-web");
  EXPECT_EQ(record.Kind, "web");
  EXPECT_EQ(record.Target, site.Manifest);
  ASSERT_TRUE(names->store().Get("mi-sitio-web"));
  EXPECT_EQ(*names->store().Get("mi-sitio-web"), record);

  // Follows the link a visitor would: the record's target is the hash under which the manifest can
  // be read back from the store.
  auto text = store->ReadAll(site.Manifest);
  ASSERT_TRUE(text) << text.error().message;
  auto manifest = ParseManifest(*text);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->Name, "mi-sitio-web");
  // The whole map is compared, so a hidden file that slipped in would fail here as surely as a
  // missing one.
  const std::map<std::string, ManifestFile> want{{"index.html", stored("index.html", index)},
                                                 {"css/estilo.css", stored("css/estilo.css", css)}};
  EXPECT_EQ(manifest->Files, want);

  ASSERT_EQ(sites->Sites(), std::vector<Site>{site});
  const fs::path state = dir.path() / kSitesFile;
  EXPECT_EQ(modeOf(state), fs::perms::owner_read | fs::perms::owner_write);
  // The new service has only the index file to learn the site from, so equality shows that every
  // compared field survives being written and read.
  auto reopened = open();
  EXPECT_EQ(reopened->Sites(), std::vector<Site>{site});
}

TEST_F(SitesServiceTest, AFolderThatIsNotASiteRegistersNothing) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> contents;
    const char* error;  // nullptr: any error
  };
  // Hidden files count as absent, so a folder with nothing else is reported as empty, not as
  // lacking an index. An index.html in a subfolder does not satisfy the need for one at the root.
  const Case cases[] = {
      {"vacia", {}, "el sitio está vacío"},
      {"solo-ocultos", {{".git/index.html", "x"}, {".index.html", "x"}}, "el sitio está vacío"},
      {"sin-indice", {{"otra.html", "x"}, {"sub/index.html", "x"}}, "el sitio necesita un index.html en la raíz"},
  };
  for (const auto& c : cases) {
    // Every case uses the same name, so the checks after the loop cover them all at once.
    auto failed = publish("sitio-fallido", folder(c.what, c.contents));
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().message, c.error) << c.what;
  }
  auto missing = publish("sitio-fallido", dir.path() / "no-existe");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(sites->Sites().empty());
  EXPECT_FALSE(names->store().Raw("sitio-fallido"));
  // The index file does not exist until a first site is saved, so its absence shows that no failed
  // attempt got as far as writing it.
  EXPECT_FALSE(fs::exists(dir.path() / kSitesFile));

  // A failed new publication leaves the last good one serving.
  auto good = publish("sitio-fallido", folder("buena", {{"index.html", "ok"}}));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_FALSE(publish("sitio-fallido", folder("vacia", {})));
  EXPECT_EQ(sites->Find("sitio-fallido"), good->site);
  // Still the first sequence number: the failed attempt did not replace the record with a newer
  // one.
  EXPECT_EQ(names->store().Get("sitio-fallido")->Seq, 1u);
}

TEST_F(SitesServiceTest, AWebDomainStartsWithTheDemonstrationPageAndKeepsEdits) {
  auto first = node.Run(sites->RegisterWebDomain("Mi-Dominio-Web"));
  ASSERT_TRUE(first) << first.error().message;
  const fs::path work = dir.path() / kWorkDir / "mi-dominio-web";
  const std::string display = names::DisplayFQDN("mi-dominio-web");
  const std::string page = readFile(work / "index.html");
  // The page is generated for the domain's display name, and the next check makes sure that name
  // really appears in it.
  EXPECT_EQ(page, demoIndexHTML(display));
  EXPECT_NE(page.find(display), std::string::npos);
  EXPECT_EQ(modeOf(work), fs::perms::owner_all);
  EXPECT_EQ(first->site.Source, work.string());
  EXPECT_EQ(first->site.Files, 1);
  EXPECT_EQ(first->record.Seq, 1u);

  const std::string edited = "<p>editada</p>";
  // Stands for the owner editing the page by hand. Registering again must publish this text and
  // not write the demonstration page over it.
  writeFile(work / "index.html", edited);
  auto second = node.Run(sites->RegisterWebDomain("mi-dominio-web"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(readFile(work / "index.html"), edited);
  EXPECT_EQ(second->record.Seq, 2u);
  // A second registration renews the record: the sequence goes from 1 to 2 while the creation time
  // is kept. The manifest hash changes because the page's bytes did.
  EXPECT_EQ(second->record.Created, first->record.Created);
  EXPECT_NE(second->site.Manifest, first->site.Manifest);
  EXPECT_EQ(second->site.Size, static_cast<std::int64_t>(edited.size()));
  // The index holds one entry per name, so the renewed site replaces the old one.
  EXPECT_EQ(sites->Sites(), std::vector<Site>{second->site});
}

TEST_F(SitesServiceTest, SeedsHostNoWebDomains) {
  // The seed gets a folder of its own, so the check for a work folder below sees only what this
  // service might have created. The name store is the shared one.
  auto seed = Service::Open(node, *names, *files, dir.path() / "semilla", true);
  auto refused = node.Run(seed->RegisterWebDomain("mi-dominio-web"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "las semillas no alojan webs");
  EXPECT_FALSE(fs::exists(dir.path() / "semilla" / kWorkDir));
  EXPECT_FALSE(names->store().Raw("mi-dominio-web"));
}

TEST_F(SitesServiceTest, ALocalApplicationNeedsAnHttpAddress) {
  // In order: another scheme, no scheme, no host, no host but a path, and no URL at all. All get
  // the same message.
  for (const char* bad : {"ftp://x", "127.0.0.1:8080", "http://", "https:///ruta", "no es una url"}) {
    auto refused = node.Run(sites->PublishProxy("mi-app-local", bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "destino inválido: usa http://127.0.0.1:PUERTO") << bad;
  }
  EXPECT_FALSE(names->store().Raw("mi-app-local"));
  EXPECT_TRUE(sites->Sites().empty());

  const int presence = node.presenceUpdates;
  auto published = node.Run(sites->PublishProxy("Mi-App-Local", "HTTP://LocalHost:8080/app"));
  ASSERT_TRUE(published) << published.error().message;
  const Site& site = published->site;
  EXPECT_EQ(site.Name, "mi-app-local");
  EXPECT_EQ(site.Kind, "proxy");
  EXPECT_TRUE(site.Local);
  EXPECT_FALSE(site.Pinned);
  EXPECT_TRUE(site.Manifest.empty());
  EXPECT_EQ(site.Proxy, "http://localhost:8080/app");
  EXPECT_EQ(published->record.Kind, "proxy");
  // An application has no stored content to point at, so the target is empty and the record names
  // this node in Host instead.
  EXPECT_EQ(published->record.Target, "");
  EXPECT_EQ(published->record.Host, node.ID().ToBase58());
  EXPECT_GT(node.presenceUpdates, presence);
  EXPECT_EQ(open()->Find("mi-app-local"), site);
}

TEST_F(SitesServiceTest, RemovingASiteKeepsItsNameAndContent) {
  auto published = publish("mi-sitio-web", folder("web", {{"index.html", "hola"}}));
  ASSERT_TRUE(published) << published.error().message;
  const auto before = sites->Sites();

  int presence = node.presenceUpdates;
  // A name that is not in the index changes nothing and announces nothing.
  sites->RemoveSite("otro-nombre");
  sites->RemoveSite("Mi-Sitio-Web");  // the exact name only
  EXPECT_EQ(sites->Sites(), before);
  EXPECT_EQ(node.presenceUpdates, presence);

  sites->RemoveSite("mi-sitio-web");
  EXPECT_FALSE(sites->Find("mi-sitio-web"));
  EXPECT_EQ(node.presenceUpdates, presence + 1);
  EXPECT_TRUE(open()->Sites().empty());
  // Removing only ends the serving of the site: the signed record is untouched and the manifest
  // stays in the store.
  ASSERT_TRUE(names->store().Get("mi-sitio-web"));
  EXPECT_EQ(*names->store().Get("mi-sitio-web"), published->record);
  EXPECT_TRUE(store->Has(published->site.Manifest));
  EXPECT_TRUE(store->Has(stored("index.html", "hola").Hash));
}

TEST_F(SitesServiceTest, DeletingADomainDropsItsRecordAndSite) {
  auto published = publish("mi-sitio-web", folder("web", {{"index.html", "hola"}}));
  ASSERT_TRUE(published) << published.error().message;
  ASSERT_TRUE(names->store().Accept(foreign("de-otro-nodo", "texto", "x"), false));

  // One name was never registered and the other belongs to a different key. Both are refused
  // alike, and the foreign record must survive the attempt.
  for (const char* name : {"nunca-registrado", "de-otro-nodo"}) {
    auto refused = sites->DeleteDomain(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "sólo puedes crear buzones de dominios que posea este nodo") << name;
  }
  EXPECT_TRUE(names->store().Get("de-otro-nodo"));

  // Unlike RemoveSite, this accepts the name with capitals and suffix and normalises it before
  // looking it up.
  auto deleted = sites->DeleteDomain("Mi-Sitio-Web.korvel");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(names->store().Raw("mi-sitio-web"));
  EXPECT_FALSE(sites->Find("mi-sitio-web"));
}

TEST_F(SitesServiceTest, AViewedManifestIsRememberedWithoutServingIt) {
  const Manifest theirs = othersSite("web-ajena");
  // Filled by hand and unsigned: loadManifest is called directly here, without going through the
  // name store.
  names::Record record;
  record.Name = "web-ajena";
  record.Kind = "web";
  record.Target = put(theirs);

  auto loaded = node.Run(sites->loadManifest(record));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded->manifest, theirs);
  EXPECT_TRUE(loaded->candidates.empty());
  auto cached = sites->Find("web-ajena");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Kind, "web");
  EXPECT_EQ(cached->Manifest, record.Target);
  EXPECT_FALSE(cached->Local);
  EXPECT_FALSE(cached->Pinned);
  EXPECT_EQ(cached->Files, 2);
  // The two files of othersSite: 16 bytes of index.html and 6 of the logo.
  EXPECT_EQ(cached->Size, 16 + 6);
  EXPECT_EQ(open()->Find("web-ajena"), cached);
  // A remembered site is neither own nor pinned, so it appears in neither the served manifests nor
  // the local names.
  EXPECT_TRUE(sites->manifests().empty());
  EXPECT_TRUE(sites->LocalNames().empty());

  // An own site seen under a newer manifest stays own.
  auto own = publish("mi-sitio-web", folder("web", {{"index.html", "hola"}}));
  ASSERT_TRUE(own) << own.error().message;
  names::Record newer = own->record;
  // Points the node's own name at the other site's manifest. The entry is updated under the
  // record's name, though the manifest itself says web-ajena, and Local and Pinned must not be
  // reset on the way.
  newer.Target = record.Target;
  ASSERT_TRUE(node.Run(sites->loadManifest(newer)));
  auto mine = sites->Find("mi-sitio-web");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Manifest, record.Target);
  EXPECT_TRUE(mine->Local);
  EXPECT_TRUE(mine->Pinned);

  struct Case {
    const char* name;
    std::string target;
    const char* errorStart;
  };
  // The first target has the length of a hash but is not in the store, so it must be fetched and
  // there is nobody to ask. The second is in the store but does not parse. Only the start of the
  // message is compared, as the first goes on with the underlying cause.
  const Case cases[] = {
      {"web-perdida", std::string(64, 'a'), "no se pudo obtener el sitio de la red: "},
      {"web-rota", *store->PutBytes("{esto no es un manifiesto"), "manifiesto corrupto"},
  };
  for (const auto& c : cases) {
    names::Record r;
    r.Name = c.name;
    r.Kind = "web";
    r.Target = c.target;
    auto failed = node.Run(sites->loadManifest(r));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().message.starts_with(c.errorStart)) << failed.error().message;
    // A manifest that could not be loaded leaves no entry behind.
    EXPECT_FALSE(sites->Find(c.name)) << c.name;
  }
}

TEST_F(SitesServiceTest, SiteHintsNameOnlyAnotherPeer) {
  const auto other = p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().Public());
  names::Record r;
  r.Host = other.ToBase58();
  EXPECT_EQ(sites->siteHints(r), std::vector<p2p::PeerId>{other});
  // The node itself, a text that is not a peer id, and an empty host: none of them gives a peer to
  // ask, and none is an error.
  for (std::string host : {node.ID().ToBase58(), std::string("otro-nodo"), std::string()}) {
    r.Host = host;
    EXPECT_TRUE(sites->siteHints(r).empty()) << host;
  }
}

TEST_F(SitesServiceTest, OnlyStaticSitesAreReplicated) {
  for (const char* kind : {"proxy", "nodo"}) {
    const std::string name = std::string("ajeno-") + kind;
    // The record is put in the name store first, so the refusal comes from its kind and not from a
    // failed lookup.
    ASSERT_TRUE(names->store().Accept(foreign(name, kind, ""), false));
    auto refused = node.Run(sites->PinSite(name));
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().message, "sólo se pueden replicar webs estáticas") << kind;
    EXPECT_FALSE(sites->Find(name));
  }
  // With no record stored and no peers to ask, pinning stops at the name.
  auto unknown = node.Run(sites->PinSite("nadie-la-tiene"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "nombre no encontrado en la red");
}

TEST_F(SitesServiceTest, AReplicaNeedsEveryFileAndIsThenServed) {
  const std::string incomplete = put(othersSite("web-incompleta", {"img/logo.svg"}));
  ASSERT_TRUE(names->store().Accept(foreign("web-incompleta", "web", incomplete), false));
  auto missing = node.Run(sites->PinSite("web-incompleta"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::string("falta img/logo.svg: ") + cas::kNoPeerHasIt);
  // The manifest was loaded and remembered before the files were checked, so the site is listed,
  // but the missing logo keeps it from being pinned.
  ASSERT_TRUE(sites->Find("web-incompleta"));
  EXPECT_FALSE(sites->Find("web-incompleta")->Pinned);

  const std::string whole = put(othersSite("web-entera"));
  ASSERT_TRUE(names->store().Accept(foreign("web-entera", "web", whole), false));
  auto pinned = node.Run(sites->PinSite("Web-Entera"));
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_EQ(pinned->Name, "web-entera");
  EXPECT_EQ(pinned->Manifest, whole);
  EXPECT_TRUE(pinned->Pinned);
  EXPECT_FALSE(pinned->Local);
  EXPECT_EQ(open()->Find("web-entera"), pinned);

  // Served: own sites and replicas; own names: static and proxy sites alike.
  auto own = publish("mi-sitio-web", folder("web", {{"index.html", "hola"}}));
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_TRUE(node.Run(sites->PublishProxy("mi-app-local", "http://127.0.0.1:8080")));
  // The order is part of the check, and here it follows the site names. The proxy has no manifest
  // to offer, and web-incompleta is left out because it was never pinned.
  EXPECT_EQ(sites->manifests(), (std::vector<std::string>{own->site.Manifest, whole}));
  EXPECT_EQ(sites->LocalNames(), (std::vector<std::string>{"mi-app-local", "mi-sitio-web"}));
}

TEST_F(SitesServiceTest, TheIndexFileIsReadWithCare) {
  const fs::path state = dir.path() / kSitesFile;
  // The first entry is stored under a key that differs from its name, and the last has text where
  // a number belongs. Each is dropped on its own, without losing the good one between them.
  writeFile(state, R"({"sites": {
    "otro-nombre": {"name": "mi-sitio-web", "kind": "web", "manifest": "aa", "local": true, "pinned": true},
    "bien-puesta": {"name": "bien-puesta", "kind": "proxy", "local": true, "proxy": "http://127.0.0.1:9000/"},
    "mal-formada": {"name": "mal-formada", "kind": "web", "files": "muchos"}
  }})");
  auto loaded = open();
  ASSERT_EQ(loaded->Sites().size(), 1u);
  EXPECT_EQ(loaded->Sites()[0].Name, "bien-puesta");
  EXPECT_EQ(loaded->Sites()[0].Proxy, "http://127.0.0.1:9000/");
  EXPECT_FALSE(loaded->Find("otro-nombre"));
  EXPECT_FALSE(loaded->Find("mi-sitio-web"));

  // Cut short, so the file as a whole is not JSON. The service then starts empty and moves the
  // file aside instead of leaving it in place.
  writeFile(state, "{\"sites\": {");
  EXPECT_TRUE(open()->Sites().empty());
  EXPECT_FALSE(fs::exists(state));
  bool setAside = false;
  // The end of the new file name is not fixed, so the folder is searched by prefix.
  for (const auto& e : fs::directory_iterator(dir.path()))
    setAside |= e.path().filename().string().starts_with(std::string(kSitesFile) + ".corrupto-");
  EXPECT_TRUE(setAside);
}

}  // namespace
}  // namespace korvel::sites
