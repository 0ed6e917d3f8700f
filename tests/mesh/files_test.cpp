// File sharing between real korvel executables on loopback, through the
// portal's file API: uploads, catalogues, provider records and downloads,
// a lying provider, and hostile requests on both protocols and the routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cas/store.hpp"
#include "mesh/korvel_node.hpp"
#include "mesh/raw_peer.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "util/encoding.hpp"

#include <openssl/sha.h>

namespace korvel {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::Korvel;
using korvel::testing::randomBytes;
using korvel::testing::RawPeer;
using korvel::testing::Reply;
using korvel::testing::sendAndRead;
using korvel::testing::sha256Hex;
using korvel::testing::until;

// Raw peers in these tests both serve and open streams under these IDs, so they must match the
// node's own strings; with a wrong one, a handler here is not reached and an open gets no stream.
constexpr const char* kBlobProtocol = "/korvel/bloque/1.0.0";
constexpr const char* kCatalogProtocol = "/korvel/catalogo/1.0.0";
constexpr const char* kBoundary = "----frontera-de-prueba";

// One multipart body: a plain field and the given files.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& files) {
  // The plain field precedes the files, so a parser that took it for a file would show up in the
  // file counts checked below.
  return testing::multipartBody(kBoundary, files, {{"nota", "hola"}});
}

// The boundary here goes only into the content type. The body was already built around kBoundary,
// so passing another value makes the two disagree on purpose.
Reply upload(const Korvel& k, const std::string& body, const std::string& query = "",
             const std::string& boundary = kBoundary) {
  return testing::uploadFiles(k, body, boundary, query);
}

// Goes through Send because Korvel::Get has no way to set a Range header and gives up after 10
// seconds.
Reply get(const Korvel& k, const std::string& target, const std::string& range = "") {
  http::request<http::string_body> req(http::verb::get, target, 11);
  if (!range.empty()) req.set(http::field::range, range);
  return k.Send(std::move(req), 60s);
}

json::object download(const std::string& hash, const std::string& name, const std::string& peer) {
  json::object o;
  o["hash"] = hash;
  o["name"] = name;
  o["peer"] = peer;
  return o;
}

// Each test gets four nodes with fresh data directories, but only the seed is running when the
// body begins. The others cost no process until StartMember, which needs the seed up because its
// address is read from its log.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(seed.Start({"-semilla"})) << seed.Log(); }
  // Start only shows that the portal is up. The poll then waits until k itself lists the seed as
  // connected with its alias; the seed's view of k is not checked.
  bool StartMember(Korvel& k) {
    if (!k.Start({"-semillas", seed.DialAddr()})) return false;
    return until([&] { return k.Sees(seed); }, 30s, {&seed, &k});
  }
  // The target must have been started, since DialAddr is empty until its log has been read.
  bool Connect(Korvel& from, const Korvel& to) {
    json::object o;
    o["addr"] = to.DialAddr();
    return from.Post("/api/pares/conectar", o, 30s).status == 200;
  }

  Korvel seed{"semilla"}, ana{"ana"}, bea{"bea"}, carla{"carla"};
};

