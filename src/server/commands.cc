/*
 * Turns one parsed request into a reply. Dispatcher::Execute looks the first word up in a static
 * command table, checks authentication and arity, and then queues, runs or offloads the command.
 * Handlers share one signature, write through Reply and return how the connection goes on. An
 * offloaded command runs later on copied words with a null session, so handlers that use the
 * session must stay inline. Inside MULTI, writes wait in the session's Transaction until Exec
 * merges them into one WriteMany. Store errors go through Reply::Status, which also informs the
 * recovery object when there is one.
 */
#include "server/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "lumarith/check.h"
#include "lumarith/cluster.h"
#include "lumarith/health_stats.h"
#include "server/resp.h"

namespace lumarith::server {

using Kind = Outcome::Kind;
using Handler = Kind (*)(ServerContext& ctx, const Args& args, Session* session,
                         Reply& reply);

// One row of the command table. The same row drives dispatch in Execute and the answers of
// COMMAND, so what clients are told about arity is what is enforced.
struct Dispatcher::CommandInfo {
  const char* name;  // lower case, as COMMAND lists it
  // Redis's arity: N means exactly N words, -N at least N.
  int arity;
  // Where the handler runs: kInline means inside Execute, any other value means as work handed
  // back to the caller. Handlers that read the session, such as Hello, Client and Exec, need
  // kInline because offloaded work gets a null session.
  Placement placement;
  bool before_auth;  // allowed before authentication
  // Comma-separated without spaces; CommandEntry splits it into the array that COMMAND reports.
  const char* flags;
  // Positions of the keys among the words, with the command name at 0; a first_key of 0 means no
  // keys are reported. MSET has first 1, last -1 and step 2: keys at words 1, 3, 5 and so on to
  // the end. Execute does not read these, they only inform clients.
  int first_key;
  int last_key;
  int step;
  // More than documentation: UsesStore exempts the groups "connection" and "transactions" from the
  // check that the store is serving.
  const char* group;
  const char* summary;
  // Called after Execute has checked the arity, so it may index the words the arity guarantees
  // without testing for them.
  Handler handler;
  // Overrides `placement` for requests whose size is only known from
  // their arguments (listings without a small limit); may be null.
  Placement (*placement_for)(const Args& args);
};

namespace {

// A SCAN COUNT or LUM.LIST limit above this runs on the scan thread.
constexpr uint64_t kInlineListLimit = 10000;
// SCAN COUNT is clamped here: a step is one listing held in memory.
constexpr uint64_t kMaxScanCount = 100000;

// Accepts plain decimal digits and nothing else: no sign, no spaces, not the empty string. Leading
// zeros pass, so "007" is 7. On failure *out keeps its old value, which lets callers preset a
// default.
bool ParseU64(std::string_view text, uint64_t* out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
  // before the loop.
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 a final digit
    // 5 gives exactly the maximum and passes, while a 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(c));
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(c));
  return out;
}

// Compares without regard to case and without allocating. `upper` must already be upper case,
// because only the client's word is converted; a lower-case letter in it would never match.
bool Is(std::string_view word, const char* upper) {
  const size_t n = std::char_traits<char>::length(upper);
  if (word.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) {
      return false;
    }
  }
  return true;
}

void NotInteger(Reply& r) {
  r.Error("ERR value is not an integer or out of range");
}

// Takes the name in whatever case the client typed it and shows it in lower case.
void WrongArity(Reply& r, std::string_view name) {
  r.Error("ERR wrong number of arguments for '" + Lower(name) + "' command");
}

// Every view of `args` copied, for work that outlives the request buffer.
struct OwnedArgs {
  // Views() points into these strings, so this object has to stay alive and unmodified for as long
  // as the returned views are used.
  std::vector<std::string> words;
  Args Views() const { return Args(words.begin(), words.end()); }
};

const char* ModeName(lumarith::NormalizationMode mode) {
  return NormalizationModeName(mode);
}

// --- Connection ------------------------------------------------------------

Kind Ping(ServerContext&, const Args& args, Session*, Reply& r) {
  // The table's arity of -1 sets no upper limit, so the handler refuses extra words itself.
  if (args.size() > 2) {
    WrongArity(r, args[0]);
  } else if (args.size() == 2) {
    r.Bulk(args[1]);
  } else {
    r.Simple("PONG");
  }
  return Kind::kDone;
}

Kind Echo(ServerContext&, const Args& args, Session*, Reply& r) {
  r.Bulk(args[1]);
  return Kind::kDone;
}

Kind Quit(ServerContext&, const Args&, Session*, Reply& r) {
  r.Ok();
  // The reply is written first; kClose tells the caller to end the connection after this command.
  return Kind::kClose;
}

Kind Select(ServerContext&, const Args& args, Session*, Reply& r) {
  uint64_t index = 0;
  if (!ParseU64(args[1], &index)) {
    NotInteger(r);
  } else if (index != 0) {
    // Index 0 is the single database. Any other number is well formed but out of range, which gets
    // a different error from text that is no number.
    r.Error("ERR DB index is out of range");
  } else {
    r.Ok();
  }
  return Kind::kDone;
}

// Checks a password for user `user` ("default" is the only one).
bool CheckPassword(const ServerContext& ctx, std::string_view user,
                   std::string_view password) {
  // Both comparisons finish before the results are combined. Putting the calls directly around &&
  // would skip the password comparison for a wrong user name and make the two cases take different
  // times. Both callers refuse an empty configured password before coming here.
  const bool user_ok = ConstantTimeEquals(user, "default");
  const bool password_ok = ConstantTimeEquals(password, ctx.config->password);
  return user_ok && password_ok;
}

Kind Auth(ServerContext& ctx, const Args& args, Session* s, Reply& r) {
  // The arity of -2 guarantees at least one argument, so here the forms are AUTH password and AUTH
  // user password.
  if (args.size() > 3) {
    r.Error("ERR syntax error");
    return Kind::kDone;
  }
  if (ctx.config->password.empty()) {
    r.Error(
        "ERR AUTH <password> called without any password configured for the "
        "default user. Are you sure your configuration is correct?");
    return Kind::kDone;
  }
  const std::string_view user = args.size() == 3 ? args[1] : "default";
  // args.back() is the password in both forms. A failed attempt leaves the session's state as it
  // was, so a connection that was authenticated stays so.
  if (CheckPassword(ctx, user, args.back())) {
    s->authenticated = true;
    r.Ok();
  } else {
    r.Error("WRONGPASS invalid username-password pair or user is disabled.");
  }
  return Kind::kDone;
}

// The allowed range is '!' to '~', the printable ASCII characters without the space. Bytes above
// ASCII fail whether char is signed or not: they are either negative or greater than '~'. An empty
// name passes, as the loop finds nothing to object to.
bool ValidClientName(std::string_view name) {
  for (char c : name) {
    if (c < '!' || c > '~') return false;  // no spaces or control bytes
  }
  return true;
}

