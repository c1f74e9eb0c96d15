// The key space as Redis clients read and write it: strings under keys,
// with SCAN over prefixes.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumarith/store.h"
#include "server/commands/bulk_value.h"
#include "server/commands/glob.h"
#include "server/commands/registry.h"
#include "server/commands/reply.h"
#include "server/commands/words.h"

namespace lumarith::server {
namespace {

// SCAN COUNT is clamped here: a step is one listing held in memory.
constexpr uint64_t kMaxScanCount = 100000;

// Relies on BulkValue appending nothing when the read fails, so that the null or the error written
// here is the only reply.
Kind Get(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const rocksdb::Status s = BulkValue(ctx, args[1], r);
  if (s.IsNotFound()) {
    r.Null();
  } else if (!s.ok()) {
    r.Status(s);
  }
  return Kind::kDone;
}

// Reads `keys` with one GetMany. Returns false after replying with the
// first error that is not a missing or expired key.
bool ReadMany(ServerContext& ctx, const std::vector<std::string_view>& keys,
              std::vector<rocksdb::PinnableSlice>* values,
              std::vector<rocksdb::Status>* statuses, Reply& r) {
  // A failure of the call as a whole is reported before the statuses of single keys are looked at.
  rocksdb::Status s = ctx.store->GetManyPinned(keys, values, statuses);
  if (!s.ok()) {
    r.Status(s);
    return false;
  }
  // A missing key is an ordinary result and is left for the caller to handle; any other failure
  // turns the whole command into one error. The scan finishes before the caller writes anything,
  // so an error cannot land in the middle of an array.
  for (const rocksdb::Status& one : *statuses) {
    if (!one.ok() && !one.IsNotFound()) {
      r.Status(one);
      return false;
    }
  }
  return true;
}

// Reads the values although only their statuses are counted, so a key whose value cannot be read
// makes the command fail instead of counting as present.
Kind Exists(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const std::vector<std::string_view> keys(args.begin() + 1, args.end());
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  if (!ReadMany(ctx, keys, &values, &statuses, r)) return Kind::kDone;
  int64_t present = 0;
  for (const rocksdb::Status& one : statuses) present += one.ok() ? 1 : 0;
  r.Integer(present);
  return Kind::kDone;
}

// Answers one element per requested key, in request order, with null in the place of a missing
// one. MGET a b with only b stored gives null, then b's value.
Kind MGet(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const std::vector<std::string_view> keys(args.begin() + 1, args.end());
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  if (!ReadMany(ctx, keys, &values, &statuses, r)) return Kind::kDone;
  // The header promises keys.size() elements, so from here each pass of the loop must append
  // exactly one.
  r.Array(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (statuses[i].ok()) {
      r.Bulk(std::string_view(values[i].data(), values[i].size()));
      // Unpins each value once its bytes are in the reply, instead of holding every pin until the
      // loop ends.
      values[i].Reset();
    } else {
      r.Null();
    }
  }
  return Kind::kDone;
}

// Takes the length from the value as read. A missing key and an empty value both answer 0.
Kind StrLen(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  rocksdb::PinnableSlice value;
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

// Strings are the only type held, so a successful read settles the answer; a failed read other
// than not found is reported as an error, not as none.
Kind Type(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  rocksdb::PinnableSlice value;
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

// The defaults describe a bare SCAN 0: no pattern, ten keys a step, string keys wanted. The
// pattern is a view into the request's words and must not outlive them.
struct ScanRequest {
  uint64_t cursor = 0;
  std::optional<std::string_view> pattern;
  uint64_t count = 10;
  bool type_string = true;
};

// Parses SCAN's arguments; false after replying with the error.
bool ParseScan(const Args& args, ScanRequest* out, Reply* r) {
  // r may be null: ScanPlacement parses the same words only to choose a thread, and must not write
  // a reply that Scan would then write again.
  if (!ParseU64(args[1], &out->cursor)) {
    if (r != nullptr) r->Error("ERR invalid cursor");
    return false;
  }
  // Options come as pairs of name and value, in any order. When one is repeated, the last wins.
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      if (r != nullptr) r->Error("ERR syntax error");
      return false;
    }
    if (Is(args[i], "MATCH")) {
      out->pattern = args[i + 1];
    } else if (Is(args[i], "COUNT")) {
      // Zero is refused, so Scan can count on a limit of at least 1 when it takes the last key of
      // a full page.
      if (!ParseU64(args[i + 1], &out->count) || out->count == 0) {
        if (r != nullptr) r->Error("ERR syntax error");
        return false;
      }
    } else if (Is(args[i], "TYPE")) {
      // An unsupported type is not an error; it only empties the key list in the reply.
      out->type_string = Is(args[i + 1], "STRING");
    } else {
      if (r != nullptr) r->Error("ERR syntax error");
      return false;
    }
  }
  return true;
}

// Runs before the handler, on the connection's thread. COUNT 10000 stays inline and COUNT 10001
// goes to the scan thread. Words that do not parse also stay inline, where Scan parses them again
// and replies with the error.
Placement ScanPlacement(const Args& args) {
  ScanRequest request;
  if (ParseScan(args, &request, nullptr) &&
      std::min(request.count, kMaxScanCount) > kInlineListLimit) {
    return Placement::kScan;
  }
  return Placement::kInline;
}

// The cursor goes out as a string, as Redis clients expect. It is kept even when the type matches
// nothing, so a client with TYPE hash still walks to the end and finishes on cursor 0.
void ScanReply(Reply& r, uint64_t cursor, const std::vector<std::string>& keys,
               bool type_string) {
  // A TYPE other than string matches none of the keys.
  WriteArray(
      r, {std::to_string(cursor),
          type_string ? ReplyValue::Bulks(keys) : ReplyValue::EmptyArray()});
}

// Cursor 0 starts a walk from the request's pattern; any other cursor resumes from the prefix and
// last key remembered under it. When resuming, the MATCH in the request is parsed but not used,
// while COUNT and TYPE apply to each call separately. The session is not touched, which lets the
// command run on the scan thread.
Kind Scan(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  ScanRequest request;
  if (!ParseScan(args, &request, &r)) return Kind::kDone;
  const uint64_t count = std::min(request.count, kMaxScanCount);
  // Read once, so that looking up the old cursor and adding the new one use the same moment.
  const int64_t now = SteadyMillis();
  ScanCursors::Position position;
  std::optional<std::string_view> after;
  if (request.cursor == 0) {
    bool exact = false;
    // Without MATCH the prefix stays empty and exact stays false, so the walk begins with no
    // restriction.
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
      // Only the status matters here; the id is discarded.
      const rocksdb::Status s = ctx.store->GetObjectId(position.prefix, &id);
      if (!s.ok() && !s.IsNotFound()) {
        r.Status(s);
        return Kind::kDone;
      }
      std::vector<std::string> keys;
      // Not found leaves the list empty, which is a normal answer.
      if (s.ok()) keys.push_back(position.prefix);
      // At most one key can match, so the walk is over at once and the cursor is 0.
      ScanReply(r, 0, keys, request.type_string);
      return Kind::kDone;
    }
  } else {
    if (!ctx.cursors->Find(request.cursor, &position, now)) {
      r.Error("ERR invalid cursor");
      return Kind::kDone;
    }
    // Resumes after the last key returned, so no count of keys already walked is needed. On a
    // first call it stays unset.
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
  // A full page may have more behind it, while a short one is the end. With 20 keys and COUNT 10,
  // the second page is also full, so the client gets a cursor and a third, empty page with cursor
  // 0. The count is at least 1, so keys.back() exists here.
  if (keys.size() >= count) {
    next = ctx.cursors->Add({position.prefix, keys.back()}, now);
  }
  ScanReply(r, next, keys, request.type_string);
  return Kind::kDone;
}

// Counts through the store on each call and keeps no total here, which is why the table places it
// on the scan thread.
Kind DbSize(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t keys = 0;
  const rocksdb::Status s = ctx.store->CountKeys(&keys);
  CountReply(r, s, keys);
  return Kind::kDone;
}

}  // namespace

// The table asks for at least three words rather than exactly three, so that SET k v EX 10 reaches
// the message below, which names the unsupported options, instead of a plain arity error.
Kind Set(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  if (args.size() > 3) {
    r.Error(
        "ERR SET takes only a key and a value here: expiry is store-wide "
        "(--default-ttl-seconds), and EX, PX, EXAT, PXAT, NX, XX, KEEPTTL "
        "and GET are not supported");
    return Kind::kDone;
  }
  OkReply(r, ctx.store->Put(args[1], args[2]));
  return Kind::kDone;
}

// Serves both DEL and UNLINK. All keys go to the store in one call, so there is a single status
// and a single count; splitting it into a delete per key would lose the atomicity the table
// promises.
Kind Del(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const std::vector<std::string_view> keys(args.begin() + 1, args.end());
  uint64_t deleted = 0;
  const rocksdb::Status s = ctx.store->DeleteMany(keys, &deleted);
  CountReply(r, s, deleted);
  return Kind::kDone;
}

Kind MSet(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  // The name plus whole pairs is always an odd number of words. The table can only state a
  // minimum, so a key without a value, as in MSET a 1 b, is caught here.
  if (args.size() % 2 != 1) {
    WrongArity(r, args[0]);
    return Kind::kDone;
  }
  std::vector<lumarith::KeyValue> items;
  items.reserve(args.size() / 2);
  // For MSET a 1 b 2, i takes 1 and 3 and yields the pairs a, 1 and b, 2.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    items.push_back({args[i], args[i + 1]});
  }
  // One call for all pairs, so that they are stored together or not at all.
  OkReply(r, ctx.store->PutMany(items));
  return Kind::kDone;
}

