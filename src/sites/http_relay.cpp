/*
 * Relays HTTP messages between the portal, a local web application and a mesh stream, holding
 * streamed answer bodies one piece at a time. Towards the application, a request is checked, sent
 * over a new TCP or TLS connection, and the answer's header is returned at once with a writeBody
 * that pulls the rest when called. Towards a peer, requests and answers cross a ByteStream through
 * an adapter that lets Beast read and write it. Both kinds of answer share one body pump, and the
 * connection or stream stays alive inside writeBody until the body ends. Hop-by-hop fields are
 * stripped at each crossing, so every message is framed anew.
 */
#include "sites/http_relay.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/scheme.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

namespace korvel::sites {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using AnswerParser = http::response_parser<http::buffer_body>;
using TLSStream = ssl::stream<beast::tcp_stream>;

// Pieces of a streamed body: what memory an answer may hold at once.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::string_view kCRLF = "\r\n";
// A chunk of size zero followed by an empty trailer, which is how a chunked body says it is
// complete.
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kTimeoutText = "la aplicación local no respondió a tiempo (timeout)";

// Beast's view of a ByteStream. The stream's coroutines are awaited on the
// executor the exchange runs on (streams handed to services may be used from
// any executor); a write sends at most kPieceBytes gathered into one buffer,
// so a message goes out in few frames.
class BeastStream {
 public:
  using executor_type = asio::any_io_executor;

  // Keeps only a pointer: the stream must outlive this object, and this object must outlive each
  // operation started on it, since the initiations capture this.
  BeastStream(p2p::ByteStream& stream, executor_type executor)
      : stream_(&stream), executor_(std::move(executor)) {}

  executor_type get_executor() const noexcept { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Fills just the first buffer that has room, which a read_some may do. If all are empty, into
    // ends with size zero and readOnce answers without reading.
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      into = *it;
      if (into.size() > 0) break;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, asio::mutable_buffer to) { start(readOnce(*stream_, to), std::move(handler)); }, token,
        into);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // The copy belongs to the operation, so Beast's buffers need not outlive this call. With
    // 100300 bytes to send, this call takes 65536 and reports that count; Beast then calls again
    // with the remaining 34764.
    std::string bytes(std::min(asio::buffer_size(buffers), kPieceBytes), '\0');
    asio::buffer_copy(asio::buffer(bytes), buffers);
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, std::string gathered) {
          start(writeOnce(*stream_, std::move(gathered)), std::move(handler));
        },
        token, std::move(bytes));
  }

 private:
  using Outcome = std::pair<ErrorCode, std::size_t>;

  static asio::awaitable<Outcome> readOnce(p2p::ByteStream& stream, asio::mutable_buffer into) {
    // An empty read succeeds with zero bytes at once instead of waiting on the stream for data it
    // has no place for.
    if (into.size() == 0) co_return Outcome{ErrorCode{}, 0};
    co_return co_await stream.ReadSome(into);
  }

  // bytes is taken by value so that it lives in the coroutine's frame until the write is over.
  static asio::awaitable<Outcome> writeOnce(p2p::ByteStream& stream, std::string bytes) {
    const ErrorCode ec = co_await stream.Write(asio::buffer(bytes));
    if (ec) co_return Outcome{ec, 0};
    // Write reports only an error, so success counts as the whole piece sent.
    co_return Outcome{ErrorCode{}, bytes.size()};
  }

  // Bridges a coroutine to Beast's completion handler: runs op as a coroutine of its own and calls
  // handler with its error and byte count.
  template <class Handler>
  void start(asio::awaitable<Outcome> op, Handler handler) {
    // The slot and the executor must be taken before handler is moved into complete; afterwards
    // there is nothing left to ask.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handlerExecutor = asio::get_associated_executor(handler, executor_);
    auto complete = [handler = std::move(handler)](std::exception_ptr failed, Outcome outcome) mutable {
      // An exception has no place in a handler's signature, so it arrives as a plain error code
      // with zero bytes.
      if (failed) outcome = Outcome{ErrorCode(asio::error::fault), 0};
      std::move(handler)(outcome.first, outcome.second);
    };
    // op runs on executor_, while the completion runs where the handler asks to. The bound slot
    // lets cancelling the outer operation reach the coroutine.
    asio::co_spawn(executor_, std::move(op),
                   asio::bind_cancellation_slot(slot, asio::bind_executor(handlerExecutor, std::move(complete))));
  }

  p2p::ByteStream* stream_;
  executor_type executor_;
};

