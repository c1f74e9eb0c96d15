#!/usr/bin/env bash
# Builds RocksDB in release form from the distribution's own source package
# of the version this machine ships, once per machine, into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/lumarith/rocksdb-<version>-<flags hash>
# and prints that prefix on its last line of standard output. Later runs
# find the prefix and only print it.
#
# The source comes through a private apt configuration (sources list, lists
# and cache of our own), so the machine's apt set-up is left as it is; apt
# checks the archive's signatures and the files' hashes, and dpkg-source
# applies Debian's patches.
#
# Exits non-zero (after one line on standard error) when the source cannot
# be had or the build fails; set-up then falls back to the system library.
set -euo pipefail

log() { echo "build_rocksdb: $*" >&2; }

version=$(dpkg-query -W -f='${Version}' librocksdb-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  log "librocksdb-dev is not installed; nothing to match"
  exit 1
fi
upstream=${version%-*}
upstream=${upstream#*:}

# Release form: no assertions or test sync points, -O2, hardware CRC32c
# (x86-64-v2 has SSE4.2; PCLMUL is added for the three-way CRC), a static
# position-independent library without tests, tools or benchmarks, and the
# compression libraries the system package uses. The perf and I/O-stats
# contexts are compiled out: the engine reads neither, and they cost a
# thread-local access on every key comparison of every read.
# With PORTABLE=ON the library's own check for the CRC instructions is
# skipped unless FORCE_SSE42 asks for it; without it every log record and
# table block is checksummed a byte at a time.
arch_flags=""
arch_args=()
case "$(uname -m)" in
  x86_64)
    arch_flags="-march=x86-64-v2 -mpclmul"
    arch_args=(-DFORCE_SSE42=ON)
    ;;
esac
cxx_flags="-O2 -DNDEBUG $arch_flags"
cmake_args=(
  -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_CXX_FLAGS=$cxx_flags"
  "-DCMAKE_C_FLAGS=$cxx_flags"
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DPORTABLE=ON
  -DFAIL_ON_WARNINGS=OFF
  -DUSE_RTTI=1
  -DWITH_TESTS=OFF -DWITH_TOOLS=OFF -DWITH_CORE_TOOLS=OFF
  -DWITH_BENCHMARK_TOOLS=OFF -DWITH_TRACE_TOOLS=OFF -DWITH_GFLAGS=OFF
  -DWITH_EXAMPLES=OFF -DWITH_JNI=OFF -DWITH_LIBURING=OFF
  -DWITH_PERF_CONTEXT=OFF -DWITH_IOSTATS_CONTEXT=OFF
  -DWITH_SNAPPY=ON -DWITH_LZ4=ON -DWITH_ZLIB=ON -DWITH_ZSTD=ON -DWITH_BZ2=ON
  -DROCKSDB_BUILD_SHARED=OFF
  "${arch_args[@]}"
)
flags_hash=$(printf '%s\n' "$version" "${cmake_args[@]}" | sha256sum | cut -c1-12)
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/lumarith
prefix=$cache_root/rocksdb-$upstream-$flags_hash

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/rocksdb-build.XXXXXX")
build_log=$cache_root/rocksdb-$upstream-$flags_hash.log
trap 'rm -rf "$work"' EXIT

# A private apt: the machine's archives, as source entries.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
  "$apt_dir/parts"
if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
  for f in /etc/apt/sources.list.d/*.sources; do
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
  done
fi
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list \
    >"$apt_dir/sources.list"
else
  : >"$apt_dir/sources.list"
fi
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)

log "fetching the source of rocksdb $version"
if ! apt-get "${apt_opts[@]}" -qq update >>"$build_log" 2>&1; then
  log "cannot reach the distribution's source archive (see $build_log)"
  exit 1
fi
if ! (cd "$work" && apt-get "${apt_opts[@]}" -qq source "rocksdb=$version") \
    >>"$build_log" 2>&1; then
  log "cannot fetch the source package rocksdb=$version (see $build_log)"
  exit 1
fi
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'rocksdb-*' | head -n 1)
if [ -z "$src" ] || [ ! -f "$src/CMakeLists.txt" ]; then
  log "the source package did not unpack (see $build_log)"
  exit 1
fi

log "building RocksDB $upstream (release) once, about 10 minutes on 2 cores; log: $build_log"
stage=$work/stage
if ! {
  cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    "${cmake_args[@]}" &&
    cmake --build "$work/build" -j "$(nproc)" &&
    cmake --install "$work/build"
} >>"$build_log" 2>&1; then
  log "the build failed (see $build_log)"
  exit 1
fi
printf '%s\n' "$version" >"$stage/VERSION"
printf '%s\n' "${cmake_args[@]}" >"$stage/FLAGS"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "installed in $prefix"
echo "$prefix"
