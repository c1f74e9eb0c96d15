// The LUM.* commands: the store's own operations, as PROTOCOL.md lists
// them.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumarith/check.h"
#include "lumarith/cluster.h"
#include "lumarith/health_stats.h"
#include "lumarith/store.h"
#include "server/commands/bulk_value.h"
#include "server/commands/health.h"
#include "server/commands/json.h"
#include "server/commands/registry.h"
#include "server/commands/reply.h"
#include "server/commands/words.h"

namespace lumarith::server {
namespace {

// The handler writes nothing on success, so BulkValue must have written the value by the time it
// returns OK. On failure the status becomes the whole reply.
Kind LumGet(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const rocksdb::Status s = BulkValue(ctx, args[1], r);
  if (!s.ok()) r.Status(s);
  return Kind::kDone;
}

// Chooses where a LUM.LIST runs from its limit alone: 1 up to kInlineListLimit stays inline,
// anything else goes to kScan. A limit of 0 or one that does not parse also goes there, and
// LumList then answers the bad number itself.
Placement ListPlacement(const Args& args) {
  uint64_t limit = 0;
  // The size test comes first so that args[1] is not read when the command arrives without a
  // limit.
  if (args.size() >= 2 && ParseU64(args[1], &limit) && limit != 0 &&
      limit <= kInlineListLimit) {
    return Placement::kInline;
  }
  return Placement::kScan;
}

// Arity(-3) in the table sets only a lower bound, so the upper bound of four words (name, limit,
// prefix, after) is checked here. Reading args[1] and args[2] relies on the lower bound having
// been enforced before the call.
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
  // An omitted `after` stays nullopt, which differs from an empty string sent by the client.
  // ListKeys receives that difference.
  std::optional<std::string_view> after;
  if (args.size() == 4) after = args[3];
  std::vector<std::string> keys;
  const rocksdb::Status s = ctx.store->ListKeys(&keys, limit, args[2], after);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  WriteBulks(r, keys);
  return Kind::kDone;
}

// The id goes out as a bulk string, whose length prefix lets it hold arbitrary bytes, CR and LF
// included. A simple string would end at the first line break.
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

Kind LumObjInfo(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  lumarith::ObjectInfo info;
  const rocksdb::Status s = ctx.store->GetObjectInfo(args[1], &info);
  // A failure is answered before any map header is written. A header already appended would
  // promise the client pairs that never come.
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  // WriteMap takes the number of pairs from this list, so a field can be added without a count to
  // keep in step. Under RESP2 the seven pairs go out as one flat array of 14 elements, with
  // `chunked` as 1 or 0.
  WriteMap(r, {
                  {"id", info.id},
                  {"size", info.size_bytes},
                  {"refs", info.references},
                  {"created_at_us", info.created_at_us},
                  {"last_access_us", info.last_access_us},
                  {"chunked", info.chunked},
                  {"chunks", info.chunks},
              });
  return Kind::kDone;
}

// Answers with a single integer, from one of four store calls picked by two choices: what to
// count, and whether an approximate count will do.
Kind LumCount(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const bool keys = Is(args[1], "KEYS");
  const bool objects = Is(args[1], "OBJECTS");
  const bool approx = args.size() == 3 && Is(args[2], "APPROX");
  // A third word must be APPROX. `LUM.COUNT KEYS FAST` is therefore a syntax error rather than an
  // exact count that ignores the extra word.
  if ((!keys && !objects) || args.size() > 3 || (args.size() == 3 && !approx)) {
    r.Error("ERR syntax error: LUM.COUNT KEYS|OBJECTS [APPROX]");
    return Kind::kDone;
  }
  uint64_t count = 0;
  rocksdb::Status s;
  // Past the check above, a command that is not KEYS must be OBJECTS, so the else branch needs no
  // test of its own.
  if (keys) {
    s = approx ? ctx.store->CountKeysApprox(&count)
               : ctx.store->CountKeys(&count);
  } else {
    s = approx ? ctx.store->CountUniqueValuesApprox(&count)
               : ctx.store->CountUniqueValues(&count);
  }
  CountReply(r, s, count);
  return Kind::kDone;
}

// The stats are gathered in full before HealthReply writes, so a failed GetHealth leaves no
// partial reply behind.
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

// GetTotalStoreBytes returns the number itself and no status, so there is no failure to answer
// here, unlike in LumDiskUsage. The cast is to the signed type that Reply::Integer takes.
Kind LumTotalBytes(ServerContext& ctx, const Args&, Session*, Reply& r) {
  r.Integer(static_cast<int64_t>(ctx.store->GetTotalStoreBytes()));
  return Kind::kDone;
}

// The starting 0 cannot reach the client as a false answer: CountReply sends `bytes` only when the
// status is OK, and the error otherwise.
Kind LumDiskUsage(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t bytes = 0;
  const rocksdb::Status s = ctx.store->GetDiskUsage(&bytes);
  CountReply(r, s, bytes);
  return Kind::kDone;
}

// The reply is written only after Sweep returns, so the client waits for the whole run and then
// gets the number that Sweep set.
Kind LumSweep(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t removed = 0;
  const rocksdb::Status s = ctx.store->Sweep(&removed);
  CountReply(r, s, removed);
  return Kind::kDone;
}

// Goes through a free function rather than a store method, handing it the server's own open store
// by reference.
Kind LumRecount(ServerContext& ctx, const Args&, Session*, Reply& r) {
  uint64_t fixed = 0;
  const rocksdb::Status s = lumarith::RecountReferences(*ctx.store, &fixed);
  CountReply(r, s, fixed);
  return Kind::kDone;
}

// Both limits are parsed before the store is called, so `LUM.PRUNE 3600 x` is refused with nothing
// pruned. Age comes first and idle second; both are uint64_t, so the compiler would not notice a
// swap.
Kind LumPrune(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  uint64_t age = 0, idle = 0;
  if (!ParseU64(args[1], &age) || !ParseU64(args[2], &idle)) {
    NotInteger(r);
    return Kind::kDone;
  }
  uint64_t removed = 0;
  const rocksdb::Status s = ctx.store->Prune(age, idle, &removed);
  CountReply(r, s, removed);
  return Kind::kDone;
}

// The argument and the answer have different units: the client gives a target in bytes and gets
// back the count that EvictLRU set in `evicted`.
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

// A score or similarity bound: a finite decimal, as the engine checks the
// range.
bool ParseScore(std::string_view text, double* out) {
  // strtod reads up to a terminating null, which a string_view does not promise, so it works on a
  // copy.
  const std::string copy(text);
  char* end = nullptr;
  // strtod reports a range error through errno but does not clear it on success. Without this
  // reset, an ERANGE left by an earlier call would refuse a good number.
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be used up: "0.8x" stops at the x and is refused, and "1e999" is refused
  // through errno. Empty text needs its own test, since `end` then equals both the start and the
  // end of the copy. `*out` is written only on success.
  if (copy.empty() || end != copy.c_str() + copy.size() || errno != 0) {
    return false;
  }
  *out = value;
  return true;
}

// LUM.SIMILAR KEY|VALUE what k min_score. The exact arity of 5 in the table is what makes args[1]
// to args[4] present. All words are checked before the search starts, and the first bad one
// decides the error.
Kind LumSimilar(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  const std::string_view by = args[1];
  const bool by_key = Is(by, "KEY");
  if (!by_key && !Is(by, "VALUE")) {
    r.Error("ERR syntax error: LUM.SIMILAR KEY|VALUE what k min_score");
    return Kind::kDone;
  }
  uint64_t k = 0;
  double min_score = 0;
  if (!ParseU64(args[3], &k)) {
    NotInteger(r);
    return Kind::kDone;
  }
  if (!ParseScore(args[4], &min_score)) {
    r.Error("ERR min_score is not a number");
    return Kind::kDone;
  }
  std::vector<lumarith::SimilarMatch> matches;
  // The first word decides how args[2] is read: as the name of a stored key or as the value
  // itself. Both searches fill the same vector, so one reply path serves both.
  const rocksdb::Status s =
      by_key ? ctx.store->SimilarToKey(args[2], k, min_score, &matches)
             : ctx.store->SimilarToValue(args[2], k, min_score, &matches);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  // The header promises one element per match, and each turn of the loop writes exactly one: a
  // pair of the score and the list of keys. Three matches give an array of three pairs.
  r.Array(matches.size());
  for (const lumarith::SimilarMatch& match : matches) {
    // ReplyValue::Bulks keeps a pointer to match.keys rather than a copy. That holds because
    // `matches` outlives each write.
    WriteArray(r, {ReplyValue(match.score), ReplyValue::Bulks(match.keys)});
  }
  return Kind::kDone;
}

// LUM.NEARDUPS min_score max_groups [cursor]. As in LumList, the negative arity leaves the upper
// bound to the handler. The score comes before the count here, the reverse of LUM.SIMILAR.
Kind LumNearDups(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  if (args.size() > 4) {
    WrongArity(r, args[0]);
    return Kind::kDone;
  }
  double min_score = 0;
  uint64_t max_groups = 0;
  if (!ParseScore(args[1], &min_score)) {
    r.Error("ERR min_score is not a number");
    return Kind::kDone;
  }
  if (!ParseU64(args[2], &max_groups)) {
    NotInteger(r);
    return Kind::kDone;
  }
  // The cursor goes in and comes out through the same string: the client's word, or empty when
  // none was sent, is passed by pointer, and what NearDuplicates leaves there is sent back in the
  // reply. It therefore needs a string of its own.
  std::string cursor(args.size() == 4 ? args[3] : std::string_view());
  std::vector<lumarith::NearDuplicateGroup> groups;
  const rocksdb::Status s =
      ctx.store->NearDuplicates(min_score, max_groups, &cursor, &groups);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  // The reply is a pair: the cursor, then the array of groups. Each group is again a pair, its
  // keys and then its members, and each member is a pair of score and keys. The headers are
  // written by hand before their contents, so a change to what follows must change the matching
  // count, or the client will misread the rest of the stream.
  r.Array(2);
  r.Bulk(cursor);
  r.Array(groups.size());
  for (const lumarith::NearDuplicateGroup& group : groups) {
    r.Array(2);
    WriteBulks(r, group.keys);
    // This array is the second half of the group's pair. A group without members still writes its
    // header, with 0, so the pair stays complete.
    r.Array(group.members.size());
    for (const lumarith::SimilarMatch& match : group.members) {
      WriteArray(r, {ReplyValue(match.score), ReplyValue::Bulks(match.keys)});
    }
  }
  return Kind::kDone;
}

Kind LumSemStatus(ServerContext& ctx, const Args&, Session*, Reply& r) {
  lumarith::SemanticStatus status;
  const rocksdb::Status s = ctx.store->GetSemanticStatus(&status);
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  // The names are part of the reply, and clients look the numbers up by them. Renaming an entry
  // breaks those clients even though the count still adds up.
  WriteMap(r, {{"signal", ReplyValue(status.signal)},
               {"indexed", ReplyValue(status.indexed)},
               {"pending", ReplyValue(status.pending)},
               {"not_text", ReplyValue(status.not_text)},
               {"too_small", ReplyValue(status.too_small)},
               {"index_bytes", ReplyValue(status.index_bytes)},
               {"vectors", ReplyValue(status.vectors)}});
  return Kind::kDone;
}

// The handler does not return until WaitForIndexing does. The table places it at kMaintenance,
// which keeps that wait out of inline handling.
Kind LumWaitIndex(ServerContext& ctx, const Args&, Session*, Reply& r) {
  OkReply(r, ctx.store->WaitForIndexing());
  return Kind::kDone;
}

Kind LumCompact(ServerContext& ctx, const Args&, Session*, Reply& r) {
  OkReply(r, ctx.store->Compact());
  return Kind::kDone;
}

// Checkpoint is handed an owned copy of the directory name, made from the request's word, and the
// answer waits until the call is over.
Kind LumCheckpoint(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  OkReply(r, ctx.store->Checkpoint(std::string(args[1])));
  return Kind::kDone;
}

// The table gives this command no placement, so it runs at the default kInline, unlike Compact and
// Checkpoint.
Kind LumFlush(ServerContext& ctx, const Args&, Session*, Reply& r) {
  OkReply(r, ctx.store->Flush());
  return Kind::kDone;
}

// Checks the store in one of two ways and answers with one JSON text. A cluster is checked from
// its configuration on disk, a single store through the open handle. Both fill the same report, so
// the code below does not depend on the mode.
Kind LumCheck(ServerContext& ctx, const Args&, Session*, Reply& r) {
  lumarith::CheckReport report;
  rocksdb::Status s;
  if (ctx.config->cluster) {
    lumarith::ClusterOptions cluster;
    s = lumarith::ReadClusterConfig(ctx.config->store_path, &cluster);
    // If the cluster configuration cannot be read, the check is skipped and `s` carries that
    // failure to the shared error path below.
    if (s.ok()) {
      s = lumarith::CheckCluster(cluster, ctx.config->options, &report);
    }
  } else {
    // The server holds the store: a snapshot of it is one moment by
    // construction, where a read-only view of the directory would race the
    // server's own flushes.
    s = lumarith::CheckOpenStore(*ctx.store, &report);
  }
  // An error reply means that the check itself could not run. A check that ran and found damage
  // still answers with the report, where "ok" tells the result.
  if (!s.ok()) {
    r.Status(s);
    return Kind::kDone;
  }
  // The JSON is put together by hand. With two keys, one object and no findings it reads {"ok":
  // true, "keys": 2, "objects": 1, "corruption": 0, "findings": {}} when report.ok() holds. Text
  // from the report goes through JsonString, which has to supply the quotes, as none are added
  // here.
  std::string json = "{\"ok\": ";
  json += report.ok() ? "true" : "false";
  json += ", \"keys\": " + std::to_string(report.keys);
  json += ", \"objects\": " + std::to_string(report.objects);
  json += ", \"corruption\": " + std::to_string(report.corruption_count());
  json += ", \"findings\": {";
  // The separator goes before each finding except the first, so there is no trailing comma, which
  // JSON forbids. The samples below use their index for the same purpose.
  bool first = true;
  for (const lumarith::CheckFinding& f : report.findings) {
    if (!first) json += ", ";
    first = false;
    // The kind becomes a key of the "findings" object, so two findings of the same kind would
    // collide for most JSON readers.
    json += JsonString(f.kind) + ": {\"count\": " + std::to_string(f.count) +
            ", \"corruption\": " + (f.corruption ? "true" : "false") +
            ", \"samples\": [";
    for (size_t i = 0; i < f.samples.size(); ++i) {
      if (i > 0) json += ", ";
      json += JsonString(f.samples[i]);
    }
    json += "]}";
  }
  // Closes "findings" and then the outer object.
  json += "}}";
  r.Bulk(json);
  return Kind::kDone;
}

// Reads the server's configuration and asks the store nothing, so there is no status to answer.
Kind LumSettings(ServerContext& ctx, const Args&, Session*, Reply& r) {
  const lumarith::Options& o = ctx.config->options;
  WriteMap(
      r,
      {
          {"path", ctx.config->store_path},
          {"normalization_mode", NormalizationModeName(o.normalization_mode)},
          {"default_ttl_seconds", o.default_ttl_seconds},
          {"track_access_time", o.track_access_time},
          {"lru_update_interval_seconds", o.lru_update_interval_seconds},
          {"count_bytes_on_open", o.count_bytes_on_open},
          {"read_only", o.read_only},
          {"bytes_uncounted", ctx.config->bytes_uncounted},
          {"chunk_min_value_bytes", o.chunk_min_value_bytes},
      });
  return Kind::kDone;
}

}  // namespace