// Only the application's connection has a deadline; a mesh stream carries
// its own.
void arm(BeastStream&, Clock::time_point) {}
// The deadline is a fixed point in time, so setting it again before every read never lengthens the
// exchange.
void arm(beast::tcp_stream& stream, Clock::time_point deadline) { stream.expires_at(deadline); }
// A TLS stream has no timer of its own; the one of the TCP stream beneath it covers the TLS reads
// and writes too.
void arm(TLSStream& stream, Clock::time_point deadline) { stream.next_layer().expires_at(deadline); }

// Statuses that HTTP defines as having no body: 101, 204 and 304 give true, 200 gives false.
bool headerOnlyStatus(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// The different ways in which a connection closed by the other side shows up, told apart from
// malformed data so that the messages can say which it was.
bool isStreamEnd(const ErrorCode& ec) {
  return ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

Error bodyError(const ErrorCode& ec) {
  if (ec == beast::error::timeout) return Error{std::string(kTimeoutText), ErrorKind::Timeout};
  if (isStreamEnd(ec))
    return Error{"la respuesta se cortó antes de terminar su cuerpo: " + ec.message(), ErrorKind::Unavailable};
  return Error{"error leyendo el cuerpo de la respuesta: " + ec.message(), ErrorKind::Unavailable};
}

Error headerError(const ErrorCode& ec) {
  if (ec == beast::error::timeout) return Error{std::string(kTimeoutText), ErrorKind::Timeout};
  if (ec == http::error::header_limit)
    return Error{"la cabecera de la respuesta es demasiado grande", ErrorKind::Unavailable};
  if (isStreamEnd(ec)) return Error{"la conexión se cerró sin respuesta: " + ec.message(), ErrorKind::Unavailable};
  return Error{"respuesta HTTP no válida: " + ec.message(), ErrorKind::Unavailable};
}

// The limits and skip must be set before the first byte is parsed. One parser serves one message
// only, hence a new one for each answer.
std::unique_ptr<AnswerParser> newAnswerParser(bool head) {
  auto parser = std::make_unique<AnswerParser>();
  parser->header_limit(static_cast<std::uint32_t>(kMaxHTTPHeaderBytes));
  // Beast's default limit would otherwise end a large answer with an error.
  parser->body_limit(boost::none);  // streamed, never held
  // The answer to a HEAD may declare a Content-Length yet carries no body; without this the parser
  // would wait for bytes that never come.
  if (head) parser->skip(true);
  return parser;
}

// Copies piece after piece of the answer's body into w, then reports how the
// body ended. Memory stays at one piece plus the read buffer.
template <class Stream>
asio::awaitable<Result<void>> pumpBody(Stream& stream, beast::flat_buffer& buffer, AnswerParser& parser,
                                       portal::BodyWriter& w, Clock::time_point deadline) {
  std::string piece(kPieceBytes, '\0');
  while (!parser.is_done()) {
    // The parser writes the body straight into piece through this window, moving data forward and
    // lowering size as it goes, so the window is set up again for each read.
    auto& window = parser.get().body();
    window.data = piece.data();
    window.size = piece.size();
    arm(stream, deadline);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // What the parser used up of the window: if 64536 of its 65536 bytes are left, 1000 arrived.
    const std::size_t got = piece.size() - window.size;
    // The parser outlives piece, so it is not left with a pointer into it.
    window.data = nullptr;
    window.size = 0;
    if (ec == ssl::error::stream_truncated) {
      // A server that ends an unframed body by closing without TLS's
      // goodbye: the end is the close, as on a plain connection.
      ErrorCode eofEc;
      // put_eof accepts the end only for a body that runs up to the close. One with an unfinished
      // Content-Length or chunk still gives partial_message, so a cut answer remains an error.
      parser.put_eof(eofEc);
      ec = eofEc;
    }
    // A full window is no failure: the piece is passed on and the next turn offers room again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(bodyError(ec));
    // A read may take in nothing but framing, such as a chunk's header. Empty pieces are not
    // passed on, because in chunked framing a chunk of size zero ends the body.
    if (got > 0) {
      const std::string_view bytes(piece.data(), got);
      // The next read starts only after this write is done, so a slow receiver slows the reading
      // down instead of filling memory.
      Result<void> sent = co_await w.Write(bytes);
      if (!sent) co_return sent;
    }
  }
  co_return Result<void>();
}

// The Response for an answer whose header the parser holds.
portal::Response responseOf(const AnswerParser& parser) {
  portal::Response res;
  // Copies the header rather than moving it, since the parser is still needed to read the body.
  res.msg.base() = parser.get().base();
  RemoveHopByHop(res.msg);
  // A body of unknown length (chunked, or up to the close) has no
  // Content-Length: the server frames it anew.
  if (!parser.is_done() && !parser.content_length()) res.msg.erase(http::field::content_length);
  return res;
}

// Set as writeBody for answers that are already complete. A writeBody that writes nothing differs
// from an empty one: WriteResponse then keeps the declared Content-Length instead of computing it
// from the empty body.
asio::awaitable<Result<void>> nothingToWrite(portal::BodyWriter&) { co_return Result<void>(); }

// One connection to the application, alive while its answer's body is being
// streamed.
template <class Stream>
struct AppExchange {
  // The deadline comes first because whatever follows is handed to the stream's constructor, whose
  // arguments differ between TCP and TLS.
  template <class... Args>
  explicit AppExchange(Clock::time_point until, Args&&... args)
      : stream(std::forward<Args>(args)...), deadline(until) {}

  void Close() {
    // The result of the shutdown is ignored: the other side may already have closed, and the
    // socket is closed next in either case.
    ErrorCode ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).close();
  }

  Stream stream;
  Clock::time_point deadline;
  // Shared by the header read and the body reads: bytes of the body that arrive along with the
  // header wait here, so both must use this same buffer.
  beast::flat_buffer buffer;
  std::unique_ptr<AnswerParser> parser;
};

// x is taken by value, so the connection lives as long as this coroutine. It is closed after the
// pump whether the body came whole or failed.
template <class Stream>
asio::awaitable<Result<void>> streamAppBody(std::shared_ptr<AppExchange<Stream>> x, portal::BodyWriter& w) {
  Result<void> done = co_await pumpBody(x->stream, x->buffer, *x->parser, w, x->deadline);
  x->Close();
  co_return done;
}

Error connectError(const ErrorCode& ec) {
  if (ec == beast::error::timeout) return Error{std::string(kTimeoutText), ErrorKind::Timeout};
  return Error{"no se pudo conectar con la aplicación local: " + ec.message(), ErrorKind::Unavailable};
}

// Connects, does the TLS handshake if there is one, sends the request and reads the answer's
// header; the body is left on the connection for writeBody. On an early return the last reference
// to x goes, and the socket closes with it.
template <class Stream>
asio::awaitable<Result<portal::Response>> exchange(std::shared_ptr<AppExchange<Stream>> x,
                                                   tcp::resolver::results_type endpoints, HTTPRequest req,
                                                   std::string host) {
  auto& tcpStream = beast::get_lowest_layer(x->stream);
  // All steps share one budget: with ten seconds in total and three spent connecting, seven remain
  // for the handshake, the request and the answer.
  tcpStream.expires_at(x->deadline);
  auto [cec, endpoint] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return std::unexpected(connectError(cec));

  if constexpr (std::is_same_v<Stream, TLSStream>) {
    // Parsing host as an address is only a test: an error means that it is a name.
    ErrorCode ipEc;
    (void)asio::ip::make_address(host, ipEc);
    // Names go in SNI; addresses may not.
    if (ipEc && !SSL_set_tlsext_host_name(x->stream.native_handle(), host.c_str()))
      co_return Fail("no se pudo preparar TLS para " + host, ErrorKind::Internal);
    x->stream.set_verify_mode(ssl::verify_peer);
    // The certificate must be issued for this very host, besides having a chain that verifies.
    x->stream.set_verify_callback(ssl::host_name_verification(host));
    tcpStream.expires_at(x->deadline);
    auto [hec] = co_await x->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec == beast::error::timeout) co_return Fail(std::string(kTimeoutText), ErrorKind::Timeout);
    if (hec) co_return Fail("TLS con la aplicación local falló: " + hec.message(), ErrorKind::Unavailable);
  }

  tcpStream.expires_at(x->deadline);
  auto [wec, wn] = co_await http::async_write(x->stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec == beast::error::timeout) co_return Fail(std::string(kTimeoutText), ErrorKind::Timeout);
  if (wec)
    co_return Fail("no se pudo enviar la petición a la aplicación local: " + wec.message(), ErrorKind::Unavailable);

  // The answer's header does not tell that it replies to a HEAD, so the parser has to be told from
  // the request.
  const bool head = req.method() == http::verb::head;
  while (true) {
    // Each interim answer uses up a parser, while x->buffer is kept since it may already hold the
    // start of the next one. For 100, 103, 200 the loop runs three times; 101 ends it, as no other
    // answer follows it.
    x->parser = newAnswerParser(head);
    tcpStream.expires_at(x->deadline);
    auto [rec, rn] =
        co_await http::async_read_header(x->stream, x->buffer, *x->parser, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return std::unexpected(headerError(rec));
    const unsigned status = x->parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status / 100 != 1 || status == 101) break;
  }

  portal::Response res = responseOf(*x->parser);
  if (x->parser->is_done()) {
    x->Close();
    res.writeBody = nothingToWrite;
  } else {
    // The closure's copy of x keeps the connection open until the body is asked for. If the
    // Response is dropped unread, the connection goes with it.
    res.writeBody = [x](portal::BodyWriter& w) { return streamAppBody(x, w); };
  }
  co_return res;
}

