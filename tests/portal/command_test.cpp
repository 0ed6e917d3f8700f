// The executable opens the portal at start and closes it on a signal.
#include <regex>

#include "portal_fixture.hpp"
#include "support/process.hpp"

namespace korvel::portal {
namespace {

using korvel::testing::Process;
using korvel::testing::TempDir;

TEST(Command, OpensThePortalAndClosesItOnASignal) {
  TempDir dir;
  Process node(KORVEL_EXE, {"-datos", dir.path().string(), "-puerto", "0", "-http", "127.0.0.1:0", "-abrir=false"});
  // Waits for this host text on the error output before the regex runs, so the line with both
  // addresses must have been printed by the time it appears.
  ASSERT_TRUE(node.WaitForErr("midominio.quintra.localhost)")) << node.ErrSoFar();
  std::smatch m;
  // The matches in m point into this string, so it must stay alive and unchanged for as long as m
  // is read.
  std::string err = node.ErrSoFar();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Portal y API en http://127\.0\.0\.1:(\d+)/  ·  pasarela: http://NOMBRE\.localhost:(\d+)/)")))
      << err;
  // Port 0 lets the system choose, and both printed addresses must show the same chosen port.
  EXPECT_EQ(m[1], m[2]);

  // A second node may not start, and a busy portal address is reported.
  TempDir other;
  // Reuses the first node's port with a separate data directory, so the address is what the two
  // nodes contend for.
  std::string busy = "127.0.0.1:" + m[1].str();
  auto second = korvel::testing::RunProcess(
      KORVEL_EXE, {"-datos", other.path().string(), "-puerto", "0", "-http", busy, "-abrir=false"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("no se pudo abrir el portal en " + busy + ": "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("(¿ya hay otro Korvel abierto?)"), std::string::npos);

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(m[1]))});
  std::string request = "GET /api/sesion/info HTTP/1.1\r\nHost: " + busy + "\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_NE(res.body().find("\"logged_in\": false"), std::string::npos) << res.body();

  node.Signal(SIGTERM);
  auto r = node.Wait(std::chrono::seconds(10));
  // Exit code 0 shows that SIGTERM led to an orderly end; a process killed by the signal would not
  // exit normally.
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace korvel::portal
