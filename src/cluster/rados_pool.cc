/*
 * Stores values in a RADOS pool, each cut into objects of at most part_bytes_ bytes, and reads,
 * removes and lists them. Connect comes first: it sets up the cluster handle and the I/O context
 * that the object methods share. Write, Complete, Read and Remove derive the object names again
 * from a value's name and size, so they need the same size and the same part_bytes_ as when it was
 * written. Write marks a part with its length once the part's bytes are stored; Complete goes by
 * those marks, while Read relies on lengths and the checksum.
 */
#include "cluster/rados_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <string>
#include <utility>

#include "core/crc32c.h"

namespace lumarith::cluster {

using rocksdb::Status;

namespace {

// librados returns errors as negative errno values, strerror wants them positive.
std::string ErrorText(int r) { return std::strerror(r < 0 ? -r : r); }

Status RadosError(const std::string& what, int r) {
  return Status::IOError("RADOS: " + what + ": " + ErrorText(r));
}

// "134217728", "128M", "128_M", "128 MiB": the sizes Ceph prints.
uint64_t ParseSize(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // No number at all gives 0, which MaxObjectBytes takes as no answer from that source.
  if (digits == 0) return 0;
  while (i < text.size() && (text[i] == '_' || text[i] == ' ')) ++i;
  if (i < text.size()) {
    // The first letter of the unit decides: "128M" and "128 MiB" both give 128 << 20 = 134217728.
    // Any other letter leaves the number as plain bytes.
    switch (text[i]) {
      case 'K':
      case 'k':
        return value << 10;
      case 'M':
      case 'm':
        return value << 20;
      case 'G':
      case 'g':
        return value << 30;
      default:
        break;
    }
  }
  return value;
}

// A completion that is released however the scope ends.
struct Completion {
  Completion() : c(librados::Rados::aio_create_completion()) {}
  ~Completion() {
    if (c != nullptr) c->release();
  }
  // A copy would release the same completion twice.
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  librados::AioCompletion* c;
};

// Pieces of one part: offsets and lengths within it.
struct Piece {
  uint64_t offset;
  uint64_t length;
};

std::vector<Piece> PiecesOf(uint64_t length) {
  std::vector<Piece> pieces;
  for (uint64_t off = 0; off < length; off += kPieceBytes) {
    pieces.push_back({off, std::min(kPieceBytes, length - off)});
  }
  // An empty part still gets one piece, so Write has a last piece to carry the mark and Read still
  // asks for the object and notices when it is missing.
  if (pieces.empty()) pieces.push_back({0, 0});
  return pieces;
}

// A bufferlist over `data` without a copy; `data` must outlive the
// operation that carries it.
librados::bufferlist View(const char* data, uint64_t length) {
  librados::bufferlist bl;
  if (length != 0) {
    // create_static neither copies nor frees the memory. The const_cast only satisfies its
    // signature: the views are used for writes, which read from the buffer.
    bl.push_back(ceph::buffer::ptr(ceph::buffer::create_static(
        static_cast<unsigned>(length), const_cast<char*>(data))));
  }
  return bl;
}

}  // namespace

RadosPool::~RadosPool() {
  // The I/O context belongs to the cluster handle, so it is closed before the handle shuts down.
  io_.close();
  if (connected_) rados_.shutdown();
}

Status RadosPool::Connect(const ClusterOptions& cluster,
                          std::unique_ptr<RadosPool>* out) {
  std::unique_ptr<RadosPool> pool(new RadosPool());
  int r = pool->rados_.init2(cluster.ceph_client.c_str(), "ceph", 0);
  if (r < 0) return RadosError("client " + cluster.ceph_client, r);
  pool->connected_ = true;  // initialized: shutdown releases it
  // Without these bounds a cluster that is down blocks the open for five
  // minutes and a stuck OSD blocks a call for ever; a bounded failure is
  // better. A value ceph.conf sets is the operator's choice and stays (a
  // conf_set would override it whatever the file says), so each bound
  // applies only where the file left Ceph's default.
  const std::pair<const char*, const char*> bounds[] = {
      {"client_mount_timeout", "15"},
      {"rados_mon_op_timeout", "15"},
      {"rados_osd_op_timeout", "120"}};
  std::string defaults[std::size(bounds)];
  // Ceph's defaults are taken before the file is read; afterwards a built-in value and one from
  // the file could not be told apart.
  for (size_t i = 0; i < std::size(bounds); ++i) {
    pool->rados_.conf_get(bounds[i].first, defaults[i]);
  }
  r = pool->rados_.conf_read_file(cluster.ceph_conf.c_str());
  if (r < 0) return RadosError("cannot read " + cluster.ceph_conf, r);
  for (size_t i = 0; i < std::size(bounds); ++i) {
    std::string configured;
    if (pool->rados_.conf_get(bounds[i].first, configured) == 0 &&
        configured != defaults[i]) {
      continue;
    }
    // Set before connect, so that the mount timeout already bounds the connection attempt below.
    pool->rados_.conf_set(bounds[i].first, bounds[i].second);
  }
  r = pool->rados_.connect();
  if (r < 0) {
    return RadosError("cannot connect as " + cluster.ceph_client + " with " +
                          cluster.ceph_conf,
                      r);
  }
  r = pool->rados_.ioctx_create(cluster.rados_pool.c_str(), pool->io_);
  // A pool that does not exist is an error in the options, so it gets a status of its own, apart
  // from the IOError of a failing cluster.
  if (r == -ENOENT) {
    return Status::InvalidArgument("RADOS pool " + cluster.rados_pool +
                                   " does not exist");
  }
  if (r < 0) return RadosError("pool " + cluster.rados_pool, r);
  // Set on the shared context, so later object calls and the listing stay within this namespace.
  pool->io_.set_namespace(cluster.rados_namespace);
  pool->pool_name_ = cluster.rados_pool;
  *out = std::move(pool);
  return Status::OK();
}

uint64_t RadosPool::MaxObjectBytes() {
  // The OSDs' own setting is what limits writes; the client's copy of the
  // configuration may not carry an OSD-only override.
  librados::bufferlist in;
  librados::bufferlist reply;
  std::string text;
  const int r = rados_.mon_command(
      R"({"prefix": "config get", "who": "osd", "key": "osd_max_object_size"})",
      in, &reply, &text);
  uint64_t bytes = r == 0 ? ParseSize(reply.to_str()) : 0;
  // Reached when the monitor refused the command or its reply held no usable number. The client's
  // own configuration is asked next, and 128 MiB stands in when that gives nothing either.
  if (bytes == 0) {
    std::string value;
    if (rados_.conf_get("osd_max_object_size", value) == 0) {
      bytes = ParseSize(value);
    }
  }
  return bytes == 0 ? uint64_t{128} << 20 : bytes;
}

std::vector<std::string> RadosPool::PartNames(const std::string& name,
                                              uint64_t size,
                                              uint64_t part_bytes) {
  // The first part bears the bare name and later ones a number: "a" with size 10 and parts of 4
  // gives a, a.1, a.2, since 4 and 8 are below 10 but 12 is not. Size 8 gives a and a.1, with no
  // empty part at the end; size 0 gives just a.
  std::vector<std::string> names{name};
  for (uint64_t n = 1; part_bytes != 0 && n * part_bytes < size; ++n) {
    names.push_back(name + "." + std::to_string(n));
  }
  return names;
}

std::string RadosPool::BaseName(const std::string& part) {
  // Undoes PartNames: "a.12" becomes "a", while "a", "a." and "a.x1" come back whole. A value name
  // that itself ends in a dot and digits would be cut too, so value names must not have that form.
  const size_t dot = part.rfind('.');
  if (dot == std::string::npos || dot + 1 == part.size()) return part;
  for (size_t i = dot + 1; i < part.size(); ++i) {
    if (part[i] < '0' || part[i] > '9') return part;
  }
  return part.substr(0, dot);
}

Status RadosPool::Complete(const std::string& name, uint64_t size,
                           bool* complete) {
  const uint64_t part_bytes = part_bytes_;
  const std::vector<std::string> parts = PartNames(name, size, part_bytes);
  for (size_t i = 0; i < parts.size(); ++i) {
    // The last part holds the remainder: size 10 in parts of 4 gives min(4, 10 - 8) = 2 for the
    // third.
    const uint64_t length =
        std::min(part_bytes, size - static_cast<uint64_t>(i) * part_bytes);
    librados::bufferlist mark;
    const int r = io_.getxattr(parts[i], kCompleteXattr, mark);
    // A missing object, a missing mark and a mark for another length all mean an unfinished value,
    // which is an answer and not an error. Other failures return a status and leave `*complete`
    // unset.
    if (r == -ENOENT || r == -ENODATA ||
        (r >= 0 && mark.to_str() != std::to_string(length))) {
      *complete = false;
      return Status::OK();
    }
    if (r < 0) return RadosError("getxattr " + parts[i], r);
  }
  *complete = true;
  return Status::OK();
}

Status RadosPool::Write(std::string_view name, std::string_view value,
                        uint32_t* crc32c) {
  const uint64_t part_bytes = part_bytes_;
  const uint64_t size = value.size();
  *crc32c = internal::Crc32c(value);
  const std::vector<std::string> parts =
      PartNames(std::string(name), size, part_bytes);
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::string& oid = parts[p];
    const uint64_t base = static_cast<uint64_t>(p) * part_bytes;
    const uint64_t length = std::min(part_bytes, size - base);
    const std::string mark_text = std::to_string(length);
    librados::bufferlist mark;
    int r = io_.getxattr(oid, kCompleteXattr, mark);
    // A part already marked with this length is skipped, so a repeated Write resumes where an
    // earlier one stopped. The bytes are not compared: a name must always stand for the same
    // content.
    if (r >= 0 && mark.to_str() == mark_text) continue;
    // No object or no mark yet is the ordinary case of a part still to be written.
    if (r < 0 && r != -ENOENT && r != -ENODATA) {
      return RadosError("getxattr " + oid, r);
    }
    const std::vector<Piece> pieces = PiecesOf(length);
    // Every piece but the last, several in flight; plain writes at their
    // offsets, never a truncation, so a concurrent writer of the same bytes
    // is never undone.
    std::deque<std::unique_ptr<Completion>> in_flight;
    // Keeps an error until the writes in flight are done; wait_oldest records one only when none
    // is held yet.
    Status failed;
    auto wait_oldest = [&] {
      std::unique_ptr<Completion> done = std::move(in_flight.front());
      in_flight.pop_front();
      done->c->wait_for_complete();
      const int rc = done->c->get_return_value();
      if (rc < 0 && failed.ok()) failed = RadosError("write " + oid, rc);
    };
    // Stops short of the last piece, which goes out with the mark below. A part of a single piece
    // skips this loop entirely.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      // Waiting for the oldest write first keeps at most kPiecesInFlight of them outstanding.
      if (static_cast<int>(in_flight.size()) >= kPiecesInFlight) wait_oldest();
      auto completion = std::make_unique<Completion>();
      librados::bufferlist bl =
          View(value.data() + base + pieces[i].offset, pieces[i].length);
      r = io_.aio_write(oid, completion->c, bl, pieces[i].length,
                        pieces[i].offset);
      // This write never started, so its completion is not queued: waiting on it would not end.
      if (r < 0) {
        failed = RadosError("write " + oid, r);
        break;
      }
      in_flight.push_back(std::move(completion));
    }
    while (!in_flight.empty()) wait_oldest();
    // Checked only after the queue is drained, because the writes in flight still refer to the
    // caller's memory, which may go away once Write returns. Returning here also leaves the part
    // unmarked.
    if (!failed.ok()) return failed;
    // The last piece and the mark in one operation: the mark never exists
    // without every byte before it.
    const Piece& last = pieces.back();
    librados::ObjectWriteOperation op;
    // An empty value has no bytes to write, but its object must exist to carry the mark "0".
    // Non-exclusive creation also succeeds when the object is already there.
    if (last.length == 0) {
      op.create(/*exclusive=*/false);
    } else {
      op.write(last.offset,
               View(value.data() + base + last.offset, last.length));
    }
    librados::bufferlist mark_value;
    mark_value.append(mark_text.data(),
                      static_cast<unsigned>(mark_text.size()));
    op.setxattr(kCompleteXattr, mark_value);
    r = io_.operate(oid, &op);
    if (r < 0) return RadosError("write " + oid, r);
  }
  return Status::OK();
}