TEST_F(FilesTest, AFileSharedOnOneNodeIsListedAnnouncedAndDownloadedElsewhere) {
  ASSERT_TRUE(StartMember(ana)) << ana.Log();
  const std::string content = randomBytes(3 << 20, 7);
  const std::string hash = sha256Hex(content);

  // The first name is a full Windows path, of which only the last component may survive. The
  // second file is empty and has a non-ASCII name, used further down to check header encoding.
  auto added = upload(ana, multipart({{R"(C:\carpeta\fotos.bin)", content}, {"vacío.txt", ""}}));
  ASSERT_EQ(added.status, 200u) << describe(added);
  const auto& files = added.body.at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].at("hash"), hash.c_str());
  EXPECT_EQ(files[0].at("name"), "fotos.bin");
  EXPECT_EQ(files[0].at("size"), 3 << 20);
  EXPECT_EQ(files[0].at("shared"), true);
  EXPECT_EQ(files[1].at("hash"), sha256Hex("").c_str());

  // Bea asks Ana for her catalogue.
  ASSERT_TRUE(StartMember(bea)) << bea.Log();
  ASSERT_TRUE(Connect(bea, ana));
  auto catalog = bea.Get("/api/pares/" + ana.id + "/archivos");
  ASSERT_EQ(catalog.status, 200u) << describe(catalog);
  ASSERT_EQ(catalog.body.at("files").as_array().size(), 2u) << catalog.text;
  EXPECT_FALSE(catalog.body.at("files").as_array()[0].as_object().contains("origin"));

  // Ana is announced in the DHT as a provider of the blob: a peer that asks
  // the seed's DHT finds her, with an address to dial.
  RawPeer finder;
  // The seed is given by ID with no addresses, so the lookup depends on the connection that finder
  // opens to it below.
  auto dht = p2p::kad::Dht::Create(finder.host, [&] {
    p2p::kad::DhtConfig c;
    c.protocolPrefix = "/korvel";
    c.mode = p2p::kad::Mode::Client;
    c.bootstrapPeers.push_back({*p2p::PeerId::Parse(seed.id), {}});
    return c;
  }());
  dht->Start();
  ASSERT_TRUE(finder.Connect(seed));
  auto cid = cas::CID(hash);
  ASSERT_TRUE(cid);
  // The provider record may arrive some time after the upload, so the lookup is repeated. A record
  // without addresses does not count, as nobody could dial it.
  EXPECT_TRUE(until(
      [&] {
        // A fresh list for each attempt. The callback holds it by reference, which works because
        // Run blocks until the lookup is over.
        std::vector<p2p::PeerAddrs> found;
        std::function<void(const p2p::PeerAddrs&)> onFound = [&](const p2p::PeerAddrs& p) { found.push_back(p); };
        (void)finder.io.Run(dht->FindProviders(cid->Multihash(), 10, onFound));
        return std::any_of(found.begin(), found.end(),
                           [&](const p2p::PeerAddrs& p) { return p.id.ToBase58() == ana.id && !p.addrs.empty(); });
      },
      20s, {&seed, &ana}))
      << "ana is not among the providers";
  dht->Close();

  // Carla, who knows only the seed, downloads it without naming anyone.
  ASSERT_TRUE(StartMember(carla)) << carla.Log();
  auto got = carla.Post("/api/archivos/descargar", download(hash, "", ""), 60s);
  ASSERT_EQ(got.status, 200u) << describe(got) << carla.Log();
  // With no name in the request, the first 12 hex digits of the hash stand in for it.
  EXPECT_EQ(got.body.at("name"), hash.substr(0, 12).c_str());
  // Unlike an upload, a download is not shared onwards by default.
  EXPECT_EQ(got.body.at("shared"), false);
  EXPECT_EQ(got.body.at("size"), 3 << 20);

  auto whole = get(carla, "/api/archivos/" + hash);
  ASSERT_EQ(whole.status, 200u) << describe(whole);
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of binary twice.
  EXPECT_TRUE(whole.text == content) << "the bytes differ";
  EXPECT_EQ(whole.headers[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(whole.headers[http::field::content_disposition], "attachment; filename*=UTF-8''" + hash.substr(0, 12));
  // The sandbox policy keeps a browser from running scripts in a shared file with the portal's
  // origin.
  EXPECT_EQ(whole.headers["Content-Security-Policy"], "sandbox");
  // Byte ranges include both ends, so 100-199 is 100 bytes, the same as substr(100, 100). The
  // ver=1 query is what turns the disposition from attachment to inline.
  auto part = get(carla, "/api/archivos/" + hash + "?ver=1", "bytes=100-199");
  ASSERT_EQ(part.status, 206u) << describe(part);
  EXPECT_EQ(part.text, content.substr(100, 100));
  EXPECT_TRUE(part.headers[http::field::content_disposition].starts_with("inline; "));

  // Ana's own copy carries its name, percent-encoded.
  auto named = get(ana, "/api/archivos/" + std::string(files[1].at("hash").as_string()));
  // The í is U+00ED, bytes C3 AD in UTF-8, hence %C3%AD.
  EXPECT_EQ(named.headers[http::field::content_disposition], "attachment; filename*=UTF-8''vac%C3%ADo.txt");
  EXPECT_EQ(named.headers[http::field::content_type], "text/plain; charset=utf-8");

  // Unshared, then removed from the index: still served, under its hash.
  json::object off;
  off["shared"] = false;
  EXPECT_EQ(ana.Post("/api/archivos/" + hash + "/compartir", off).status, 200u);
  catalog = bea.Get("/api/pares/" + ana.id + "/archivos");
  EXPECT_EQ(catalog.body.at("files").as_array().size(), 1u) << catalog.text;
  http::request<http::string_body> del(http::verb::delete_, "/api/archivos/" + hash, 11);
  EXPECT_EQ(ana.Send(std::move(del)).status, 200u);
  // The 404 shows that the index entry is gone. The blob itself stays in the store, so the next
  // request succeeds, but the name went with the entry and the hash prefix replaces it.
  EXPECT_EQ(ana.Post("/api/archivos/" + hash + "/compartir", off).status, 404u);
  auto kept = get(ana, "/api/archivos/" + hash);
  EXPECT_EQ(kept.status, 200u);
  EXPECT_EQ(kept.headers[http::field::content_disposition], "attachment; filename*=UTF-8''" + hash.substr(0, 12));
}

TEST_F(FilesTest, AProviderThatLiesIsCaughtByTheHashAndAnotherIsTried) {
  ASSERT_TRUE(StartMember(ana)) << ana.Log();
  ASSERT_TRUE(StartMember(carla)) << carla.Log();
  const std::string content = randomBytes(1 << 20, 11);
  const std::string hash = sha256Hex(content);
  ASSERT_EQ(upload(ana, multipart({{"verdad.bin", content}})).status, 200u);
  ASSERT_TRUE(Connect(carla, ana));

  // A peer that announces the right size and sends other bytes.
  RawPeer liar;
  // Atomic because the handler runs while the test thread is blocked in Post, so on another
  // thread.
  auto asked = std::make_shared<std::atomic<int>>(0);
  liar.host->SetStreamHandler(kBlobProtocol, [asked](p2p::net::IncomingStream in) -> boost::asio::awaitable<void> {
    ++*asked;
    // A reply is one JSON line followed by the raw bytes. 1048576 is 1 << 20, exactly the size of
    // the real file, so neither the announced nor the received length gives the lie away; only the
    // hash can.
    std::string reply = R"({"size":1048576})"
                        "\n" +
                        std::string(1 << 20, 'x');
    (void)co_await in.stream->Write(boost::asio::buffer(reply));
    (void)co_await in.stream->CloseWrite();
  });
  ASSERT_TRUE(liar.Connect(carla));

  auto got = carla.Post("/api/archivos/descargar", download(hash, "verdad.bin", liar.ID()), 60s);
  ASSERT_EQ(got.status, 200u) << describe(got) << carla.Log();
  EXPECT_EQ(asked->load(), 1) << "the hinted liar was asked first\n" << carla.LogTail(30);
  // The origin is the peer named in the request, even though the accepted bytes cannot have come
  // from it.
  EXPECT_EQ(got.body.at("origin"), liar.ID().c_str());
  EXPECT_TRUE(get(carla, "/api/archivos/" + hash).text == content);

  // With only the liar to ask, the download fails and leaves nothing.
  const std::string other = randomBytes(1 << 20, 12);
  // No node holds this content, so there is no honest provider to fall back on.
  const std::string otherHash = sha256Hex(other);
  json::object onlyLiar = download(otherHash, "", liar.ID());
  auto refused = carla.Post("/api/archivos/descargar", onlyLiar, 60s);
  EXPECT_EQ(refused.status, 502u) << describe(refused);
  EXPECT_EQ(get(carla, "/api/archivos/" + otherHash).status, 404u);
  // Looks at the disk directly, because a partial download left behind would not show through the
  // portal.
  EXPECT_TRUE(std::filesystem::is_empty(carla.dir.path() / "bloques" / "tmp"));

  // A peer announcing more than any blob may be is not read at all: this
  // one would keep a reader waiting for half a minute.
  RawPeer boaster;
  boaster.host->SetStreamHandler(kBlobProtocol, [](p2p::net::IncomingStream in) -> boost::asio::awaitable<void> {
    // 9663676416 is 9 GiB, of which just 1 MiB is sent.
    std::string reply = R"({"size":9663676416})"
                        "\n" +
                        std::string(1 << 20, 'x');
    (void)co_await in.stream->Write(boost::asio::buffer(reply));
    // Keeps the stream open without an end, so a reader that accepted the size would sit waiting
    // for the rest. The 20 second bound below tells that case from an early refusal.
    boost::asio::steady_timer hold(co_await boost::asio::this_coro::executor, 30s);
    (void)co_await hold.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await in.stream->CloseWrite();
  });
  ASSERT_TRUE(boaster.Connect(carla));
  const auto started = std::chrono::steady_clock::now();
  auto boasted = carla.Post("/api/archivos/descargar", download(otherHash, "", boaster.ID()), 60s);
  EXPECT_EQ(boasted.status, 502u) << describe(boasted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(std::filesystem::is_empty(carla.dir.path() / "bloques" / "tmp"));
}

TEST_F(FilesTest, HostileRequestsAreRefusedOnRoutesAndProtocols) {
  ASSERT_TRUE(StartMember(ana)) << ana.Log();
  // A real file for the last target to hit: one level above the bloques directory,
  // ..%2Fsecreto.txt would name it. The 404 then means the path was refused, not that nothing was
  // there.
  std::ofstream(ana.dir.path() / "secreto.txt") << "no";

  // The slashes are encoded so that they stay inside one path segment until decoded. The 64
  // capital letters have the right length for a hash, but blobs are named in lower case.
  for (const std::string& target :
       std::vector<std::string>{"/api/archivos/..%2F..%2Fidentidad.key", "/api/archivos/" + std::string(64, 'A'),
                                "/api/archivos/abc", "/api/archivos/..%2Fsecreto.txt"}) {
    auto r = get(ana, target);
    EXPECT_EQ(r.status, 404u) << target << ": " << describe(r);
    EXPECT_EQ(r.body.at("error"), "no está en este nodo") << target;
  }

  // Multipart bodies that lie.
  EXPECT_EQ(upload(ana, "no es multipart", "", "").status, 400u);
  EXPECT_EQ(upload(ana, multipart({{"a.bin", "abc"}}), "", "otra-frontera").status, 400u);
  std::string cut = multipart({{"a.bin", "abc"}});
  // The closing line is 28 bytes: two dashes, the 22 of kBoundary, two dashes and CRLF. Cutting 20
  // leaves "------fr", so the file's content is whole and only the terminator is missing.
  cut.resize(cut.size() - 20);
  EXPECT_EQ(upload(ana, cut).status, 400u);
  // The file part in the cut body was complete, yet a refused upload must not leave it in the
  // index.
  EXPECT_TRUE(ana.Get("/api/archivos").body.at("files").as_array().empty());

  RawPeer raw;
  ASSERT_TRUE(raw.Connect(ana));
  // Each question uses a new stream, since a refused one may be reset. The "no stream" text
  // matches none of the expected answers, so a failed open cannot pass for a reset, which reads as
  // an empty string.
  auto ask = [&](const char* protocol, const std::string& line) {
    auto stream = raw.Open(ana, protocol);
    if (!stream) return std::string("no stream");
    return raw.io.Run(sendAndRead(*stream, line)).received;
  };
  // Malformed hashes get the same answer as an absent blob, so the asker learns nothing from the
  // difference.
  const std::string notHere = R"({"size":0,"error":"no lo tengo"})"
                              "\n";
  EXPECT_EQ(ask(kBlobProtocol, R"({"hash":"../identidad.key"})"
                               "\n"),
            notHere);
  EXPECT_EQ(ask(kBlobProtocol, R"({"hash":")" + std::string(64, 'F') + "\"}\n"), notHere);
  EXPECT_EQ(ask(kBlobProtocol, R"({"hash":7})"
                               "\n"),
            notHere);
  EXPECT_EQ(ask(kBlobProtocol, std::string(5000, '{') + "\n"), "") << "an oversized request is reset";
  EXPECT_EQ(ask(kCatalogProtocol, "{}\n"), "{\"files\":[]}\n");
  // Leading spaces are valid JSON, so here the length alone is the reason for the refusal.
  EXPECT_EQ(ask(kCatalogProtocol, std::string(5000, ' ') + "{}\n"), "");

  // A catalogue over its limit is refused, not read whole.
  raw.host->SetStreamHandler(kCatalogProtocol, [](p2p::net::IncomingStream in) -> boost::asio::awaitable<void> {
    // Well-formed JSON of just over 17 MiB, so the error checked below has to come from the size
    // and not from parsing.
    std::string huge = R"({"files":[")" + std::string(17 << 20, 'x') + "\"]}\n";
    (void)co_await in.stream->Write(boost::asio::buffer(huge));
    (void)co_await in.stream->CloseWrite();
  });
  auto catalog = ana.Get("/api/pares/" + raw.ID() + "/archivos");
  EXPECT_EQ(catalog.status, 502u) << describe(catalog);
  EXPECT_EQ(catalog.body.at("error"), "mensaje demasiado grande");
  EXPECT_EQ(ana.Get("/api/pares/no-es-un-par/archivos").status, 502u);
  // After all of the above the process must still be answering.
  EXPECT_EQ(ana.Get("/api/estado").status, 200u);
}

}  // namespace
}  // namespace korvel
