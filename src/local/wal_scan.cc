/*
 * Walks the bytes of write-ahead logs record by record, checking lengths and checksums, to find
 * where the first damage starts and how much follows it. FindLogDamage orders the numbered logs
 * and gives the bytes of each to FirstBadRecord until one is bad; later logs are only counted.
 * RemoveLogsBefore works apart from the scan and chooses files by number alone. Both pass over
 * files whose name is not digits followed by .log.
 */
#include "local/wal_scan.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace lumarith::internal {

namespace fs = std::filesystem;

namespace {

// The log format: 32 KiB blocks of records, each with a header of masked
// CRC-32C (4), payload length (2, little-endian) and type (1); the
// recyclable types add the log number (4) and cover it by the checksum.
constexpr size_t kBlockBytes = 32768;
constexpr size_t kHeaderBytes = 7;
constexpr size_t kRecyclableHeaderBytes = 11;

bool IsRecyclable(uint8_t type) {
  return (type >= 5 && type <= 8) || type == 11;
}

// Undoes the mask: takes off the added constant, wrapping modulo 2^32, then rotates left by 15
// bits.
uint32_t Unmask(uint32_t masked) {
  const uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

uint32_t DecodeFixed32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) |
         (static_cast<uint32_t>(u[3]) << 24);
}

// Offset of the first bad record of one log's bytes, or bytes.size() when
// every record is sound or only the tail is cut short.
uint64_t FirstBadRecord(const std::string& bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // With pos 32765 three bytes are left, too few for a header, so the next record starts at
    // 32768.
    const size_t block_left = kBlockBytes - pos % kBlockBytes;
    const size_t file_left = bytes.size() - pos;
    if (block_left < kHeaderBytes) {  // block trailer, zero-filled
      pos += block_left;
      continue;
    }
    if (file_left < kHeaderBytes) return bytes.size();  // torn tail
    const char* h = bytes.data() + pos;
    const uint32_t length = static_cast<unsigned char>(h[4]) |
                            (static_cast<unsigned char>(h[5]) << 8);
    const auto type = static_cast<uint8_t>(h[6]);
    if (type == 0 && length == 0) {
      // Preallocated space that was never written: the rest of the block
      // is empty.
      pos += block_left;
      continue;
    }
    const size_t header =
        IsRecyclable(type) ? kRecyclableHeaderBytes : kHeaderBytes;
    // The block check comes first: at the start of a 100-byte log, length 40000 cannot fit a block
    // and is damage, while length 200 fits the block and only runs past the file's end, a torn
    // tail.
    if (header + length > block_left) return pos;
    if (header + length > file_left) return bytes.size();  // torn tail
    uint32_t crc = Crc32cExtend(0, h + 6, 1);
    // Goes on from the type byte over the payload and, for recyclable types, the 4-byte log number
    // before it; the length field is not covered.
    crc = Crc32cExtend(crc, h + 7, header - kHeaderBytes + length);
    if (crc != Unmask(DecodeFixed32(h))) return pos;
    pos += header + length;
  }
  return bytes.size();
}

}  // namespace

// Inverts on entry and exit, so calls chain: the result for one piece is passed as `crc` for the
// next, starting from 0. With n = 0 it gives `crc` back.
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc =
        kTable[(crc ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

rocksdb::Status RemoveLogsBefore(const std::string& dir, uint64_t current) {
  std::error_code ec;
  // Collected first and removed after, so a failed listing removes nothing.
  std::vector<fs::path> old_logs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string stem = p.stem().string();
    if (p.extension() != ".log" || stem.empty() ||
        stem.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (std::stoull(stem) < current) old_logs.push_back(p);
  }
  if (ec) return rocksdb::Status::IOError("listing " + dir, ec.message());
  for (const fs::path& p : old_logs) {
    // For a file already gone, remove gives false without an error, and the loop goes on.
    if (!fs::remove(p, ec) && ec) {
      return rocksdb::Status::IOError("removing " + p.string(), ec.message());
    }
  }
  return rocksdb::Status::OK();
}

LogDamage FindLogDamage(const std::string& dir) {
  std::vector<std::pair<uint64_t, fs::path>> logs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log") continue;
    const std::string stem = p.stem().string();
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      continue;
    }
    logs.emplace_back(std::stoull(stem), p);
  }
  // Directory order is unspecified, and the lost bytes are summed from the first damaged log
  // onward.
  std::sort(logs.begin(), logs.end());

  LogDamage damage;
  for (const auto& [number, path] : logs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    if (!damage.log.empty()) {
      damage.lost_bytes += bytes.size();
      ++damage.later_logs;
      continue;
    }
    const uint64_t bad = FirstBadRecord(bytes);
    if (bad == bytes.size()) continue;
    damage.log = path.string();
    damage.offset = bad;
    // A 1000-byte log bad at 600 loses 400; a 500-byte log after it makes that 900, with
    // later_logs 1.
    damage.lost_bytes = bytes.size() - bad;
  }
  return damage;
}

}  // namespace lumarith::internal
