// The connection's own commands: liveness, authentication, protocol
// version and the client's name. None of them calls the store.

#include <cstdint>
#include <optional>
#include <string>

#include "server/commands/registry.h"
#include "server/commands/reply.h"
#include "server/commands/words.h"

namespace lumarith::server {
namespace {

// The arity in the table is only a minimum of one word, so the upper bound is checked here. PING
// answers PONG, PING hi answers hi as a bulk string, and PING a b is refused as wrong arity.
Kind Ping(ServerContext&, const Args& args, Session*, Reply& r) {
  if (args.size() > 2) {
    WrongArity(r, args[0]);
  } else if (args.size() == 2) {
    r.Bulk(args[1]);
  } else {
    r.Simple("PONG");
  }
  return Kind::kDone;
}

// args[1] is read without a check because the table's arity of exactly 2 is enforced by the
// dispatcher before the handler runs.
Kind Echo(ServerContext&, const Args& args, Session*, Reply& r) {
  r.Bulk(args[1]);
  return Kind::kDone;
}

// kClose asks the caller to close only once the reply appended here has been sent, so the client
// still receives its OK.
Kind Quit(ServerContext&, const Args&, Session*, Reply& r) {
  r.Ok();
  return Kind::kClose;
}

// Succeeds without changing anything, since 0 is the only index accepted: SELECT 0 answers OK,
// SELECT 1 is out of range, and SELECT x is not an integer.
Kind Select(ServerContext&, const Args& args, Session*, Reply& r) {
  uint64_t index = 0;
  if (!ParseU64(args[1], &index)) {
    NotInteger(r);
  } else if (index != 0) {
    r.Error("ERR DB index is out of range");
  } else {
    r.Ok();
  }
  return Kind::kDone;
}

// Checks a password for user `user` ("default" is the only one).
bool CheckPassword(const ServerContext& ctx, std::string_view user,
                   std::string_view password) {
  // Both comparisons are finished before their results are combined. Folding the calls into one &&
  // expression would skip the password comparison for an unknown user and let the response time
  // tell the two cases apart.
  const bool user_ok = ConstantTimeEquals(user, "default");
  const bool password_ok = ConstantTimeEquals(password, ctx.config->password);
  return user_ok && password_ok;
}

// Takes AUTH password or AUTH user password; the table's minimum of two words guarantees that a
// password is present. A failed attempt leaves the session's state as it was, so a connection that
// had already authenticated stays authenticated.
Kind Auth(ServerContext& ctx, const Args& args, Session* s, Reply& r) {
  if (args.size() > 3) {
    r.Error("ERR syntax error");
    return Kind::kDone;
  }
  // Must come before the comparison: with an empty configured password, an empty password from the
  // client would otherwise match.
  if (ctx.config->password.empty()) {
    r.Error(
        "ERR AUTH <password> called without any password configured for the "
        "default user. Are you sure your configuration is correct?");
    return Kind::kDone;
  }
  // With two words the user is implied, and with three it is args[1]. The password is the last
  // word in both forms, which is why args.back() serves either.
  const std::string_view user = args.size() == 3 ? args[1] : "default";
  if (CheckPassword(ctx, user, args.back())) {
    s->authenticated = true;
    r.Ok();
  } else {
    r.Error("WRONGPASS invalid username-password pair or user is disabled.");
  }
  return Kind::kDone;
}

// Accepts bytes from '!' (0x21) to '~' (0x7e). Bytes of 0x80 and above fail whether char is signed
// or not, being negative in one case and above '~' in the other. An empty name passes, as the loop
// finds nothing to refuse.
bool ValidClientName(std::string_view name) {
  for (char c : name) {
    if (c < '!' || c > '~') return false;  // no spaces or control bytes
  }
  return true;
}

// Gathers the version, credentials and name into locals and checks them all before it touches the
// session. A HELLO refused for any reason, such as a bad name after a correct AUTH, therefore
// leaves protocol, authentication and name unchanged. Keep new checks above the first assignment
// to the session.
Kind Hello(ServerContext& ctx, const Args& args, Session* s, Reply& r) {
  // A bare HELLO keeps the current protocol and only reports it.
  int proto = s->proto;
  size_t i = 1;
  if (args.size() > 1) {
    uint64_t version = 0;
    if (!ParseU64(args[1], &version)) {
      r.Error("ERR Protocol version is not an integer or out of range");
      return Kind::kDone;
    }
    if (version != 2 && version != 3) {
      r.Error("NOPROTO unsupported protocol version");
      return Kind::kDone;
    }
    proto = static_cast<int>(version);
    // Options start after the version. Without a version there are no further words, so the option
    // loop does not run.
    i = 2;
  }
  std::optional<std::string_view> name;
  bool auth_ok = s->authenticated;
  for (; i < args.size(); ++i) {
    const bool more = i + 1 < args.size();
    // AUTH takes two words after it and SETNAME one; an option cut short falls through to the
    // syntax error. In HELLO 3 AUTH default pw SETNAME app, i goes from 2 to 4 inside the AUTH
    // branch, the loop moves it to 5, and SETNAME reads word 6.
    if (Is(args[i], "AUTH") && i + 2 < args.size()) {
      // With no password configured, AUTH is refused here rather than compared with an empty
      // string.
      if (ctx.config->password.empty() ||
          !CheckPassword(ctx, args[i + 1], args[i + 2])) {
        r.Error(
            "WRONGPASS invalid username-password pair or user is disabled.");
        return Kind::kDone;
      }
      // Recorded only locally, because a later option may still make the whole command fail.
      auth_ok = true;
      i += 2;
    } else if (Is(args[i], "SETNAME") && more) {
      name = args[i + 1];
      ++i;
    } else {
      r.Error("ERR Syntax error in HELLO option '" + std::string(args[i]) +
              "'");
      return Kind::kDone;
    }
  }
  // The command is reachable before authentication, so it must itself insist on either an earlier
  // login or an AUTH option in this call.
  if (!auth_ok) {
    r.Error(
        "NOAUTH HELLO must be called with the client already authenticated, "
        "otherwise the HELLO <proto> AUTH <user> <pass> option can be used "
        "to authenticate the client and select the RESP protocol version at "
        "the same time");
    return Kind::kDone;
  }
  if (name.has_value() && !ValidClientName(*name)) {
    r.Error(
        "ERR Client names cannot contain spaces, newlines or special "
        "characters.");
    return Kind::kDone;
  }
  // From here on nothing can be refused. This changes the flag only when the AUTH option supplied
  // the login.
  s->authenticated = true;
  s->proto = proto;
  s->info->proto = proto;
  if (name.has_value()) ctx.clients->SetName(s->info.get(), std::string(*name));
  // r was built with the protocol in force before this command. A second Reply over the same
  // output string makes the map itself go out in the version just chosen, while the errors above
  // still use the old one.
  Reply reply(r.out(), proto, ctx.stats);
  WriteMap(reply, {
                      {"server", "lumarith"},
                      {"version", ctx.version},
                      {"proto", proto},
                      {"id", static_cast<int64_t>(s->info->id)},
                      {"mode", "standalone"},
                      {"role", "master"},
                      {"modules", ReplyValue::EmptyArray()},
                  });
  return Kind::kDone;
}

// Each subcommand is matched together with its exact word count, so a known name with too many or
// too few words ends in the same error as an unknown one. The table's minimum of two words makes
// args[1] valid.
Kind Client(ServerContext& ctx, const Args& args, Session* s, Reply& r) {
  const std::string_view sub = args[1];
  if (Is(sub, "ID") && args.size() == 2) {
    r.Integer(static_cast<int64_t>(s->info->id));
  } else if (Is(sub, "GETNAME") && args.size() == 2) {
    const std::string name = ctx.clients->GetName(s->info.get());
    // An empty name stands for no name and is answered as null, not as an empty string.
    if (name.empty()) {
      r.Null();
    } else {
      r.Bulk(name);
    }
  } else if (Is(sub, "SETNAME") && args.size() == 3) {
    if (!ValidClientName(args[2])) {
      r.Error(
          "ERR Client names cannot contain spaces, newlines or special "
          "characters.");
    } else {
      ctx.clients->SetName(s->info.get(), std::string(args[2]));
      r.Ok();
    }
  } else if (Is(sub, "LIST") && args.size() == 2) {
    r.Bulk(ctx.clients->List());
  } else if (Is(sub, "INFO") && args.size() == 2) {
    r.Bulk(ctx.clients->Describe(*s->info));
  } else if (Is(sub, "SETINFO") && args.size() == 4) {
    r.Ok();  // client libraries announce themselves; nothing to keep
  } else {
    r.Error("ERR unknown subcommand or wrong number of arguments for '" +
            std::string(sub) + "'. Try CLIENT HELP.");
  }
  return Kind::kDone;
}

}  // namespace

// Arity counts the command name: 2 means exactly two words, -2 at least two. Auth, Hello and
// Client dereference the session, which the dispatcher passes only to handlers it runs inline;
// placing one of them on another thread would hand it a null pointer.
void AddConnectionCommands(std::vector<CommandInfo>* table) {
  // Each answers without the store, so it also answers while the store
  // reopens.
  static constexpr CommandInfo kCommands[] = {
      Command("ping", Ping)
          .Arity(-1)
          .WithoutStore()
          .InMulti(InBlock::kPlain)
          .Flags("fast")
          .Group("connection")
          .Summary("Answers PONG, or the message"),
      Command("echo", Echo)
          .Arity(2)
          .WithoutStore()
          .InMulti(InBlock::kPlain)
          .Flags("fast")
          .Group("connection")
          .Summary("Answers the message"),
      Command("hello", Hello)
          .Arity(-1)
          .BeforeAuth()
          .WithoutStore()
          .Flags("noauth,fast")
          .Group("connection")
          .Summary("Chooses RESP2 or RESP3, authenticates, names the client"),
      Command("auth", Auth)
          .Arity(-2)
          .BeforeAuth()
          .WithoutStore()
          .Flags("noauth,fast")
          .Group("connection")
          .Summary("Authenticates the connection"),
      Command("quit", Quit)
          .Arity(-1)
          .BeforeAuth()
          .WithoutStore()
          .InMulti(InBlock::kImmediate)
          .Flags("noauth,fast")
          .Group("connection")
          .Summary("Closes the connection"),
      Command("select", Select)
          .Arity(2)
          .WithoutStore()
          .InMulti(InBlock::kPlain)
          .Flags("fast")
          .Group("connection")
          .Summary("Selects database 0, the only one"),
      Command("client", Client)
          .Arity(-2)
          .WithoutStore()
          .Flags("fast")
          .Group("connection")
          .Summary("SETNAME, GETNAME, ID, LIST, INFO"),
  };
  table->insert(table->end(), std::begin(kCommands), std::end(kCommands));
}

}  // namespace lumarith::server