// Checks and frames a request for the application; an error when it may
// not be sent.
Result<void> prepareForApp(HTTPRequest& req, boost::urls::url_view app) {
  if (req.method() == http::verb::connect)
    return Fail("el método CONNECT no se reenvía a la aplicación local", ErrorKind::Invalid);
  const std::string_view target = req.target();
  // Refuses the other forms of target, such as a whole URL or "*".
  if (!target.starts_with('/'))
    return Fail("el destino de la petición debe ser una ruta que empiece por «/»", ErrorKind::Invalid);
  const bool clean = std::none_of(target.begin(), target.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character; as unsigned it is 195 and is let through.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  if (!clean) return Fail("el destino de la petición contiene caracteres no válidos", ErrorKind::Invalid);
  // Must come before keep_alive below, which adds "Connection: close": in the opposite order that
  // field would be erased again.
  RemoveHopByHop(req);
  // A Host already in the request is kept; the application's own is only a fallback.
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, std::string(app.encoded_host_and_port()));
  req.version(11);
  req.keep_alive(false);  // one request per connection
  try {
    // Sets Content-Length from the body actually held. It throws for a TRACE that has a body,
    // which becomes an ordinary error here.
    req.prepare_payload();
  } catch (const std::exception& e) {
    return Fail(std::string("petición no válida: ") + e.what(), ErrorKind::Invalid);
  }
  return {};
}