// Runs only for a LUM.DELETE outside a MULTI block. Exec recognises the command by this function's
// address and turns it into a delete op, which is why it sits outside the unnamed namespace. A
// change to its replies must be made in WriteReplies as well.
Kind LumDelete(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  OkReply(r, ctx.store->Delete(args[1]));
  return Kind::kDone;
}

// Each setter returns a changed copy, so the entries can be constant expressions. The handlers
// index `args` by the arities given here: lum.similar reads args[4] because of Arity(5), so
// lowering one would let its handler read past the words. Entries without InMulti keep kRefused,
// which leaves lum.delete as the only command here that a block can hold.
void AddLumCommands(std::vector<CommandInfo>* table) {
  static constexpr CommandInfo kCommands[] = {
      Command("lum.get", LumGet)
          .Arity(2)
          .Flags("readonly,fast")
          .Keys(1, 1, 1)
          .Group("lumarith")
          .Summary("Get: the value, or NOTFOUND saying missing or expired"),
      Command("lum.delete", LumDelete)
          .Arity(2)
          .InMulti(InBlock::kWrite)
          .Flags("write")
          .Keys(1, 1, 1)
          .Group("lumarith")
          .Summary("Delete: OK, or NOTFOUND"),
      Command("lum.list", LumList)
          .Arity(-3)
          .PlacedBy(ListPlacement)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("ListKeys: LUM.LIST limit prefix [after]"),
      Command("lum.objectid", LumObjectId)
          .Arity(2)
          .Flags("readonly,fast")
          .Keys(1, 1, 1)
          .Group("lumarith")
          .Summary("GetObjectId: the 16-byte object id"),
      Command("lum.objinfo", LumObjInfo)
          .Arity(2)
          .Flags("readonly,fast")
          .Keys(1, 1, 1)
          .Group("lumarith")
          .Summary(
              "GetObjectInfo: id, size, refs, created_at_us, last_access_us, "
              "chunked, chunks"),
      Command("lum.count", LumCount)
          .Arity(-2)
          .On(Placement::kScan)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("LUM.COUNT KEYS|OBJECTS [APPROX]"),
      Command("lum.health", LumHealth)
          .Arity(1)
          .On(Placement::kScan)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("GetHealth"),
      Command("lum.totalbytes", LumTotalBytes)
          .Arity(1)
          .Flags("readonly,fast")
          .Group("lumarith")
          .Summary("GetTotalStoreBytes"),
      Command("lum.diskusage", LumDiskUsage)
          .Arity(1)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("GetDiskUsage"),
      Command("lum.sweep", LumSweep)
          .Arity(1)
          .On(Placement::kMaintenance)
          .Flags("write")
          .Group("lumarith")
          .Summary("Sweep: removes orphans and expired objects"),
      Command("lum.recount", LumRecount)
          .Arity(1)
          .On(Placement::kMaintenance)
          .Flags("write")
          .Group("lumarith")
          .Summary(
              "RecountReferences: a cluster store's counts set from its keys"),
      Command("lum.prune", LumPrune)
          .Arity(3)
          .On(Placement::kMaintenance)
          .Flags("write")
          .Group("lumarith")
          .Summary("Prune: LUM.PRUNE max_age_s max_idle_s"),
      Command("lum.evict", LumEvict)
          .Arity(2)
          .On(Placement::kMaintenance)
          .Flags("write")
          .Group("lumarith")
          .Summary("EvictLRU: LUM.EVICT target_bytes"),
      Command("lum.similar", LumSimilar)
          .Arity(5)
          .On(Placement::kScan)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("Similar: LUM.SIMILAR KEY|VALUE what k min_score"),
      Command("lum.neardups", LumNearDups)
          .Arity(-3)
          .On(Placement::kScan)
          .Flags("readonly")
          .Group("lumarith")
          .Summary(
              "NearDuplicates: LUM.NEARDUPS min_score max_groups [cursor]"),
      Command("lum.semstatus", LumSemStatus)
          .Arity(1)
          .On(Placement::kScan)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("GetSemanticStatus"),
      Command("lum.waitindex", LumWaitIndex)
          .Arity(1)
          .On(Placement::kMaintenance)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("WaitForIndexing"),
      Command("lum.compact", LumCompact)
          .Arity(1)
          .On(Placement::kMaintenance)
          .Flags("write")
          .Group("lumarith")
          .Summary("Compact"),
      Command("lum.checkpoint", LumCheckpoint)
          .Arity(2)
          .On(Placement::kMaintenance)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("Checkpoint: LUM.CHECKPOINT dir (on the server's machine)"),
      Command("lum.flush", LumFlush)
          .Arity(1)
          .Flags("write")
          .Group("lumarith")
          .Summary("Flush: syncs the write-ahead log"),
      Command("lum.check", LumCheck)
          .Arity(1)
          .On(Placement::kMaintenance)
          .Flags("readonly")
          .Group("lumarith")
          .Summary("CheckStore: the report as JSON"),
      Command("lum.settings", LumSettings)
          .Arity(1)
          .Flags("readonly,fast")
          .Group("lumarith")
          .Summary("The store's settings"),
  };
  // The entries are copied behind those of the families added earlier, so their order here is also
  // their order in the full table.
  table->insert(table->end(), std::begin(kCommands), std::end(kCommands));
}

}  // namespace lumarith::server
