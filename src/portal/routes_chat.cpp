// The chat API: conversations, messages, sending (direct or to a group), and
// the groups: create, join by invite, leave.
#include <boost/json.hpp>

#include "chat/service.hpp"
#include "portal/server.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// "file": a file reference, or null or absent for none.
Result<std::optional<chat::FileRef>> fileField(const json::object& body) {
  const auto* v = field(body, "file");
  if (v == nullptr || v->is_null()) return std::optional<chat::FileRef>{};
  auto f = chat::FileRefFromJSON(*v);
  if (!f) return std::unexpected(f.error());
  return std::optional<chat::FileRef>(std::move(*f));
}

// Coarser than statusFor in the core routes: an internal error is 500 and everything else, an
// unavailable service included, is 400.
unsigned chatErrorStatus(const Error& e) { return e.kind == ErrorKind::Internal ? 500 : 400; }

}  // namespace

// Registers the chat and group routes. They all go through handle with its default guard, so the
// access checks are done before any of these bodies runs, and the work itself is left to the chat
// service.
void Server::chatRoutes() {
  handle("GET /api/chat", [this](Request&) -> asio::awaitable<Response> {
    json::array list;
    for (const auto& c : n_.Chat().Conversations()) list.push_back(chat::ToJSON(c));
    json::object o;
    o["conversations"] = std::move(list);
    co_return writeJSON(200, o);
  });

  handle("GET /api/chat/mensajes", [this](Request& req) -> asio::awaitable<Response> {
    json::array list;
    // "con" names the conversation and is passed on as it came; the service decides what an
    // unknown one gives.
    for (const auto& m : n_.Chat().Messages(req.Query("con"))) list.push_back(chat::ToJSON(m));
    json::object o;
    o["messages"] = std::move(list);
    co_return writeJSON(200, o);
  });

  handle("POST /api/chat/enviar", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto to = textField(*body, "to");
    auto group = textField(*body, "group");
    auto text = textField(*body, "text");
    auto file = fileField(*body);
    // The fields are read first and tested together, so one message covers whichever of them was
    // wrong.
    if (!to || !group || !text || !file) co_return fail(400, "cuerpo JSON inválido");
    // Just a starting value, since a Result can't be declared empty here; both branches overwrite
    // it.
    Result<chat::ChatMessage> sent = Fail("");
    // The group decides the way: if it is named, the message goes there and "to" is ignored, even
    // when both were sent.
    if (group->empty()) {
      sent = co_await n_.Chat().SendDirect(*to, *text, *file);
    } else {
      sent = co_await n_.Chat().SendGroup(*group, *text, *file);
    }
    if (!sent) co_return fail(400, sent.error().message);
    co_return writeJSON(200, chat::ToJSON(*sent));
  });

  handle("GET /api/grupos", [this](Request&) -> asio::awaitable<Response> {
    json::array list;
    for (const auto& g : n_.Chat().Groups()) list.push_back(chat::ToJSON(g));
    json::object o;
    o["groups"] = std::move(list);
    co_return writeJSON(200, o);
  });

  handle("POST /api/grupos", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto name = textField(*body, "name");
    if (!name) co_return fail(400, name.error().message);
    // Gives a pair, the group and its invite. The invite goes back in this answer so that the
    // creator can pass it on to others, who hand it to /api/grupos/unirse.
    auto made = n_.Chat().CreateGroup(*name);
    if (!made) co_return fail(chatErrorStatus(made.error()), made.error().message);
    json::object o;
    o["id"] = made->first.ID;
    o["name"] = made->first.Name;
    o["invite"] = made->second;
    co_return writeJSON(200, o);
  });

  handle("POST /api/grupos/unirse", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto invite = textField(*body, "invite");
    if (!invite) co_return fail(400, invite.error().message);
    // The invite is all the caller sends; the group's id and name in the answer come from the
    // joined group.
    auto joined = n_.Chat().JoinGroup(*invite);
    if (!joined) co_return fail(chatErrorStatus(joined.error()), joined.error().message);
    json::object o;
    o["id"] = joined->ID;
    o["name"] = joined->Name;
    co_return writeJSON(200, o);
  });

  handle("DELETE /api/grupos/{id}", [this](Request& req) -> asio::awaitable<Response> {
    // The id is taken from the path, so this route reads no body.
    auto left = n_.Chat().LeaveGroup(req.Param("id"));
    if (!left) co_return fail(400, left.error().message);
    json::object o;
    o["ok"] = true;
    co_return writeJSON(200, o);
  });
}

}  // namespace korvel::portal