// Keys gives the first key's position, the last one's and the step, as in Redis's COMMAND: 1, -1,
// 1 is every word after the name, and 1, -1, 2 skips MSET's values. Arity must cover every word a
// handler reads unchecked: Set reads args[2], so it needs at least 3.
void AddKeyCommands(std::vector<CommandInfo>* table) {
  static constexpr CommandInfo kCommands[] = {
      Command("get", Get)
          .Arity(2)
          .Flags("readonly,fast")
          .Keys(1, 1, 1)
          .Group("string")
          .Summary("The value of a key, nil when missing or expired"),
      Command("set", Set)
          .Arity(-3)
          .InMulti(InBlock::kWrite)
          .Flags("write")
          .Keys(1, 1, 1)
          .Group("string")
          .Summary("Stores a value under a key"),
      Command("del", Del)
          .Arity(-2)
          .InMulti(InBlock::kWrite)
          .Flags("write")
          .Keys(1, -1, 1)
          .Group("generic")
          .Summary("Deletes keys, atomically; answers how many existed"),
      Command("unlink", Del)
          .Arity(-2)
          .InMulti(InBlock::kWrite)
          .Flags("write,fast")
          .Keys(1, -1, 1)
          .Group("generic")
          .Summary("As DEL"),
      Command("exists", Exists)
          .Arity(-2)
          .Flags("readonly,fast")
          .Keys(1, -1, 1)
          .Group("generic")
          .Summary("How many of the keys hold a readable value"),
      Command("mget", MGet)
          .Arity(-2)
          .Flags("readonly,fast")
          .Keys(1, -1, 1)
          .Group("string")
          .Summary("The values of keys"),
      Command("mset", MSet)
          .Arity(-3)
          .InMulti(InBlock::kWrite)
          .Flags("write")
          .Keys(1, -1, 2)
          .Group("string")
          .Summary("Stores pairs of key and value, atomically"),
      Command("strlen", StrLen)
          .Arity(2)
          .Flags("readonly,fast")
          .Keys(1, 1, 1)
          .Group("string")
          .Summary("Length of a key's value, 0 when missing"),
      Command("type", Type)
          .Arity(2)
          .Flags("readonly,fast")
          .Keys(1, 1, 1)
          .Group("generic")
          .Summary("string, or none when missing"),
      Command("scan", Scan)
          .Arity(-2)
          .PlacedBy(ScanPlacement)
          .Flags("readonly")
          .Group("generic")
          .Summary("Walks the keys: SCAN cursor [MATCH prefix*] [COUNT n]"),
      Command("dbsize", DbSize)
          .Arity(1)
          .On(Placement::kScan)
          .Flags("readonly")
          .Group("server")
          .Summary("Exact number of keys"),
  };
  // Appends copies, leaving entries already in the table in place.
  table->insert(table->end(), std::begin(kCommands), std::end(kCommands));
}

}  // namespace lumarith::server