// A resolution that gives up at the deadline. The timer's handler may run
// after the resolution is over, so both share what it touches.
struct Resolution {
  explicit Resolution(const asio::any_io_executor& executor) : resolver(executor) {}
  tcp::resolver resolver;
  // Tells a resolution cancelled by the timer from one that failed by itself, as the resolver's
  // own error code would not.
  bool expired = false;
};

asio::awaitable<Result<tcp::resolver::results_type>> resolveBefore(std::string host, std::string port,
                                                                   Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto r = std::make_shared<Resolution>(executor);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([r](const ErrorCode& ec) {
    // An error here means that the timer was cancelled because the resolution finished first.
    if (ec) return;
    r->expired = true;
    r->resolver.cancel();
  });
  auto [ec, results] = co_await r->resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // Checked before ec, since a cancelled resolution also reports an error, which would hide that
  // time ran out.
  if (r->expired) co_return Fail(std::string(kTimeoutText), ErrorKind::Timeout);
  if (ec) co_return Fail(fmt::format("no se pudo resolver {}: {}", host, ec.message()), ErrorKind::Unavailable);
  co_return results;
}

// Turns a timeout into a point in time without overflow. Zero or less gives now, so the deadline
// has already passed; a timeout too large to add gives the clock's maximum.
Clock::time_point deadlineAfter(Clock::duration timeout) {
  const auto now = Clock::now();
  if (timeout <= Clock::duration::zero()) return now;
  // Compares with the room left up to the maximum, because computing now + timeout first could
  // itself overflow.
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

ssl::context& tlsContext() {
  // Built on first use and shared by all TLS connections, so the system's certificates are loaded
  // once.
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ErrorCode ec;
    // Without the system's roots no certificate passes: still safe.
    c.set_default_verify_paths(ec);
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return context;
}

Error streamError(std::string_view what, const ErrorCode& ec) {
  return Error{fmt::format("{}: {}", what, ec.message()), ErrorKind::Unavailable};
}

// The Content-Length as a number, or nothing unless the whole text is digits that fit: "120" gives
// 120, while "12a", "+5" and an empty value give nothing, and WriteResponse then sends chunks.
std::optional<std::uint64_t> declaredLength(const http::fields& fields) {
  auto it = fields.find(http::field::content_length);
  if (it == fields.end()) return std::nullopt;
  const std::string_view text = it->value();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// How WriteResponse frames the pieces of a streamed body.
struct Framing {
  // Set: the bytes go out as they are, up to this count. Empty: each piece is sent as a chunk.
  std::optional<std::uint64_t> length;
  // Never above length when there is one, so the subtraction in writePiece cannot wrap.
  std::uint64_t written = 0;
  std::string chunk;  // a chunk's framing and bytes, sent as one write
};

asio::awaitable<Result<void>> writePiece(p2p::ByteStream& stream, Framing& framing, std::string_view bytes) {
  ErrorCode ec;
  if (framing.length) {
    // With a length of 100 and 60 written, a piece of 50 exceeds the 40 left and is refused before
    // any of it is sent; the reader would take the excess for the start of another message.
    if (bytes.size() > *framing.length - framing.written)
      co_return Fail("la respuesta excede su Content-Length", ErrorKind::Internal);
    ec = co_await stream.Write(asio::buffer(bytes.data(), bytes.size()));
  } else {
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    framing.chunk = fmt::format("{:x}\r\n", bytes.size());
    framing.chunk.append(bytes);
    framing.chunk.append(kCRLF);
    ec = co_await stream.Write(asio::buffer(framing.chunk));
    framing.chunk.clear();
  }
  if (ec) co_return std::unexpected(streamError("no se pudo escribir la respuesta en el flujo", ec));
  framing.written += bytes.size();
  co_return Result<void>();
}

// An answer read off a mesh stream, alive while its body is being streamed.
struct StreamAnswer {
  // Emptied once the body has been read or has failed, which is how a second call of
  // streamMeshBody is noticed.
  p2p::ByteStreamPtr stream;
  beast::flat_buffer buffer;
  std::unique_ptr<AnswerParser> parser;
};

asio::awaitable<Result<void>> streamMeshBody(std::shared_ptr<StreamAnswer> x, portal::BodyWriter& w) {
  if (!x->stream) co_return Fail("el cuerpo de la respuesta ya se leyó", ErrorKind::Internal);
  // The adapter used for the header was local to ReadResponse. A new one can carry on because the
  // bytes read ahead are in x->buffer, not in the adapter.
  BeastStream beastStream(*x->stream, co_await asio::this_coro::executor);
  Result<void> done = co_await pumpBody(beastStream, x->buffer, *x->parser, w, Clock::time_point::max());
  if (!done) {
    // After a failure the rest of the stream is of no use, so it is reset; a body read to its end
    // gets the orderly CloseWrite below.
    x->stream->Reset();
    x->stream.reset();
    co_return done;
  }
  const ErrorCode ec = co_await x->stream->CloseWrite();
  (void)ec;  // the answer is whole; the other side may have gone already
  x->stream.reset();
  co_return done;
}

}  // namespace

void RemoveHopByHop(http::fields& fields) {
  // Names are collected first and erased afterwards, as copies: erasing during the walk would
  // invalidate the iterators and the views into the fields.
  std::vector<std::string> named;
  const auto [first, last] = fields.equal_range(http::field::connection);
  for (auto f = first; f != last; ++f) {
    std::string_view rest = f->value();
    while (!rest.empty()) {
      // A Connection field lists further fields meant for this hop only: "close, X-Token" gives
      // "close" and "X-Token", and a field called X-Token is then erased too. Names that match no
      // field do nothing.
      const std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) named.emplace_back(token);
    }
  }
  for (const auto& f : fields) {
    const std::string_view name = f.name_string();
    if (name.size() >= 6 && beast::iequals(name.substr(0, 6), "proxy-")) named.emplace_back(name);
  }
  for (const auto& name : named) fields.erase(name);
  // With Transfer-Encoding gone the message no longer says how its body is framed, so whoever
  // sends it on must set a length or chunking after this call.
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::te, http::field::trailer,
                 http::field::transfer_encoding, http::field::upgrade})
    fields.erase(f);
}