Status RadosPool::Read(std::string_view name, uint64_t size,
                       const uint32_t* crc32c, char* dest) {
  // Pieces are fetched several at a time and copied to their own offsets in `dest`, which must
  // hold `size` bytes. After a failure `dest` may be partly filled.
  const uint64_t part_bytes = part_bytes_;
  const std::vector<std::string> parts =
      PartNames(std::string(name), size, part_bytes);
  // The buffer list is a heap object of its own: librados writes into it
  // at the address it was given while the entry moves about the queue.
  struct Pending {
    std::unique_ptr<Completion> completion;
    std::unique_ptr<librados::bufferlist> bl;
    std::string oid;
    uint64_t dest;
    uint64_t length;
  };
  std::deque<Pending> in_flight;
  Status failed;
  auto finish_oldest = [&] {
    Pending done = std::move(in_flight.front());
    in_flight.pop_front();
    done.completion->c->wait_for_complete();
    const int rc = done.completion->c->get_return_value();
    // After a failure the remaining reads are still waited for, but their results are dropped, so
    // the first error found is the one returned.
    if (!failed.ok()) return;
    if (rc == -ENOENT) {
      failed = Status::NotFound("RADOS object " + done.oid + " is missing");
    } else if (rc < 0) {
      failed = RadosError("read " + done.oid, rc);
    } else if (done.bl->length() != done.length) {
      // Reading past an object's end yields fewer bytes and no error, so the length has to be
      // compared: 3 bytes where 4 were asked for end up here.
      failed = Status::Corruption("RADOS object " + done.oid +
                                  " is shorter than its value");
    } else if (done.length != 0) {
      done.bl->begin().copy(static_cast<unsigned>(done.length),
                            dest + done.dest);
    }
  };
  for (size_t p = 0; p < parts.size() && failed.ok(); ++p) {
    const uint64_t base = static_cast<uint64_t>(p) * part_bytes;
    const uint64_t length = std::min(part_bytes, size - base);
    for (const Piece& piece : PiecesOf(length)) {
      if (static_cast<int>(in_flight.size()) >= kPiecesInFlight) {
        finish_oldest();
        // Leaves only the loop over pieces; the condition of the outer loop then stops the
        // remaining parts.
        if (!failed.ok()) break;
      }
      Pending pending{std::make_unique<Completion>(),
                      std::make_unique<librados::bufferlist>(), parts[p],
                      base + piece.offset, piece.length};
      const int r = io_.aio_read(parts[p], pending.completion->c,
                                 pending.bl.get(), piece.length, piece.offset);
      if (r < 0) {
        failed = RadosError("read " + parts[p], r);
        break;
      }
      in_flight.push_back(std::move(pending));
    }
  }
  while (!in_flight.empty()) finish_oldest();
  // No read is in flight any more, so the buffers librados was filling can be freed.
  if (!failed.ok()) return failed;
  // The checksum covers the whole value, so it is computed once the last piece is in place. A null
  // `crc32c` skips it.
  if (crc32c != nullptr &&
      internal::Crc32c(std::string_view(dest, size)) != *crc32c) {
    return Status::Corruption("RADOS value " + std::string(name) +
                              " fails its checksum");
  }
  return Status::OK();
}

