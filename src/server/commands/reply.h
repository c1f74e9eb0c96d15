// How commands answer: the writer of one reply in the client's protocol,
// replies built from lists whose sizes are counted rather than typed, and
// the endings that many commands share.

#ifndef LUMARITH_SERVER_COMMANDS_REPLY_H_
#define LUMARITH_SERVER_COMMANDS_REPLY_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/recovery.h"
#include "server/state.h"

namespace lumarith::server {

// Appends one reply in the client's protocol.
class Reply {
 public:
  // `recovery`, when given, hears of every failed store call and words
  // its error.
  Reply(std::string* out, int proto, ServerStats* stats,
        StoreRecovery* recovery = nullptr)
      : out_(out), proto_(proto), stats_(stats), recovery_(recovery) {}

  int proto() const { return proto_; }
  std::string* out() { return out_; }
  void Ok();
  void Simple(std::string_view text);
  // `text` starts with the error prefix ("ERR ...").
  void Error(std::string_view text);
  void Integer(int64_t value);
  void Bulk(std::string_view bytes);
  void Null();
  // Headers of an aggregate whose elements follow; the count comes from
  // the container being written (for a fixed list of values, WriteArray
  // and WriteMap count them).
  void Array(size_t count);
  void Map(size_t pairs);
  void Double(double value);
  // An engine status other than OK, with the prefix of its class.
  void Status(const rocksdb::Status& status);

 private:
  std::string* out_;
  int proto_;
  ServerStats* stats_;
  StoreRecovery* recovery_;
};

// The error prefix of an engine status: NOTFOUND, INVALID, IOERR,
// CORRUPTION, BUSY, TIMEDOUT or ERR.
const char* StatusPrefix(const rocksdb::Status& status);

// One element of a reply written from a list (WriteArray, WriteMap). It
// holds views, so a list lives only as long as the call that writes it.
class ReplyValue {
 public:
  // A bulk string.
  ReplyValue(std::string_view bytes) : type_(kBulk), text_(bytes) {}
  ReplyValue(const char* text) : ReplyValue(std::string_view(text)) {}
  ReplyValue(const std::string& bytes) : ReplyValue(std::string_view(bytes)) {}
  // An integer; a bool is 1 or 0, as Redis writes flags.
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  ReplyValue(T value)
      : type_(kInteger), integer_(static_cast<int64_t>(value)) {}
  ReplyValue(double value) : type_(kDouble), real_(value) {}

  static ReplyValue EmptyArray();
  // An array of bulk strings, or of simple strings.
  static ReplyValue Bulks(const std::vector<std::string>& items);
  static ReplyValue Simples(const std::vector<std::string>& items);

  void WriteTo(Reply& r) const;

 private:
  enum Type { kBulk, kInteger, kDouble, kBulks, kSimples };
  ReplyValue(Type type, const std::vector<std::string>* items)
      : type_(type), items_(items) {}

  Type type_;
  std::string_view text_;
  int64_t integer_ = 0;
  double real_ = 0;
  const std::vector<std::string>* items_ = nullptr;
};

struct MapEntry {
  std::string_view name;
  ReplyValue value;
};

// An array of `items`, or a map of `entries` (a flat array under RESP2),
// headed by their number.
void WriteArray(Reply& r, const std::vector<ReplyValue>& items);
void WriteMap(Reply& r, const std::vector<MapEntry>& entries);

// An array of bulk strings.
void WriteBulks(Reply& r, const std::vector<std::string>& items);

// The endings of a store call: `count` as an integer, or OK, when `s` is
// OK; else the status as an error.
void CountReply(Reply& r, const rocksdb::Status& s, uint64_t count);
void OkReply(Reply& r, const rocksdb::Status& s);

void NotInteger(Reply& r);
void WrongArity(Reply& r, std::string_view name);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_REPLY_H_