// Parses and checks every option before it changes the session, so a HELLO that fails leaves
// protocol, name and authentication untouched. Without a version the current protocol is kept and
// the reply just describes the connection.
Kind Hello(ServerContext& ctx, const Args& args, Session* s, Reply& r) {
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
    // Options start after the version. Since word 1 has to be the version when present, HELLO AUTH
    // user pass fails as a bad protocol version.
    i = 2;
  }
  std::optional<std::string_view> name;
  // Starts from the session's state, so an authenticated client may send HELLO without AUTH.
  bool auth_ok = s->authenticated;
  for (; i < args.size(); ++i) {
    const bool more = i + 1 < args.size();
    // AUTH needs two words after it and SETNAME one; a truncated option falls through to the
    // syntax error. In HELLO 3 AUTH default pw SETNAME x, AUTH at index 2 moves i to 4, the loop
    // steps to SETNAME at 5, and that consumes index 6, the last word.
    if (Is(args[i], "AUTH") && i + 2 < args.size()) {
      if (ctx.config->password.empty() ||
          !CheckPassword(ctx, args[i + 1], args[i + 2])) {
        r.Error(
            "WRONGPASS invalid username-password pair or user is disabled.");
        return Kind::kDone;
      }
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
  // Checked after the options are parsed, because an AUTH among them is what can satisfy it.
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
  // From here on nothing can fail, and the session's fields change together.
  s->authenticated = true;
  s->proto = proto;
  // The protocol is also kept in the client's info record, beside the session's own copy that
  // Execute reads for later replies.
  s->info->proto = proto;
  if (name.has_value()) ctx.clients->SetName(s->info.get(), std::string(*name));
  // The reply passed in was built for the old protocol. The answer to HELLO is written in the
  // protocol just chosen, which decides how the map header is encoded.
  Reply reply(r.out(), proto, ctx.stats);
  reply.Map(7);
  reply.Bulk("server");
  reply.Bulk("lumarith");
  reply.Bulk("version");
  reply.Bulk(ctx.version);
  reply.Bulk("proto");
  reply.Integer(proto);
  reply.Bulk("id");
  reply.Integer(static_cast<int64_t>(s->info->id));
  reply.Bulk("mode");
  reply.Bulk("standalone");
  reply.Bulk("role");
  reply.Bulk("master");
  reply.Bulk("modules");
  reply.Array(0);
  return Kind::kDone;
}

// --- Data --------------------------------------------------------------------

// Room in the reply for a value that the store assembles from its chunks.
class BulkSpace : public lumarith::ValueBuffer {
 public:
  explicit BulkSpace(std::string* out) : out_(out) {}
  char* Allocate(size_t size) override {
    // Records that the value has gone straight into the reply, so BulkValue must not append it a
    // second time. The pointer returned leads into the output string, so nothing else may append
    // to that string until the store has filled the space.
    used_ = true;
    return AppendBulkSpace(out_, size);
  }
  bool used() const { return used_; }

 private:
  std::string* out_;
  bool used_ = false;
};

// Appends the value of `key` as a bulk string: copied into the reply
// straight from the memory the store read it into, or assembled there from
// its chunks; only a value the store copies whole lands in a buffer first.
// Appends nothing unless the read succeeds, and returns its status.
rocksdb::Status BulkValue(ServerContext& ctx, std::string_view key, Reply& r) {
  // Kept between calls so that repeated reads on a thread reuse its capacity. The function must
  // not be entered again on the same thread while a value is in use.
  thread_local std::string buffer;
  rocksdb::Status s;
  {
    // The slice may refer to `buffer`, so the enclosing block ends its life before the buffer can
    // be swapped away below.
    rocksdb::PinnableSlice value(&buffer);
    BulkSpace space(r.out());
    s = ctx.store->GetPinnedOrAssembled(key, &value, &space);
    // When the store filled the allocated space the reply already holds the value. Otherwise the
    // slice does, pinned or in the buffer, and it is copied here.
    if (s.ok() && !space.used()) {
      r.Bulk(std::string_view(value.data(), value.size()));
    }
  }
  // A large value's buffer is not kept by the thread.
  if (buffer.capacity() > (1 << 20)) std::string().swap(buffer);
  return s;
}

Kind Get(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const rocksdb::Status s = BulkValue(ctx, args[1], r);
  // A missing or expired key is an ordinary answer for GET, so it becomes a null and is not
  // counted as an error reply. LUM.GET reports the same status as an error.
  if (s.IsNotFound()) {
    r.Null();
  } else if (!s.ok()) {
    r.Status(s);
  }
  return Kind::kDone;
}

Kind Set(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  // The arity of -3 lets longer forms through on purpose: SET k v EX 10 has five words and gets
  // this explanation, where a plain arity error would not say which options are unsupported.
  if (args.size() > 3) {
    r.Error(
        "ERR SET takes only a key and a value here: expiry is store-wide "
        "(--default-ttl-seconds), and EX, PX, EXAT, PXAT, NX, XX, KEEPTTL "
        "and GET are not supported");
    return Kind::kDone;
  }
  const rocksdb::Status s = ctx.store->Put(args[1], args[2]);
  if (s.ok()) {
    r.Ok();
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

Kind Del(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  // Skips the command name. The views point into the request's words, which last until the handler
  // returns.
  const std::vector<std::string_view> keys(args.begin() + 1, args.end());
  uint64_t deleted = 0;
  // One call deletes the whole list, so the reply is either the count or a single error, never a
  // partial result per key.
  const rocksdb::Status s = ctx.store->DeleteMany(keys, &deleted);
  if (s.ok()) {
    r.Integer(static_cast<int64_t>(deleted));
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

// Reads `keys` with one GetMany. Returns false after replying with the
// first error that is not a missing or expired key.
bool ReadMany(ServerContext& ctx, const std::vector<std::string_view>& keys,
              std::vector<rocksdb::PinnableSlice>* values,
              std::vector<rocksdb::Status>* statuses, Reply& r) {
  // This status speaks for the call as a whole; the vector holds the outcome of each key. Both
  // have to be checked.
  rocksdb::Status s = ctx.store->GetManyPinned(keys, values, statuses);
  if (!s.ok()) {
    r.Status(s);
    return false;
  }
  for (const rocksdb::Status& one : *statuses) {
    // Runs before the caller writes its array header. Once a header with a count is in the output,
    // an error could no longer replace the whole reply.
    if (!one.ok() && !one.IsNotFound()) {
      r.Status(one);
      return false;
    }
  }
  return true;
}

Kind Exists(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const std::vector<std::string_view> keys(args.begin() + 1, args.end());
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  if (!ReadMany(ctx, keys, &values, &statuses, r)) return Kind::kDone;
  int64_t present = 0;
  // A key named twice is counted for each mention, because the list is not deduplicated here.
  for (const rocksdb::Status& one : statuses) present += one.ok() ? 1 : 0;
  r.Integer(present);
  return Kind::kDone;
}

Kind MGet(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const std::vector<std::string_view> keys(args.begin() + 1, args.end());
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  if (!ReadMany(ctx, keys, &values, &statuses, r)) return Kind::kDone;
  r.Array(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (statuses[i].ok()) {
      r.Bulk(std::string_view(values[i].data(), values[i].size()));
      // Releases the value as soon as it is copied, so that pinned memory shrinks while the reply
      // grows instead of both being held in full to the end.
      values[i].Reset();
    } else {
      r.Null();
    }
  }
  return Kind::kDone;
}

Kind MSet(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  // The command name plus pairs makes an odd word count. MSET a 1 b has four words and is refused;
  // MSET a 1 b 2 has five and yields 5 / 2 = 2 pairs.
  if (args.size() % 2 != 1) {
    WrongArity(r, args[0]);
    return Kind::kDone;
  }
  std::vector<lumarith::KeyValue> items;
  items.reserve(args.size() / 2);
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    items.push_back({args[i], args[i + 1]});
  }
  // A single PutMany is what makes the pairs atomic; a loop of Put calls could stop halfway.
  const rocksdb::Status s = ctx.store->PutMany(items);
  if (s.ok()) {
    r.Ok();
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

Kind StrLen(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  rocksdb::PinnableSlice value;
  // The value itself is read and its length taken from the slice. A missing key answers 0, which
  // cannot be told apart from an empty value.
  const rocksdb::Status s = ctx.store->GetPinned(args[1], &value);
  if (s.ok()) {
    r.Integer(static_cast<int64_t>(value.size()));
  } else if (s.IsNotFound()) {
    r.Integer(0);
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

Kind Type(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  rocksdb::PinnableSlice value;
  // The value is read just to learn whether the key is readable, and then dropped.
  const rocksdb::Status s = ctx.store->GetPinned(args[1], &value);
  if (s.ok()) {
    r.Simple("string");
  } else if (s.IsNotFound()) {
    r.Simple("none");
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

// The defaults are those of a bare SCAN 0: ten keys, no pattern, no type filter. The pattern is a
// view into the request.
struct ScanRequest {
  uint64_t cursor = 0;
  std::optional<std::string_view> pattern;
  uint64_t count = 10;
  bool type_string = true;
};

// Parses SCAN's arguments; false after replying with the error.
bool ParseScan(const Args& args, ScanRequest* out, Reply* r) {
  if (!ParseU64(args[1], &out->cursor)) {
    if (r != nullptr) r->Error("ERR invalid cursor");
    return false;
  }
  for (size_t i = 2; i < args.size(); i += 2) {
    // Options come in pairs of word and value, so a last word without a partner is a syntax error.
    if (i + 1 >= args.size()) {
      if (r != nullptr) r->Error("ERR syntax error");
      return false;
    }
    if (Is(args[i], "MATCH")) {
      out->pattern = args[i + 1];
    } else if (Is(args[i], "COUNT")) {
      // Zero is refused, which Scan relies on: with a count of 0 its full-page test would hold for
      // an empty page, and keys.back() would have nothing to return.
      if (!ParseU64(args[i + 1], &out->count) || out->count == 0) {
        if (r != nullptr) r->Error("ERR syntax error");
        return false;
      }
    } else if (Is(args[i], "TYPE")) {
      // An unknown type is no error. It marks that no key can match, because every value here is a
      // string.
      out->type_string = Is(args[i + 1], "STRING");
    } else {
      if (r != nullptr) r->Error("ERR syntax error");
      return false;
    }
  }
  return true;
}

Placement ScanPlacement(const Args& args) {
  ScanRequest request;
  // A request that does not parse is kept inline, where Scan writes the error at once. COUNT 10000
  // still runs inline and 10001 goes to the scan thread.
  if (ParseScan(args, &request, nullptr) &&
      std::min(request.count, kMaxScanCount) > kInlineListLimit) {
    return Placement::kScan;
  }
  return Placement::kInline;
}

void ScanReply(Reply& r, uint64_t cursor, const std::vector<std::string>& keys,
               bool type_string) {
  r.Array(2);
  // The cursor travels as a string in this protocol, not as an integer.
  r.Bulk(std::to_string(cursor));
  if (!type_string) {
    // The page is empty but the cursor above is still the real one, so a client filtering on
    // another type walks to the end as usual.
    r.Array(0);
    return;
  }
  r.Array(keys.size());
  for (const std::string& key : keys) r.Bulk(key);
}

// Walks keys in pages. Cursor 0 begins a walk and takes its prefix from MATCH; another cursor is a
// handle to a remembered prefix and last key, from which ListKeys goes on. On such later calls the
// remembered prefix counts and MATCH is not consulted, while COUNT may change from page to page.
Kind Scan(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  ScanRequest request;
  if (!ParseScan(args, &request, &r)) return Kind::kDone;
  const uint64_t count = std::min(request.count, kMaxScanCount);
  const int64_t now = SteadyMillis();
  ScanCursors::Position position;
  std::optional<std::string_view> after;
  // Without MATCH the prefix stays empty, which lists the whole store.
  if (request.cursor == 0) {
    bool exact = false;
    if (request.pattern.has_value() &&
        !PatternPrefix(*request.pattern, &position.prefix, &exact)) {
      r.Error(
          "ERR only prefix patterns are supported: a literal prefix "
          "followed by one '*'");
      return Kind::kDone;
    }
    if (exact) {
      // A pattern without a wildcard names one key.
      std::string id;
      // One lookup replaces the listing. It has to be a lookup, since listing with the name as a
      // prefix would also return longer keys: "user" would bring in "user:1".
      const rocksdb::Status s = ctx.store->GetObjectId(position.prefix, &id);
      if (!s.ok() && !s.IsNotFound()) {
        r.Status(s);
        return Kind::kDone;
      }
      std::vector<std::string> keys;
      if (s.ok()) keys.push_back(position.prefix);
      // The walk ends here with cursor 0. A missing key gives an empty page and not an error.
      ScanReply(r, 0, keys, request.type_string);
      return Kind::kDone;
    }
  } else {
    if (!ctx.cursors->Find(request.cursor, &position, now)) {
      r.Error("ERR invalid cursor");
      return Kind::kDone;
    }
    // A view into `position`, which therefore must outlive the ListKeys call below.
    after = position.last_key;
  }
  std::vector<std::string> keys;
  const rocksdb::Status s =
      ctx.store->ListKeys(&keys, count, position.prefix, after);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  uint64_t next = 0;
  // A full page may have more behind it, so a new cursor is stored. With exactly 20 keys and COUNT
  // 10 the pages hold 10, 10 and 0 keys: the second is full and still yields a cursor, and the
  // empty third ends the walk with 0.
  if (keys.size() >= count) {
    next = ctx.cursors->Add({position.prefix, keys.back()}, now);
  }
  ScanReply(r, next, keys, request.type_string);
  return Kind::kDone;
}

Kind DbSize(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t keys = 0;
  const rocksdb::Status s = ctx.store->CountKeys(&keys);
  if (s.ok()) {
    r.Integer(static_cast<int64_t>(keys));
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

// --- Server ------------------------------------------------------------------

void Line(std::string* text, const char* name, const std::string& value) {
  text->append(name);
  text->push_back(':');
  text->append(value);
  text->append("\r\n");
}

// Formats the number and passes it on, so both overloads end lines with the carriage return and
// newline that INFO clients split on.
void Line(std::string* text, const char* name, uint64_t value) {
  Line(text, name, std::to_string(value));
}

// Builds the text section by section and sends it at the end as one bulk string. A store error on
// the way replaces the whole reply, because nothing has been written to it before.
Kind Info(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  // The enumerators index both kSections and wanted, so the three must keep the same order; kCount
  // has to stay last, as it gives the size.
  enum { kServer, kClients, kMemory, kStats, kKeyspace, kLumarith, kCount };
  static const char* const kSections[kCount] = {
      "server", "clients", "memory", "stats", "keyspace", "lumarith"};
  bool wanted[kCount] = {};
  // A bare INFO means all sections. With arguments just the named ones appear, and an unknown name
  // is ignored, so INFO nosuch answers an empty string.
  if (args.size() == 1) {
    std::fill(std::begin(wanted), std::end(wanted), true);
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string name = Lower(args[i]);
    if (name == "all" || name == "everything" || name == "default") {
      std::fill(std::begin(wanted), std::end(wanted), true);
    }
    for (int j = 0; j < kCount; ++j) {
      if (name == kSections[j]) wanted[j] = true;
    }
  }
  const ServerConfig& config = *ctx.config;
  const ServerStats& stats = *ctx.stats;
  // Milliseconds are divided once, so 90061000 ms becomes 90061 seconds here and 90061 / 86400 = 1
  // day below.
  const uint64_t uptime =
      static_cast<uint64_t>(SteadyMillis() - ctx.start_ms) / 1000;
  std::string text;
  auto section = [&text](const char* title) {
    // The blank line separates sections, so the first one gets none.
    if (!text.empty()) text.append("\r\n");
    text.append("# ");
    text.append(title);
    text.append("\r\n");
  };
  if (wanted[kServer]) {
    section("Server");
    // Clients that gate features on a Redis version read this one: the
    // commands here behave as Redis 7.0's do.
    Line(&text, "redis_version", std::string("7.0.0"));
    Line(&text, "lumarith_version", ctx.version);
    Line(&text, "rocksdb_version", ctx.rocksdb_version);
    Line(&text, "rocksdb_build", ctx.rocksdb_build);
    Line(&text, "redis_mode", std::string("standalone"));
    Line(&text, "arch_bits", uint64_t{sizeof(void*) * 8});
    Line(&text, "process_id", static_cast<uint64_t>(getpid()));
    Line(&text, "tcp_port", static_cast<uint64_t>(config.port));
    Line(&text, "uptime_in_seconds", uptime);
    Line(&text, "uptime_in_days", uptime / 86400);
    Line(&text, "config_file", config.config_file);
    Line(&text, "store", config.store_path);
    Line(&text, "unixsocket", config.unix_path);
    Line(&text, "listeners", ctx.listeners);
    Line(&text, "io_threads", config.threads);
  }
  if (wanted[kClients]) {
    section("Clients");
    Line(&text, "connected_clients", ctx.clients->Count());
    Line(&text, "maxclients", config.maxclients);
    Line(&text, "blocked_clients", uint64_t{0});
  }
  if (wanted[kMemory]) {
    // The process's resident set: the engine's write buffers and block
    // cache, the connections' buffers and everything else the server holds
    // in memory. Nothing here sets a bound on it (maxmemory is 0).
    const ProcessMemory memory = ReadProcessMemory();
    section("Memory");
    Line(&text, "used_memory", memory.resident_bytes);
    Line(&text, "used_memory_human", HumanBytes(memory.resident_bytes));
    Line(&text, "used_memory_rss", memory.resident_bytes);
    Line(&text, "used_memory_rss_human", HumanBytes(memory.resident_bytes));
    Line(&text, "used_memory_peak", memory.peak_resident_bytes);
    Line(&text, "used_memory_peak_human",
         HumanBytes(memory.peak_resident_bytes));
    Line(&text, "used_memory_source", std::string("process_rss"));
    Line(&text, "maxmemory", uint64_t{0});
    Line(&text, "maxmemory_human", HumanBytes(0));
    Line(&text, "maxmemory_policy", std::string("noeviction"));
  }
  if (wanted[kStats]) {
    section("Stats");
    Line(&text, "total_connections_received",
         stats.connections_received.load());
    // Taken once, so the three totals below come from the same call.
    const ClientRegistry::Totals totals = ctx.clients->GetTotals();
    Line(&text, "total_commands_processed", totals.commands);
    Line(&text, "rejected_connections", stats.rejected_connections.load());
    Line(&text, "total_net_input_bytes", totals.net_input_bytes);
    Line(&text, "total_net_output_bytes", totals.net_output_bytes);
    Line(&text, "total_error_replies", stats.error_replies.load());
    Line(&text, "protocol_errors", stats.protocol_errors.load());
    Line(&text, "scan_cursors", ctx.cursors->size());
    // The recovery object is optional; without it these lines are left out and not shown as zero.
    if (ctx.recovery != nullptr) {
      Line(&text, "store_state", std::string(ctx.recovery->StateName()));
      Line(&text, "store_reopens", ctx.recovery->reopens());
    }
  }
  // Read ahead of the sections that print it, since Keyspace comes before Lumarith and can take
  // its key count from the same call.
  lumarith::HealthStats health;
  bool have_health = false;
  if (wanted[kLumarith]) {
    const rocksdb::Status s = ctx.store->GetHealth(&health);
    if (!s.ok()) {
      r.Status(s);
      return Kind::kDone;
    }
    have_health = true;
  }
  if (wanted[kKeyspace]) {
    uint64_t keys = health.total_keys;
    // CountKeys runs only when no health figures were fetched. With both sections wanted, one read
    // serves both and their key counts agree.
    if (!have_health) {
      const rocksdb::Status s = ctx.store->CountKeys(&keys);
      if (!s.ok()) {
        r.Status(s);
        return Kind::kDone;
      }
    }
    section("Keyspace");
    // An empty database has no db0 line, just the heading, as Redis clients expect.
    if (keys > 0) {
      Line(&text, "db0",
           "keys=" + std::to_string(keys) + ",expires=0,avg_ttl=0");
    }
  }
  if (wanted[kLumarith]) {
    section("Lumarith");
    AppendHealthInfo(&text, health);
    Line(&text, "total_store_bytes", ctx.store->GetTotalStoreBytes());
    uint64_t disk = 0;
    // A failure here drops the one line and leaves the rest of INFO intact, unlike a failure of
    // GetHealth.
    if (ctx.store->GetDiskUsage(&disk).ok()) {
      Line(&text, "disk_usage_bytes", disk);
    }
    Line(&text, "normalization_mode",
         std::string(ModeName(config.options.normalization_mode)));
    Line(&text, "default_ttl_seconds", config.options.default_ttl_seconds);
    Line(&text, "read_only", uint64_t{config.options.read_only ? 1u : 0u});
  }
  r.Bulk(text);
  return Kind::kDone;
}

// Each branch tests the word and its exact count together, so a known subcommand with too many or
// too few words ends in the same error as an unknown one. It reads the session and so has to run
// inline.
Kind Client(ServerContext& ctx, const Args& args, Session* s, Reply& r) {
  const std::string_view sub = args[1];
  if (Is(sub, "ID") && args.size() == 2) {
    r.Integer(static_cast<int64_t>(s->info->id));
  } else if (Is(sub, "GETNAME") && args.size() == 2) {
    const std::string name = ctx.clients->GetName(s->info.get());
    // An unnamed connection answers null, not an empty string.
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

const std::vector<Dispatcher::CommandInfo>& CommandTable();

// Writes one COMMAND entry. The outer header promises ten elements, and the six filled ones plus
// the four empty arrays at the end must add up to that, or a client would read the next entry out
// of step.
void CommandEntry(Reply& r, const Dispatcher::CommandInfo& info) {
  r.Array(10);
  r.Bulk(info.name);
  r.Integer(info.arity);
  std::vector<std::string> flags;
  std::string all = info.flags;
  size_t start = 0;
  // Splits on commas and drops empty pieces: "readonly,fast" gives two flags and "" gives none.
  // They are collected first because the array header needs their number.
  while (start < all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    if (comma > start) flags.push_back(all.substr(start, comma - start));
    // Moves past the comma. After the last piece this is one beyond the length, which ends the
    // loop.
    start = comma + 1;
  }
  r.Array(flags.size());
  for (const std::string& flag : flags) r.Simple(flag);
  r.Integer(info.first_key);
  r.Integer(info.last_key);
  r.Integer(info.step);
  r.Array(0);  // ACL categories
  r.Array(0);  // tips
  r.Array(0);  // key specifications
  r.Array(0);  // subcommands
}

const Dispatcher::CommandInfo* FindCommandInfo(std::string_view name);

Kind Command(ServerContext&, const Args& args, Session*, Reply& r) {
  const auto& table = CommandTable();
  if (args.size() == 1) {
    r.Array(table.size());
    for (const auto& info : table) CommandEntry(r, info);
  } else if (Is(args[1], "COUNT") && args.size() == 2) {
    r.Integer(static_cast<int64_t>(table.size()));
  } else if (Is(args[1], "LIST") && args.size() == 2) {
    r.Array(table.size());
    for (const auto& info : table) r.Bulk(info.name);
  } else if (Is(args[1], "INFO")) {
    if (args.size() == 2) {
      r.Array(table.size());
      for (const auto& info : table) CommandEntry(r, info);
    } else {
      // The reply has one element per name asked for, so a name that is not found is answered with
      // a null to keep the positions aligned.
      r.Array(args.size() - 2);
      for (size_t i = 2; i < args.size(); ++i) {
        const Dispatcher::CommandInfo* info = FindCommandInfo(args[i]);
        if (info == nullptr) {
          r.Null();
        } else {
          CommandEntry(r, *info);
        }
      }
    }
  } else if (Is(args[1], "DOCS")) {
    // DOCS answers a map keyed by name, so unknown names are simply absent. The rows are gathered
    // first because the map header states how many there are.
    std::vector<const Dispatcher::CommandInfo*> chosen;
    if (args.size() == 2) {
      for (const auto& info : table) chosen.push_back(&info);
    } else {
      for (size_t i = 2; i < args.size(); ++i) {
        if (const Dispatcher::CommandInfo* info = FindCommandInfo(args[i])) {
          chosen.push_back(info);
        }
      }
    }
    r.Map(chosen.size());
    for (const Dispatcher::CommandInfo* info : chosen) {
      r.Bulk(info->name);
      r.Map(3);
      r.Bulk("summary");
      r.Bulk(info->summary);
      r.Bulk("since");
      r.Bulk("1.0.0");
      r.Bulk("group");
      r.Bulk(info->group);
    }
  } else {
    r.Error("ERR unknown subcommand or wrong number of arguments for '" +
            std::string(args[1]) + "'. Try COMMAND HELP.");
  }
  return Kind::kDone;
}

// Redis glob matching, for CONFIG GET's patterns.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // In "max*s" against "maxclients" the star is met with mark at 3. The 's' fails against 'c',
      // so mark moves to 4 and the test is repeated, until the final 's' at index 9 fits and both
      // sides end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the pattern matches only if nothing but stars was left in it.
  return p == pattern.size();
}

Kind Config(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  if (!Is(args[1], "GET") || args.size() < 3) {
    r.Error(
        "ERR CONFIG: only CONFIG GET is supported; settings come from the "
        "command line and --config");
    return Kind::kDone;
  }
  const ServerConfig& c = *ctx.config;
  std::string binds;
  // Joins the addresses with single spaces; the first gets none in front.
  for (const std::string& b : c.bind) binds += (binds.empty() ? "" : " ") + b;
  // The values are built for each call from the running config. The names must be lower case,
  // since the client's pattern is lowered before the comparison.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"appendonly", "no"},
      {"bind", binds},
      {"databases", "1"},
      {"maxclients", std::to_string(c.maxclients)},
      {"port", std::to_string(c.port)},
      {"save", ""},
      {"timeout", std::to_string(c.idle_timeout_seconds)},
      {"unixsocket", c.unix_path},
      {"unixsocketperm", "600"},
      {"proto-max-bulk-len", std::to_string(c.max_request_bytes)},
  };
  // Points into `settings`, which has to stay unchanged until the reply is written.
  std::vector<const std::pair<std::string, std::string>*> found;
  for (const auto& setting : settings) {
    for (size_t i = 2; i < args.size(); ++i) {
      if (GlobMatch(Lower(args[i]), setting.first)) {
        found.push_back(&setting);
        // One match is enough. Without the break, CONFIG GET port p* would list port twice.
        break;
      }
    }
  }
  r.Map(found.size());
  for (const auto* setting : found) {
    r.Bulk(setting->first);
    r.Bulk(setting->second);
  }
  return Kind::kDone;
}

// Accepts Redis's modifiers, but they change nothing: each valid form returns the same outcome. No
// success reply is written here, and an unknown word leaves the server running.
Kind Shutdown(ServerContext&, const Args& args, Session*, Reply& r) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!Is(args[i], "NOSAVE") && !Is(args[i], "SAVE") && !Is(args[i], "NOW") &&
        !Is(args[i], "FORCE")) {
      r.Error("ERR syntax error");
      return Kind::kDone;
    }
  }
  return Kind::kShutdown;
}

// --- lumarith ----------------------------------------------------------------

Kind LumGet(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const rocksdb::Status s = BulkValue(ctx, args[1], r);
  if (!s.ok()) r.Status(s);
  return Kind::kDone;
}

// Takes a single key and reports a missing one as an error, where DEL answers with a count of 0.
Kind LumDelete(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const rocksdb::Status s = ctx.store->Delete(args[1]);
  if (s.ok()) {
    r.Ok();
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

// Only a limit from 1 to 10000 keeps the listing inline. A limit of 0 or one that is no number
// goes to the scan thread, and in the second case LumList writes its error from there.
Placement ListPlacement(const Args& args) {
  uint64_t limit = 0;
  if (args.size() >= 2 && ParseU64(args[1], &limit) && limit != 0 &&
      limit <= kInlineListLimit) {
    return Placement::kInline;
  }
  return Placement::kScan;
}

Kind LumList(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  if (args.size() > 4) {
    WrongArity(r, args[0]);
    return Kind::kDone;
  }
  uint64_t limit = 0;
  if (!ParseU64(args[1], &limit)) {
    NotInteger(r);
    return Kind::kDone;
  }
  std::optional<std::string_view> after;
  // The optional last word is where the listing resumes. Leaving it out differs from passing an
  // empty string: the optional stays unset.
  if (args.size() == 4) after = args[3];
  std::vector<std::string> keys;
  const rocksdb::Status s = ctx.store->ListKeys(&keys, limit, args[2], after);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  r.Array(keys.size());
  for (const std::string& key : keys) r.Bulk(key);
  return Kind::kDone;
}

Kind LumObjectId(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  std::string id;
  const rocksdb::Status s = ctx.store->GetObjectId(args[1], &id);
  if (s.ok()) {
    r.Bulk(id);
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

// The header promises seven pairs, so a field added below needs the 7 raised with it. The two
// times are in microseconds and `chunked` is sent as 1 or 0.
Kind LumObjInfo(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  lumarith::ObjectInfo info;
  const rocksdb::Status s = ctx.store->GetObjectInfo(args[1], &info);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  r.Map(7);
  r.Bulk("id");
  r.Bulk(info.id);
  r.Bulk("size");
  r.Integer(static_cast<int64_t>(info.size_bytes));
  r.Bulk("refs");
  r.Integer(static_cast<int64_t>(info.references));
  r.Bulk("created_at_us");
  r.Integer(static_cast<int64_t>(info.created_at_us));
  r.Bulk("last_access_us");
  r.Integer(static_cast<int64_t>(info.last_access_us));
  r.Bulk("chunked");
  r.Integer(info.chunked ? 1 : 0);
  r.Bulk("chunks");
  r.Integer(static_cast<int64_t>(info.chunks));
  return Kind::kDone;
}

Kind LumCount(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const bool keys = Is(args[1], "KEYS");
  const bool objects = Is(args[1], "OBJECTS");
  const bool approx = args.size() == 3 && Is(args[2], "APPROX");
  // Rejects an unknown subject, extra words, and a third word other than APPROX, so a misspelt
  // APPROX does not silently start the exact count.
  if ((!keys && !objects) || args.size() > 3 || (args.size() == 3 && !approx)) {
    r.Error("ERR syntax error: LUM.COUNT KEYS|OBJECTS [APPROX]");
    return Kind::kDone;
  }
  uint64_t count = 0;
  rocksdb::Status s;
  if (keys) {
    s = approx ? ctx.store->CountKeysApprox(&count)
               : ctx.store->CountKeys(&count);
  } else {
    s = approx ? ctx.store->CountUniqueValuesApprox(&count)
               : ctx.store->CountUniqueValues(&count);
  }
  if (s.ok()) {
    r.Integer(static_cast<int64_t>(count));
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

Kind LumHealth(ServerContext& ctx, const Args&, Session*, Reply& r) {
  lumarith::HealthStats h;
  const rocksdb::Status s = ctx.store->GetHealth(&h);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  HealthReply(r, h);
  return Kind::kDone;
}

Kind LumTotalBytes(ServerContext& ctx, const Args&, Session*, Reply& r) {
  r.Integer(static_cast<int64_t>(ctx.store->GetTotalStoreBytes()));
  return Kind::kDone;
}

Kind LumDiskUsage(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t bytes = 0;
  const rocksdb::Status s = ctx.store->GetDiskUsage(&bytes);
  if (s.ok()) {
    r.Integer(static_cast<int64_t>(bytes));
  } else {
    r.Status(s);
  }
  return Kind::kDone;
}

// Shared by the maintenance commands that answer how many things they changed. The count is used
// only when the status is ok.
void CountReply(Reply& r, const rocksdb::Status& s, uint64_t count) {
  if (s.ok()) {
    r.Integer(static_cast<int64_t>(count));
  } else {
    r.Status(s);
  }
}

Kind LumSweep(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t removed = 0;
  const rocksdb::Status s = ctx.store->Sweep(&removed);
  CountReply(r, s, removed);
  return Kind::kDone;
}

Kind LumRecount(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t fixed = 0;
  const rocksdb::Status s = lumarith::RecountReferences(*ctx.store, &fixed);
  CountReply(r, s, fixed);
  return Kind::kDone;
}

Kind LumPrune(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  uint64_t age = 0, idle = 0;
  // Both numbers are parsed before the store is touched, so a bad second argument cannot lead to a
  // prune with just the first.
  if (!ParseU64(args[1], &age) || !ParseU64(args[2], &idle)) {
    NotInteger(r);
    return Kind::kDone;
  }
  uint64_t removed = 0;
  const rocksdb::Status s = ctx.store->Prune(age, idle, &removed);
  CountReply(r, s, removed);
  return Kind::kDone;
}

Kind LumEvict(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  uint64_t target = 0;
  if (!ParseU64(args[1], &target)) {
    NotInteger(r);
    return Kind::kDone;
  }
  uint64_t evicted = 0;
  const rocksdb::Status s = ctx.store->EvictLRU(target, &evicted);
  CountReply(r, s, evicted);
  return Kind::kDone;
}

void OkReply(Reply& r, const rocksdb::Status& s) {
  if (s.ok()) {
    r.Ok();
  } else {
    r.Status(s);
  }
}

Kind LumCompact(ServerContext& ctx, const Args&, Session*, Reply& r) {
  OkReply(r, ctx.store->Compact());
  return Kind::kDone;
}

Kind LumCheckpoint(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  OkReply(r, ctx.store->Checkpoint(std::string(args[1])));
  return Kind::kDone;
}

Kind LumFlush(ServerContext& ctx, const Args&, Session*, Reply& r) {
  OkReply(r, ctx.store->Flush());
  return Kind::kDone;
}

// Runs on the maintenance thread and answers with a JSON object as one string. Problems found in
// the store are data in the report, with "ok" set to false; an error reply means that the check
// itself could not run.
Kind LumCheck(ServerContext& ctx, const Args&, Session*, Reply& r) {
  lumarith::CheckReport report;
  rocksdb::Status s;
  // In cluster mode the check works from the cluster's configuration at the store path and not
  // through ctx.store. CheckCluster runs only if that configuration could be read.
  if (ctx.config->cluster) {
    lumarith::ClusterOptions cluster;
    s = lumarith::ReadClusterConfig(ctx.config->store_path, &cluster);
    if (s.ok()) {
      s = lumarith::CheckCluster(cluster, ctx.config->options, &report);
    }
  } else {
    // The server holds the store: a snapshot of it is one moment by
    // construction, where a read-only view of the directory would race the
    // server's own flushes.
    s = lumarith::CheckOpenStore(*ctx.store, &report);
  }
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  std::string json = "{\"ok\": ";
  json += report.ok() ? "true" : "false";
  json += ", \"keys\": " + std::to_string(report.keys);
  json += ", \"objects\": " + std::to_string(report.objects);
  json += ", \"corruption\": " + std::to_string(report.corruption_count());
  json += ", \"findings\": {";
  // The findings form an object keyed by kind, and the separator goes before each entry but the
  // first, so no trailing comma appears.
  bool first = true;
  for (const lumarith::CheckFinding& f : report.findings) {
    if (!first) json += ", ";
    first = false;
    json += JsonString(f.kind) + ": {\"count\": " + std::to_string(f.count) +
            ", \"corruption\": " + (f.corruption ? "true" : "false") +
            ", \"samples\": [";
    for (size_t i = 0; i < f.samples.size(); ++i) {
      if (i > 0) json += ", ";
      // Samples may hold arbitrary bytes; JsonString quotes them so that the document remains
      // valid JSON.
      json += JsonString(f.samples[i]);
    }
    json += "]}";
  }
  json += "}}";
  r.Bulk(json);
  return Kind::kDone;
}

Kind LumSettings(ServerContext& ctx, const Args&, Session*, Reply& r) {
  const lumarith::Options& o = ctx.config->options;
  // Nine pairs follow and the number must match them. The settings come from the config; the store
  // is not asked.
  r.Map(9);
  r.Bulk("path");
  r.Bulk(ctx.config->store_path);
  r.Bulk("normalization_mode");
  r.Bulk(ModeName(o.normalization_mode));
  r.Bulk("default_ttl_seconds");
  r.Integer(static_cast<int64_t>(o.default_ttl_seconds));
  r.Bulk("track_access_time");
  r.Integer(o.track_access_time ? 1 : 0);
  r.Bulk("lru_update_interval_seconds");
  r.Integer(static_cast<int64_t>(o.lru_update_interval_seconds));
  r.Bulk("count_bytes_on_open");
  r.Integer(o.count_bytes_on_open ? 1 : 0);
  r.Bulk("read_only");
  r.Integer(o.read_only ? 1 : 0);
  r.Bulk("bytes_uncounted");
  r.Integer(ctx.config->bytes_uncounted ? 1 : 0);
  r.Bulk("chunk_min_value_bytes");
  r.Integer(static_cast<int64_t>(o.chunk_min_value_bytes));
  return Kind::kDone;
}

// --- Transactions ------------------------------------------------------------

// What a command is inside a MULTI block. A block's writes are applied in
// one engine transaction (WriteMany), all or nothing, and no other
// client's writes fall between them. A read could not see the store at
// that same point in time, so reads, scans and maintenance refuse the
// block instead.
enum class InBlock {
  kWrite,      // queued, applied with the block's other writes
  kPlain,      // queued, answered at EXEC without the store
  kImmediate,  // runs when received, in a block or not
  kRefused,    // refuses the block
};

Kind Multi(ServerContext&, const Args&, Session* s, Reply& r);
Kind Exec(ServerContext& ctx, const Args&, Session* s, Reply& r);
Kind Discard(ServerContext&, const Args&, Session* s, Reply& r);
Kind Watch(ServerContext&, const Args&, Session*, Reply& r);
Kind Unwatch(ServerContext&, const Args&, Session*, Reply& r);

// Decides by handler, so UNLINK, which shares Del, needs no entry of its own. A command not named
// here is refused inside a block, which is what a new one gets by default. A new kWrite handler
// also has to be added to Exec and WriteReplies: otherwise WriteReplies would call it after the
// transaction, outside of it.
InBlock RoleInBlock(const Dispatcher::CommandInfo& info) {
  const Handler h = info.handler;
  if (h == Set || h == MSet || h == Del || h == LumDelete) {
    return InBlock::kWrite;
  }
  if (h == Ping || h == Echo || h == Select) return InBlock::kPlain;
  if (h == Multi || h == Exec || h == Discard || h == Watch || h == Unwatch ||
      h == Quit) {
    return InBlock::kImmediate;
  }
  return InBlock::kRefused;
}

// The commands a block may hold, for the refusal of the others.
constexpr const char* kBlockCommands =
    "SET, MSET, DEL, UNLINK, LUM.DELETE, PING, ECHO and SELECT";

// Marks the block to be discarded at EXEC, keeping the first reason.
void AbortBlock(Transaction* block, std::string reason) {
  if (!block->aborted) block->abort_reason = std::move(reason);
  block->aborted = true;
  block->queued.clear();
  block->bytes = 0;
}

Kind Multi(ServerContext&, const Args&, Session* s, Reply& r) {
  if (s->transaction.active) {
    // The open block is left as it is: a nested MULTI does not abort it.
    r.Error("ERR MULTI calls can not be nested");
    return Kind::kDone;
  }
  // Starts from a fresh Transaction, so no words, byte count or abort reason of an earlier block
  // carry over.
  s->transaction = Transaction();
  s->transaction.active = true;
  r.Ok();
  return Kind::kDone;
}

Kind Discard(ServerContext&, const Args&, Session* s, Reply& r) {
  if (!s->transaction.active) {
    r.Error("ERR DISCARD without MULTI");
    return Kind::kDone;
  }
  // Also clears an aborted block, which is how a client leaves one without EXEC.
  s->transaction = Transaction();
  r.Ok();
  return Kind::kDone;
}

Kind Watch(ServerContext&, const Args&, Session*, Reply& r) {
  r.Error(
      "ERR WATCH is not supported: a MULTI block's writes are applied "
      "atomically, but keys cannot be watched for changes before it");
  return Kind::kDone;
}

// Nothing is ever watched, so there is nothing to forget.
Kind Unwatch(ServerContext&, const Args&, Session*, Reply& r) {
  r.Ok();
  return Kind::kDone;
}

// Checks a command while queuing it: what its own handler would refuse
// before touching the store. Returns the error, or "".
std::string QueuingError(const Dispatcher::CommandInfo& info,
                         const Args& args) {
  if (info.handler == Set && args.size() > 3) {
    return "ERR SET takes only a key and a value here";
  }
  if (info.handler == MSet && args.size() % 2 != 1) {
    return "ERR wrong number of arguments for 'mset' command";
  }
  return "";
}

// The replies of a block of writes, after WriteMany applied `ops`; each
// command's ops are [spans[i].first, spans[i].second).
void WriteReplies(ServerContext& ctx, Session* s, const Transaction& block,
                  const std::vector<const Dispatcher::CommandInfo*>& infos,
                  const std::vector<std::pair<size_t, size_t>>& spans,
                  const std::vector<bool>& existed, Reply& r) {
  r.Array(block.queued.size());
  for (size_t i = 0; i < block.queued.size(); ++i) {
    const Handler h = infos[i]->handler;
    // Writes that reach this point have succeeded, so there is no per-op status to look at.
    if (h == Set || h == MSet) {
      r.Ok();
    } else if (h == Del) {
      int64_t deleted = 0;
      // `existed` runs parallel to the ops, not to the commands. A DEL b c with span [1, 3) adds
      // up existed[1] and existed[2].
      for (size_t op = spans[i].first; op < spans[i].second; ++op) {
        deleted += existed[op] ? 1 : 0;
      }
      r.Integer(deleted);
    } else if (h == LumDelete) {
      // LUM.DELETE has exactly one key, so its span holds one op. A missing key turns this one
      // element into an error while the block's other writes stand.
      if (existed[spans[i].first]) {
        r.Ok();
      } else {
        r.Status(rocksdb::Status::NotFound());
      }
    } else {
      const Args words(block.queued[i].begin(), block.queued[i].end());
      // PING, ECHO and SELECT are answered by their own handlers, in their place among the other
      // replies.
      h(ctx, words, s, r);
    }
  }
}

Kind Exec(ServerContext& ctx, const Args&, Session* s, Reply& r) {
  if (!s->transaction.active) {
    r.Error("ERR EXEC without MULTI");
    return Kind::kDone;
  }
  // The block is taken out of the session before anything can fail, so the connection has left
  // MULTI whatever EXEC answers. The local copy keeps the words alive for the ops and the replies.
  const Transaction block = std::move(s->transaction);
  s->transaction = Transaction();
  if (block.aborted) {
    r.Error("EXECABORT Transaction discarded because of previous errors: " +
            block.abort_reason);
    return Kind::kDone;
  }
  std::vector<const Dispatcher::CommandInfo*> infos;
  std::vector<lumarith::WriteOp> ops;
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::vector<std::string>& words : block.queued) {
    // Cannot be null: Execute queues a command only after finding it, and the table does not
    // change.
    const Dispatcher::CommandInfo* info = FindCommandInfo(words[0]);
    infos.push_back(info);
    // Each command gets the range of ops it adds. SET a 1, PING, DEL b c gives [0, 1), [1, 1) and
    // [1, 3); PING's range is empty because it adds none.
    const size_t first = ops.size();
    const Handler h = info->handler;
    if (h == Set) {
      ops.push_back(lumarith::WriteOp::Put(words[1], words[2]));
    } else if (h == MSet) {
      for (size_t i = 1; i + 1 < words.size(); i += 2) {
        ops.push_back(lumarith::WriteOp::Put(words[i], words[i + 1]));
      }
    } else if (h == Del || h == LumDelete) {
      for (size_t i = 1; i < words.size(); ++i) {
        ops.push_back(lumarith::WriteOp::Delete(words[i]));
      }
    }
    spans.emplace_back(first, ops.size());
  }
  std::vector<bool> existed;
  // A block of plain commands never touches the store, so it can be answered even while the store
  // is not serving. Execute leaves that check to this place.
  if (!ops.empty()) {
    if (ctx.recovery != nullptr && !ctx.recovery->Serving()) {
      r.Error(ctx.recovery->BusyText());
      return Kind::kDone;
    }
    const rocksdb::Status status = ctx.store->WriteMany(ops, &existed);
    // Told apart from other failures because retrying would not help: the store cannot do such a
    // transaction at all.
    if (status.IsNotSupported()) {
      r.Error(
          "EXECABORT Transaction discarded: this store cannot apply a "
          "block's writes in one transaction (" +
          status.ToString() + "); nothing was applied");
      return Kind::kDone;
    }
    if (!status.ok()) {
      r.Status(status);  // nothing was applied
      return Kind::kDone;
    }
  }
  WriteReplies(ctx, s, block, infos, spans, existed, r);
  return Kind::kDone;
}

constexpr Placement kIn = Placement::kInline;
constexpr Placement kScanThread = Placement::kScan;
constexpr Placement kMaint = Placement::kMaintenance;

// Rows fill CommandInfo by position. Handlers depend on the arity given here: Echo reads args[1]
// unchecked because its arity is 2. The table is built on first use and never changes, so pointers
// to its rows and names stay valid for the life of the process.
const std::vector<Dispatcher::CommandInfo>& CommandTable() {
  static const std::vector<Dispatcher::CommandInfo> table = {
      {"ping", -1, kIn, false, "fast", 0, 0, 0, "connection",
       "Answers PONG, or the message", Ping, nullptr},
      {"echo", 2, kIn, false, "fast", 0, 0, 0, "connection",
       "Answers the message", Echo, nullptr},
      {"hello", -1, kIn, true, "noauth,fast", 0, 0, 0, "connection",
       "Chooses RESP2 or RESP3, authenticates, names the client", Hello,
       nullptr},
      {"auth", -2, kIn, true, "noauth,fast", 0, 0, 0, "connection",
       "Authenticates the connection", Auth, nullptr},
      {"quit", -1, kIn, true, "noauth,fast", 0, 0, 0, "connection",
       "Closes the connection", Quit, nullptr},
      {"select", 2, kIn, false, "fast", 0, 0, 0, "connection",
       "Selects database 0, the only one", Select, nullptr},
      {"client", -2, kIn, false, "fast", 0, 0, 0, "connection",
       "SETNAME, GETNAME, ID, LIST, INFO", Client, nullptr},
      {"get", 2, kIn, false, "readonly,fast", 1, 1, 1, "string",
       "The value of a key, nil when missing or expired", Get, nullptr},
      {"set", -3, kIn, false, "write", 1, 1, 1, "string",
       "Stores a value under a key", Set, nullptr},
      {"del", -2, kIn, false, "write", 1, -1, 1, "generic",
       "Deletes keys, atomically; answers how many existed", Del, nullptr},
      {"unlink", -2, kIn, false, "write,fast", 1, -1, 1, "generic", "As DEL",
       Del, nullptr},
      {"exists", -2, kIn, false, "readonly,fast", 1, -1, 1, "generic",
       "How many of the keys hold a readable value", Exists, nullptr},
      {"mget", -2, kIn, false, "readonly,fast", 1, -1, 1, "string",
       "The values of keys", MGet, nullptr},
      {"mset", -3, kIn, false, "write", 1, -1, 2, "string",
       "Stores pairs of key and value, atomically", MSet, nullptr},
      {"strlen", 2, kIn, false, "readonly,fast", 1, 1, 1, "string",
       "Length of a key's value, 0 when missing", StrLen, nullptr},
      {"type", 2, kIn, false, "readonly,fast", 1, 1, 1, "generic",
       "string, or none when missing", Type, nullptr},
      {"scan", -2, kIn, false, "readonly", 0, 0, 0, "generic",
       "Walks the keys: SCAN cursor [MATCH prefix*] [COUNT n]", Scan,
       ScanPlacement},
      {"dbsize", 1, kScanThread, false, "readonly", 0, 0, 0, "server",
       "Exact number of keys", DbSize, nullptr},
      {"info", -1, kScanThread, false, "loading", 0, 0, 0, "server",
       "Sections server, clients, memory, stats, keyspace, lumarith", Info,
       nullptr},
      {"command", -1, kIn, false, "loading", 0, 0, 0, "server",
       "COMMAND, COUNT, LIST, INFO, DOCS", Command, nullptr},
      {"config", -2, kIn, false, "loading", 0, 0, 0, "server",
       "CONFIG GET: the server's settings, read-only", Config, nullptr},
      {"shutdown", -1, kIn, false, "loading", 0, 0, 0, "server",
       "Closes the store and stops the server", Shutdown, nullptr},
      {"lum.get", 2, kIn, false, "readonly,fast", 1, 1, 1, "lumarith",
       "Get: the value, or NOTFOUND saying missing or expired", LumGet,
       nullptr},
      {"lum.delete", 2, kIn, false, "write", 1, 1, 1, "lumarith",
       "Delete: OK, or NOTFOUND", LumDelete, nullptr},
      {"lum.list", -3, kIn, false, "readonly", 0, 0, 0, "lumarith",
       "ListKeys: LUM.LIST limit prefix [after]", LumList, ListPlacement},
      {"lum.objectid", 2, kIn, false, "readonly,fast", 1, 1, 1, "lumarith",
       "GetObjectId: the 16-byte object id", LumObjectId, nullptr},
      {"lum.objinfo", 2, kIn, false, "readonly,fast", 1, 1, 1, "lumarith",
       "GetObjectInfo: id, size, refs, created_at_us, last_access_us, "
       "chunked, chunks",
       LumObjInfo, nullptr},
      {"lum.count", -2, kScanThread, false, "readonly", 0, 0, 0, "lumarith",
       "LUM.COUNT KEYS|OBJECTS [APPROX]", LumCount, nullptr},
      {"lum.health", 1, kScanThread, false, "readonly", 0, 0, 0, "lumarith",
       "GetHealth", LumHealth, nullptr},
      {"lum.totalbytes", 1, kIn, false, "readonly,fast", 0, 0, 0, "lumarith",
       "GetTotalStoreBytes", LumTotalBytes, nullptr},
      {"lum.diskusage", 1, kIn, false, "readonly", 0, 0, 0, "lumarith",
       "GetDiskUsage", LumDiskUsage, nullptr},
      {"lum.sweep", 1, kMaint, false, "write", 0, 0, 0, "lumarith",
       "Sweep: removes orphans and expired objects", LumSweep, nullptr},
      {"lum.recount", 1, kMaint, false, "write", 0, 0, 0, "lumarith",
       "RecountReferences: a cluster store's counts set from its keys",
       LumRecount, nullptr},
      {"lum.prune", 3, kMaint, false, "write", 0, 0, 0, "lumarith",
       "Prune: LUM.PRUNE max_age_s max_idle_s", LumPrune, nullptr},
      {"lum.evict", 2, kMaint, false, "write", 0, 0, 0, "lumarith",
       "EvictLRU: LUM.EVICT target_bytes", LumEvict, nullptr},
      {"lum.compact", 1, kMaint, false, "write", 0, 0, 0, "lumarith", "Compact",
       LumCompact, nullptr},
      {"lum.checkpoint", 2, kMaint, false, "readonly", 0, 0, 0, "lumarith",
       "Checkpoint: LUM.CHECKPOINT dir (on the server's machine)",
       LumCheckpoint, nullptr},
      {"lum.flush", 1, kIn, false, "write", 0, 0, 0, "lumarith",
       "Flush: syncs the write-ahead log", LumFlush, nullptr},
      {"lum.check", 1, kMaint, false, "readonly", 0, 0, 0, "lumarith",
       "CheckStore: the report as JSON", LumCheck, nullptr},
      {"lum.settings", 1, kIn, false, "readonly,fast", 0, 0, 0, "lumarith",
       "The store's settings", LumSettings, nullptr},
      {"multi", 1, kIn, false, "fast", 0, 0, 0, "transactions",
       "Starts a block of writes applied at EXEC, all or nothing", Multi,
       nullptr},
      {"exec", 1, kIn, false, "write", 0, 0, 0, "transactions",
       "Applies the block's writes in one transaction", Exec, nullptr},
      {"discard", 1, kIn, false, "fast", 0, 0, 0, "transactions",
       "Drops the block", Discard, nullptr},
      {"watch", -2, kIn, false, "fast", 0, 0, 0, "transactions",
       "Refused: keys cannot be watched", Watch, nullptr},
      {"unwatch", 1, kIn, false, "fast", 0, 0, 0, "transactions",
       "OK: nothing is ever watched", Unwatch, nullptr},
  };
  return table;
}

const Dispatcher::CommandInfo* FindCommandInfo(std::string_view name) {
  // Built once from the table, with upper-case keys to match the conversion below. It is allocated
  // and never freed, so lookups on other threads still work while static objects are destroyed at
  // exit.
  static const auto* table = [] {
    auto* map =
        new std::unordered_map<std::string, const Dispatcher::CommandInfo*>;
    for (const auto& info : CommandTable())
      map->emplace(Upper(info.name), &info);
    return map;
  }();
  // Spares copying and hashing a very long word. A command name longer than 32 characters would
  // never be found, so new names have to stay within that.
  if (name.size() > 32) return nullptr;
  const auto it = table->find(Upper(name));
  return it == table->end() ? nullptr : it->second;
}

// Printable form of a client's word for an error message.
std::string Shown(std::string_view word) {
  std::string out;
  for (char c : word.substr(0, 128)) {
    out.push_back(c >= ' ' && c <= '~' ? c : '?');
  }
  return out;
}

}  // namespace

void HealthReply(Reply& r, const lumarith::HealthStats& health) {
  r.Map(std::size(lumarith::kHealthFields));
  for (const lumarith::HealthField& field : lumarith::kHealthFields) {
    r.Bulk(field.name);
    if (field.kind == lumarith::HealthField::Kind::kRatio) {
      r.Double(field.RatioOf(health));
    } else {
      r.Integer(static_cast<int64_t>(field.CountOf(health)));
    }
  }
}

void AppendHealthInfo(std::string* text, const lumarith::HealthStats& health) {
  for (const lumarith::HealthField& field : lumarith::kHealthFields) {
    if (!field.in_info) continue;
    if (field.kind == lumarith::HealthField::Kind::kRatio) {
      char ratio[32];
      // Four decimals, so a ratio of one third prints as 0.3333.
      std::snprintf(ratio, sizeof ratio, "%.4f", field.RatioOf(health));
      Line(text, field.name, std::string(ratio));
    } else {
      Line(text, field.name, field.CountOf(health));
    }
  }
}

void Reply::Ok() { out_->append("+OK\r\n", 5); }
void Reply::Simple(std::string_view text) { AppendSimple(out_, text); }
void Reply::Error(std::string_view text) {
  // Errors have to go through here to be included in INFO's total_error_replies. Relaxed order is
  // enough, since the counter guards no other data.
  stats_->error_replies.fetch_add(1, std::memory_order_relaxed);
  AppendError(out_, text);
}
void Reply::Integer(int64_t value) { AppendInteger(out_, value); }
void Reply::Bulk(std::string_view bytes) { AppendBulk(out_, bytes); }
// Null, Map and Double take the protocol because RESP2 and RESP3 encode them differently; the
// other types look the same in both.
void Reply::Null() { AppendNull(out_, proto_); }
void Reply::Array(size_t count) { AppendArrayHeader(out_, count); }
void Reply::Map(size_t pairs) { AppendMapHeader(out_, pairs, proto_); }
void Reply::Double(double value) { AppendDouble(out_, value, proto_); }
// For failures only: it writes an error whatever the status is, so callers test ok() first.
void Reply::Status(const rocksdb::Status& status) {
  if (recovery_ != nullptr) {
    // The recovery object sees the status before it is asked for the text. Handlers that report
    // store errors in another way would keep them from it.
    recovery_->Observe(status);
    Error(recovery_->ErrorText(status));
    return;
  }
  Error(std::string(StatusPrefix(status)) + " " + status.ToString());
}

// Gives the first word of the error, which clients can branch on. Busy and TryAgain share BUSY,
// and codes without a case get the generic ERR.
const char* StatusPrefix(const rocksdb::Status& status) {
  switch (status.code()) {
    case rocksdb::Status::kNotFound:
      return "NOTFOUND";
    case rocksdb::Status::kInvalidArgument:
      return "INVALID";
    case rocksdb::Status::kIOError:
      return "IOERR";
    case rocksdb::Status::kCorruption:
      return "CORRUPTION";
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return "BUSY";
    case rocksdb::Status::kTimedOut:
      return "TIMEDOUT";
    default:
      return "ERR";
  }
}

Dispatcher::Dispatcher(ServerContext* context) : ctx_(context) {}

namespace {

// Whether the command calls the store (and so waits out a reopen).
bool UsesStore(const Dispatcher::CommandInfo& info) {
  // EXEC looks for itself: a block may hold no writes.
  return std::strcmp(info.group, "connection") != 0 &&
         std::strcmp(info.group, "transactions") != 0 &&
         info.handler != Command && info.handler != Config &&
         info.handler != Shutdown;
}

}  // namespace

// Expects at least one word. The checks run in order: known command, authentication, arity, MULTI
// block, store serving, placement. A failing check replies and returns a default Outcome without
// calling the handler.
Outcome Dispatcher::Execute(const Args& args, Session* session,
                            std::string* out) {
  // Counted before the lookup, so unknown and refused commands are part of the total.
  Bump(session->info->commands, 1);
  Reply reply(out, session->proto, ctx_->stats, ctx_->recovery);
  Transaction& block = session->transaction;
  const CommandInfo* info = FindCommandInfo(args[0]);
  if (info == nullptr) {
    std::string message = "ERR unknown command '" + Shown(args[0]) +
                          "', with args beginning with:";
    // Shows at most the first three arguments, to keep the message short for long requests.
    for (size_t i = 1; i < args.size() && i < 4; ++i) {
      message += " '" + Shown(args[i]) + "'";
    }
    reply.Error(message);
    if (block.active) {
      // An error while queuing dooms the block: running the rest without the failed command would
      // break all or nothing.
      AbortBlock(&block, "unknown command '" + Shown(args[0]) + "'");
    }
    return {};
  }
  // Stores a pointer to the table's own name, which stays valid after the request is gone, so
  // other threads can read it at any time.
  session->info->last_command.store(info->name, std::memory_order_relaxed);
  // Comes before the arity check, so an unauthenticated client learns nothing about how a command
  // is called.
  if (!session->authenticated && !info->before_auth) {
    reply.Error("NOAUTH Authentication required.");
    return {};
  }
  const size_t n = args.size();
  // GET has arity 2, so three words fail. SET has -3: two words fail, three or more pass, and the
  // handler judges the extra ones.
  if ((info->arity > 0 && n != static_cast<size_t>(info->arity)) ||
      (info->arity < 0 && n < static_cast<size_t>(-info->arity))) {
    WrongArity(reply, info->name);
    if (block.active) {
      AbortBlock(&block, "wrong number of arguments for '" +
                             std::string(info->name) + "'");
    }
    return {};
  }
  if (block.active) {
    const InBlock role = RoleInBlock(*info);
    if (role == InBlock::kRefused) {
      const std::string name = Upper(info->name);
      reply.Error("ERR " + name +
                  " cannot be queued: a MULTI block holds only " +
                  kBlockCommands +
                  ", since its writes are applied in one transaction and "
                  "nothing else runs at that point in time with them");
      AbortBlock(&block, name + " cannot run inside MULTI");
      return {};
    }
    // EXEC, DISCARD and the other immediate commands skip the queue and go on to the normal path
    // below.
    if (role != InBlock::kImmediate) {
      if (std::string error = QueuingError(*info, args); !error.empty()) {
        reply.Error(error);
        AbortBlock(&block, error.substr(4));  // without "ERR "
        return {};
      }
      uint64_t bytes = 0;
      for (std::string_view word : args) bytes += word.size();
      // An aborted block still answers QUEUED but stores nothing more; the client learns the
      // reason at EXEC.
      if (!block.aborted) {
        // A block is held to the same size as a single request, counting the bytes of its words.
        // Without a limit a client could grow it in memory by never sending EXEC.
        if (block.bytes + bytes > ctx_->config->max_request_bytes) {
          reply.Error("ERR the MULTI block holds more than " +
                      std::to_string(ctx_->config->max_request_bytes) +
                      " bytes (--max-request-bytes)");
          AbortBlock(&block, "the block is too large");
          return {};
        }
        block.bytes += bytes;
        // Copied into strings, because the views die with this request while the block waits for
        // EXEC.
        block.queued.emplace_back(args.begin(), args.end());
      }
      reply.Simple("QUEUED");
      return {};
    }
  }
  const bool uses_store = UsesStore(*info);
  if (uses_store && !Serving()) {
    reply.Error(ctx_->recovery->BusyText());
    return {};
  }
  Placement placement = info->placement;
  // Safe to index the arguments in placement_for, since the arity has been checked by now; a row's
  // fixed placement is the fallback.
  if (info->placement_for != nullptr) placement = info->placement_for(args);
  if (placement == Placement::kInline) {
    Outcome outcome;
    outcome.kind = info->handler(*ctx_, args, session, reply);
    return outcome;
  }
  // The work runs after this request's buffer is gone: it owns its words.
  auto owned = std::make_shared<OwnedArgs>();
  owned->words.assign(args.begin(), args.end());
  ServerContext* ctx = ctx_;
  // Taken by value because the session may switch protocol, or be gone, by the time the work runs.
  const int proto = session->proto;
  Outcome outcome;
  outcome.kind = Kind::kOffload;
  outcome.placement = placement;
  // The session is deliberately not captured, and the handler receives null for it. The reply goes
  // to the string given when the work runs, not to this call's `out`.
  outcome.work = [ctx, info, owned, proto, uses_store](std::string* reply_out) {
    Reply r(reply_out, proto, ctx->stats, ctx->recovery);
    // A reopen may have begun while the work waited for its thread.
    if (uses_store && ctx->recovery != nullptr && !ctx->recovery->Serving()) {
      r.Error(ctx->recovery->BusyText());
      return;
    }
    info->handler(*ctx, owned->Views(), nullptr, r);
  };
  return outcome;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not secret enough to hide, but the contents are: compare
  // every byte of the longer string whatever the first difference.
  const size_t n = std::max(a.size(), b.size());
  // A difference in length is noted at the start because the loop pads with zeros: "a" and "a"
  // followed by a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0;
    const unsigned char y = i < b.size() ? b[i] : 0;
    // Differences accumulate and the loop never leaves early, so the running time does not tell
    // how many leading bytes were right.
    diff |= x ^ y;
  }
  return diff == 0;
}

// Splits a pattern into a literal prefix and whether it names exactly one key. "user:*" gives
// "user:" and not exact; "user:1" gives itself and exact; "*" gives an empty prefix. "a*b" is
// refused, since a listing by prefix cannot express it. When it returns false, *prefix may hold a
// partial result and *exact is not set.
bool PatternPrefix(std::string_view pattern, std::string* prefix, bool* exact) {
  prefix->clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) return false;
      // The escaped character is taken literally, so a backslash before '*' puts a plain star in
      // the prefix. A backslash at the very end has nothing to escape and is refused above.
      prefix->push_back(pattern[++i]);
    } else if (c == '*') {
      if (i + 1 != pattern.size()) return false;
      *exact = false;
      return true;
    } else if (c == '?' || c == '[' || c == ']') {
      return false;
    } else {
      prefix->push_back(c);
    }
  }
  *exact = true;
  return true;
}

// Passes well-formed UTF-8 through unchanged and writes any other byte as visible hex text, so the
// result is valid JSON for any input.
std::string JsonString(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    size_t length = 0;
    uint32_t code = 0;
    // The lead byte fixes the length and supplies the top bits. 0xc0 and 0xc1 are left out, as
    // they could begin only overlong two-byte forms, and nothing past 0xf4 can start a valid code
    // point.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the
    // input is not read past it.
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) {
        valid = false;
      } else {
        // Each continuation byte adds six bits. For 0xc3 0xa9 the lead gives 3, and 3 * 64 + 0x29
        // is 0xe9, the letter e with an acute accent.
        code = (code << 6) | (cc & 0x3f);
      }
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (valid && ((length == 3 && code < 0x800) ||
                  (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
                  (code >= 0xd800 && code <= 0xdfff))) {
      valid = false;
    }
    if (valid) {
      out.append(bytes.data() + i, length);
      i += length;
    } else {
      // Writes two backslashes, which a JSON reader turns into one, so byte 0xff is read back as
      // the four characters \xff. Only this one byte is consumed, and a valid sequence starting
      // right after it is still recognized.
      out += "\\\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace lumarith::server