// Its result can be given to ForwardToApp as resolved, which then connects to those endpoints
// without a lookup of its own.
asio::awaitable<Result<tcp::resolver::results_type>> ResolveHost(std::string host, std::string port,
                                                                 std::chrono::steady_clock::duration timeout) {
  co_return co_await resolveBefore(std::move(host), std::move(port), deadlineAfter(timeout));
}

asio::awaitable<Result<portal::Response>> ForwardToApp(boost::urls::url_view app, HTTPRequest req,
                                                       std::chrono::steady_clock::duration timeout,
                                                       std::optional<tcp::resolver::results_type> resolved) {
  // Fixed once, before the lookup, and passed down to the last read of the body, so a slow
  // receiver of the body spends from the same time.
  const auto deadline = deadlineAfter(timeout);
  const bool tls = app.scheme_id() == boost::urls::scheme::https;
  if (!tls && app.scheme_id() != boost::urls::scheme::http)
    co_return Fail("la dirección de la aplicación local debe empezar por http:// o https://", ErrorKind::Invalid);
  // host_address gives an IPv6 address without its brackets, "::1" for "[::1]", as the resolver
  // and the TLS checks need it.
  std::string host = app.host_address();
  if (host.empty()) co_return Fail("la dirección de la aplicación local no tiene máquina", ErrorKind::Invalid);
  const std::string port = app.has_port() ? std::string(app.port()) : std::string(tls ? "443" : "80");
  // Done before the lookup, so a request that may not be sent causes no network traffic.
  Result<void> prepared = prepareForApp(req, app);
  if (!prepared) co_return std::unexpected(prepared.error());

  Result<tcp::resolver::results_type> endpoints = resolved ? std::move(*resolved) : tcp::resolver::results_type();
  if (!resolved) endpoints = co_await resolveBefore(host, port, deadline);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto executor = co_await asio::this_coro::executor;
  if (tls) {
    auto x = std::make_shared<AppExchange<TLSStream>>(deadline, executor, tlsContext());
    co_return co_await exchange(std::move(x), std::move(*endpoints), std::move(req), std::move(host));
  }
  auto x = std::make_shared<AppExchange<beast::tcp_stream>>(deadline, executor);
  co_return co_await exchange(std::move(x), std::move(*endpoints), std::move(req), std::move(host));
}