Status RadosPool::Remove(std::string_view name, uint64_t size) {
  for (const std::string& oid :
       PartNames(std::string(name), size, part_bytes_)) {
    const int r = io_.remove(oid);
    // An object already gone counts as removed, so a Remove that failed halfway can simply be
    // repeated with the same size.
    if (r < 0 && r != -ENOENT) return RadosError("remove " + oid, r);
  }
  return Status::OK();
}

Status RadosPool::List(std::vector<Entry>* out) {
  // Gathered locally, so `*out` stays unchanged on failure. Entries are objects, so a value of
  // three parts appears three times, under its part names.
  std::vector<Entry> entries;
  try {
    for (auto it = io_.nobjects_begin(); it != io_.nobjects_end(); ++it) {
      Entry entry;
      entry.oid = it->get_oid();
      struct timespec mtime {};
      const int r = io_.stat2(entry.oid, &entry.size, &mtime);
      // The object was deleted between the listing and the stat, so it is left out.
      if (r == -ENOENT) continue;
      if (r < 0) return RadosError("stat " + entry.oid, r);
      // Seconds and nanoseconds become microseconds: 2 s and 5000 ns give 2000005.
      entry.mtime_us = static_cast<uint64_t>(mtime.tv_sec) * 1000000 +
                       static_cast<uint64_t>(mtime.tv_nsec) / 1000;
      entries.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    return Status::IOError("RADOS: listing pool " + pool_name_, e.what());
  }
  *out = std::move(entries);
  return Status::OK();
}

Status RadosPool::StoredBytes(uint64_t* out) {
  // Ceph keeps these figures for the pool as a whole, so objects in its other namespaces count
  // too. A pool absent from the reply gives 0.
  std::list<std::string> pools{pool_name_};
  librados::stats_map stats;
  const int r = rados_.get_pool_stats(pools, stats);
  if (r < 0) return RadosError("stats of pool " + pool_name_, r);
  const auto it = stats.find(pool_name_);
  *out = it == stats.end() ? 0 : it->second.num_bytes;
  return Status::OK();
}

}  // namespace lumarith::cluster
