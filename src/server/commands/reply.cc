/*
 * Writes replies by appending protocol bytes to the output string. The Reply methods do the
 * appending, and pass the protocol version along where the form depends on it. ReplyValue and the
 * list writers build aggregates on top of them, header first and then elements. Error replies,
 * including those made from an engine status, end in Reply::Error, so they are counted in one
 * place.
 */
#include "server/commands/reply.h"

#include "server/commands/words.h"
#include "server/resp.h"

namespace lumarith::server {

void Reply::Ok() { out_->append("+OK\r\n", 5); }
void Reply::Simple(std::string_view text) { AppendSimple(out_, text); }
void Reply::Error(std::string_view text) {
  // Relaxed order keeps the increment atomic but orders no other memory, so the counter must not
  // be used to signal anything else.
  stats_->error_replies.fetch_add(1, std::memory_order_relaxed);
  AppendError(out_, text);
}
void Reply::Integer(int64_t value) { AppendInteger(out_, value); }
void Reply::Bulk(std::string_view bytes) { AppendBulk(out_, bytes); }
void Reply::Null() { AppendNull(out_, proto_); }
void Reply::Array(size_t count) { AppendArrayHeader(out_, count); }
void Reply::Map(size_t pairs) { AppendMapHeader(out_, pairs, proto_); }
void Reply::Double(double value) { AppendDouble(out_, value, proto_); }
void Reply::Status(const rocksdb::Status& status) {
  if (recovery_ != nullptr) {
    // The recovery hears of the failure before it is asked to word it.
    recovery_->Observe(status);
    Error(recovery_->ErrorText(status));
    return;
  }
  Error(std::string(StatusPrefix(status)) + " " + status.ToString());
}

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
    // Both codes share one prefix, so a client cannot tell them apart by it.
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return "BUSY";
    case rocksdb::Status::kTimedOut:
      return "TIMEDOUT";
    default:
      return "ERR";
  }
}

ReplyValue ReplyValue::EmptyArray() { return ReplyValue(kBulks, nullptr); }

ReplyValue ReplyValue::Bulks(const std::vector<std::string>& items) {
  return ReplyValue(kBulks, &items);
}

ReplyValue ReplyValue::Simples(const std::vector<std::string>& items) {
  return ReplyValue(kSimples, &items);
}

void ReplyValue::WriteTo(Reply& r) const {
  switch (type_) {
    case kBulk:
      r.Bulk(text_);
      return;
    case kInteger:
      r.Integer(integer_);
      return;
    case kDouble:
      r.Double(real_);
      return;
    case kBulks:
    case kSimples: {
      // EmptyArray() names no list.
      r.Array(items_ != nullptr ? items_->size() : 0);
      // The header with 0 is already written, and the loop below would dereference the null list.
      if (items_ == nullptr) return;
      for (const std::string& item : *items_) {
        if (type_ == kBulks) {
          r.Bulk(item);
        } else {
          r.Simple(item);
        }
      }
      return;
    }
  }
}

void WriteArray(Reply& r, const std::vector<ReplyValue>& items) {
  r.Array(items.size());
  for (const ReplyValue& item : items) item.WriteTo(r);
}

void WriteMap(Reply& r, const std::vector<MapEntry>& entries) {
  r.Map(entries.size());
  for (const MapEntry& entry : entries) {
    // Name and value alternate, which is also the flat form RESP2 expects.
    r.Bulk(entry.name);
    entry.value.WriteTo(r);
  }
}

void WriteBulks(Reply& r, const std::vector<std::string>& items) {
  ReplyValue::Bulks(items).WriteTo(r);
}

void CountReply(Reply& r, const rocksdb::Status& s, uint64_t count) {
  if (s.ok()) {
    r.Integer(static_cast<int64_t>(count));
  } else {
    r.Status(s);
  }
}

void OkReply(Reply& r, const rocksdb::Status& s) {
  if (s.ok()) {
    r.Ok();
  } else {
    r.Status(s);
  }
}

void NotInteger(Reply& r) {
  r.Error("ERR value is not an integer or out of range");
}

void WrongArity(Reply& r, std::string_view name) {
  // A command sent as LUM.LIST is named 'lum.list' here.
  r.Error("ERR wrong number of arguments for '" + Lower(name) + "' command");
}

}  // namespace lumarith::server