asio::awaitable<Result<void>> WriteRequest(p2p::ByteStream& stream, HTTPRequest req) {
  // The same limit that ReadRequest sets on its parser, applied here before the first byte is
  // sent.
  if (req.body().size() > kMaxForwardedBodyBytes)
    co_return Fail(std::string(portal::kBodyTooLarge), ErrorKind::Invalid);
  RemoveHopByHop(req);
  req.version(11);
  try {
    req.prepare_payload();
  } catch (const std::exception& e) {
    co_return Fail(std::string("petición no válida: ") + e.what(), ErrorKind::Invalid);
  }
  BeastStream beastStream(stream, co_await asio::this_coro::executor);
  auto [ec, n] = co_await http::async_write(beastStream, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(streamError("no se pudo enviar la petición por el flujo", ec));
  co_return Result<void>();
}

asio::awaitable<Result<HTTPRequest>> ReadRequest(p2p::ByteStream& stream, std::string buffered) {
  beast::flat_buffer buffer;
  // Bytes already taken off the stream go in front: if buffered holds "GET / HT", the parser
  // continues with whatever the stream brings next.
  const auto room = buffer.prepare(buffered.size());
  asio::buffer_copy(room, asio::buffer(buffered));
  buffer.commit(buffered.size());
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHTTPHeaderBytes));
  parser.body_limit(kMaxForwardedBodyBytes);
  BeastStream beastStream(stream, co_await asio::this_coro::executor);
  auto [ec, n] = co_await http::async_read(beastStream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == http::error::header_limit) co_return Fail("la cabecera de la petición es demasiado grande");
  if (ec == http::error::body_limit) co_return Fail(std::string(portal::kBodyTooLarge));
  if (ec && isStreamEnd(ec)) co_return std::unexpected(streamError("la petición llegó incompleta", ec));
  // Any error of Beast's HTTP category means that the text itself was malformed; what remains
  // after this comes from the stream.
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category())
    co_return Fail("petición HTTP mal formada: " + ec.message());
  if (ec) co_return std::unexpected(streamError("no se pudo leer la petición del flujo", ec));
  HTTPRequest req = parser.release();
  RemoveHopByHop(req);
  co_return req;
}

asio::awaitable<Result<portal::Response>> ReadResponse(p2p::ByteStreamPtr stream) {
  auto x = std::make_shared<StreamAnswer>();
  x->stream = std::move(stream);
  x->parser = newAnswerParser(false);
  BeastStream beastStream(*x->stream, co_await asio::this_coro::executor);
  auto [ec, n] =
      co_await http::async_read_header(beastStream, x->buffer, *x->parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    // The stream is owned here, so without a header there is no one else left to end it.
    x->stream->Reset();
    co_return std::unexpected(headerError(ec));
  }
  portal::Response res = responseOf(*x->parser);
  if (x->parser->is_done()) {
    res.writeBody = nothingToWrite;
  } else {
    // The closure keeps the stream and the bytes read ahead alive until streamMeshBody has run.
    res.writeBody = [x](portal::BodyWriter& w) { return streamMeshBody(x, w); };
  }
  co_return res;
}

asio::awaitable<Result<void>> WriteResponse(p2p::ByteStream& stream, portal::Response res) {
  RemoveHopByHop(res.msg);
  res.msg.version(11);
  BeastStream beastStream(stream, co_await asio::this_coro::executor);
  const bool noBody = headerOnlyStatus(res.msg.result_int());
  // Three framings follow: no body at all for statuses that forbid one, the body held in msg with
  // its computed length, or a streamed body sent below by its declared length or in chunks.
  if (noBody || !res.writeBody) {
    if (noBody) {
      res.msg.body().clear();
      res.msg.erase(http::field::content_length);
    } else {
      res.msg.prepare_payload();
    }
    auto [ec, n] = co_await http::async_write(beastStream, res.msg, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(streamError("no se pudo escribir la respuesta en el flujo", ec));
    co_return Result<void>();
  }

  Framing framing;
  framing.length = declaredLength(res.msg);
  if (!framing.length) {
    // A value that could not be parsed must not travel beside the chunked encoding, as the two
    // would contradict each other.
    res.msg.erase(http::field::content_length);
    res.msg.chunked(true);
  }
  // Only the header goes through Beast; the body's pieces are framed by writePiece. The serializer
  // refers to header, which therefore has to outlive it.
  http::response<http::empty_body> header(std::move(res.msg.base()));
  http::response_serializer<http::empty_body> serializer(header);
  auto [hec, hn] = co_await http::async_write_header(beastStream, serializer, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) co_return std::unexpected(streamError("no se pudo escribir la respuesta en el flujo", hec));

  // The writer refers to stream and framing, which stay valid because writeBody is awaited within
  // this function.
  portal::BodyWriter writer([&stream, &framing](std::string_view bytes) { return writePiece(stream, framing, bytes); });
  Result<void> done;
  try {
    done = co_await res.writeBody(writer);
  } catch (const std::exception& e) {
    done = Fail(e.what(), ErrorKind::Internal);
  }
  // Leaving without the last chunk is deliberate in effect: a chunked body that failed halfway
  // stays visibly unfinished, so the reader does not take it for a whole one.
  if (!done) co_return done;
  // A body shorter than its Content-Length (the answer to a HEAD) is left
  // as it is: the reader sees where it ends.
  if (!framing.length) {
    const ErrorCode ec = co_await stream.Write(asio::buffer(kLastChunk.data(), kLastChunk.size()));
    if (ec) co_return std::unexpected(streamError("no se pudo escribir la respuesta en el flujo", ec));
  }
  co_return Result<void>();
}

}  // namespace korvel::sites
