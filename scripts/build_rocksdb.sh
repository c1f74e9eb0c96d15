#!/usr/bin/env bash
# Builds RocksDB in release form from the distribution's own source package
# of the version this machine ships, once per machine, into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/lumarith/rocksdb-<version>-<flags hash>
# and prints that prefix on its last line of standard output. Later runs
# find the prefix and only print it. The prefix's SOURCE file says where the
# source came from (a prefix without one was built from Debian's source
# package, the only way older versions of this script had).
#
# The source comes through a private apt configuration (sources list, lists
# and cache of our own), so the machine's apt set-up is left as it is. The
# source package is asked for by its own name and version, which differ from
# the binary package's on a rebuild (librocksdb-dev 9.10.0-1+b1 comes from
# rocksdb 9.10.0-1). apt checks the archive's signatures and the files'
# hashes, and dpkg-source applies Debian's patches.
#
# When the full source package cannot be fetched (an archive has been seen
# to serve the upstream tarball but not the .dsc or Debian's patches), the
# upstream tarball alone is taken, checked against the SHA-256 and size that
# the archive's signed Sources index (verified by apt-get update) gives for
# it, and built in the same release form, in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/lumarith/rocksdb-<version>-<flags hash>-upstream
# with one line on standard error saying that Debian's patches were not
# applied. A later run reuses that build; remove it to try the full source
# package again.
#
# Exits non-zero (after one line on standard error) when no source can be
# had or the build fails; set-up then falls back to the system library.
#
# For testing the fetch paths, in the environment:
#   LUMARITH_ROCKSDB_FORCE_TARBALL=1  do not ask for the full source package:
#                                     take the upstream-tarball path
#   LUMARITH_ROCKSDB_FETCH_ONLY=1     ignore the cache, fetch, verify and
#                                     unpack the source, print its kind and
#                                     directory, build nothing (the source is
#                                     removed on exit)
set -euo pipefail

log() { echo "build_rocksdb: $*" >&2; }

# The binary package's version names the build (it is part of the flags
# hash below, as it always was); the source package's name and version are
# what the archive knows the source by. dpkg-query gives both; where its
# source fields are empty, the Source field ("rocksdb" or "rocksdb (9.10.0-1)")
# or else the binary version less a rebuild suffix (+bN) stands in.
version=$(dpkg-query -W -f='${Version}' librocksdb-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  log "librocksdb-dev is not installed; nothing to match"
  exit 1
fi
src_package=$(dpkg-query -W -f='${source:Package}' librocksdb-dev 2>/dev/null || true)
src_version=$(dpkg-query -W -f='${source:Version}' librocksdb-dev 2>/dev/null || true)
if [ -z "$src_package" ] || [ -z "$src_version" ]; then
  source_field=$(dpkg-query -W -f='${Source}' librocksdb-dev 2>/dev/null || true)
  if [ -z "$src_package" ]; then
    src_package=${source_field%% *}
    src_package=${src_package:-rocksdb}
  fi
  if [ -z "$src_version" ]; then
    case "$source_field" in
      *"("*")") src_version=${source_field#*(} src_version=${src_version%)} ;;
      *) src_version=$(printf '%s' "$version" | sed 's/+b[0-9]*$//') ;;
    esac
  fi
fi
upstream=${src_version%-*}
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
# A build from Debian's source package, and one from the upstream tarball
# alone (Debian's patches not applied), kept apart.
prefix=$cache_root/rocksdb-$upstream-$flags_hash
tarball_prefix=$prefix-upstream
fetch_only=${LUMARITH_ROCKSDB_FETCH_ONLY:-}
force_tarball=${LUMARITH_ROCKSDB_FORCE_TARBALL:-}

if [ -z "$fetch_only" ]; then
  for p in "$prefix" "$tarball_prefix"; do
    if [ -f "$p/.complete" ]; then
      if [ "$p" = "$tarball_prefix" ]; then
        log "reusing the release build from the upstream tarball: Debian's patches were not applied (remove $p to try the source package again)"
      fi
      echo "$p"
      exit 0
    fi
  done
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

# The full source package, unpacked with Debian's patches applied, into
# $work/full; prints the source tree.
fetch_source_package() {
  mkdir -p "$work/full"
  if ! (cd "$work/full" &&
        apt-get "${apt_opts[@]}" -qq source "$src_package=$src_version") \
      >>"$build_log" 2>&1; then
    log "cannot fetch the source package $src_package=$src_version (see $build_log)"
    return 1
  fi
  local dir
  dir=$(find "$work/full" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  if [ -z "$dir" ] || [ ! -f "$dir/CMakeLists.txt" ]; then
    log "the source package did not unpack (see $build_log)"
    return 1
  fi
  echo "$dir"
}

# The upstream tarball of that source package alone, into $work/upstream:
# its name, size and SHA-256 from the Sources index that apt-get update
# fetched and verified against the archive's signed InRelease, downloaded by
# apt and checked again here; prints the unpacked tree.
fetch_upstream_tarball() {
  local index repo entry directory sha size name
  while IFS=$'\t' read -r index repo; do
    [ -f "$index" ] || continue
    # One line: the package's Directory, then the SHA-256, size and name of
    # its main upstream tarball (orig.tar.*, not an orig-<component> one).
    entry=$(/usr/lib/apt/apt-helper cat-file "$index" | awk \
      -v pkg="$src_package" -v ver="$src_version" -v up="$upstream" '
      function flush() {
        if (p == pkg && v == ver && name != "") {
          print dir "\t" sha "\t" size "\t" name
          found = 1
          exit
        }
        p = v = dir = sha = size = name = ""; in_sha = 0
      }
      /^$/ { flush(); next }
      /^Package:/ { p = $2; in_sha = 0; next }
      /^Version:/ { v = $2; in_sha = 0; next }
      /^Directory:/ { dir = $2; in_sha = 0; next }
      /^Checksums-Sha256:/ { in_sha = 1; next }
      /^[ \t]/ {
        if (in_sha) {
          # Epochs never appear in file names.
          n = $3; want = pkg "_" up ".orig.tar."
          if (substr(n, 1, length(want)) == want && n !~ /\.asc$/) {
            sha = $1; size = $2; name = n
          }
        }
        next
      }
      { in_sha = 0 }
      END { if (!found) flush() }')
    if [ -n "$entry" ]; then
      break
    fi
  done < <(apt-get "${apt_opts[@]}" indextargets \
             --format $'$(FILENAME)\t$(REPO_URI)' 'Identifier: Sources' 2>/dev/null)
  if [ -z "$entry" ]; then
    log "the archive's Sources index lists no upstream tarball of $src_package $src_version"
    return 1
  fi
  IFS=$'\t' read -r directory sha size name <<<"$entry"
  mkdir -p "$work/upstream"
  local tarball=$work/upstream/$name
  if ! /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file \
      "${repo%/}/$directory/$name" "$tarball" "SHA256:$sha" \
      >>"$build_log" 2>&1; then
    log "cannot fetch the upstream tarball $name (see $build_log)"
    return 1
  fi
  if [ "$(stat -c %s "$tarball")" != "$size" ] ||
     ! printf '%s  %s\n' "$sha" "$tarball" | sha256sum --quiet -c - >>"$build_log" 2>&1; then
    log "the upstream tarball $name does not match the archive's signed index"
    return 1
  fi
  if ! tar -xf "$tarball" -C "$work/upstream" >>"$build_log" 2>&1; then
    log "the upstream tarball $name did not unpack (see $build_log)"
    return 1
  fi
  local dir
  dir=$(find "$work/upstream" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  if [ -z "$dir" ] || [ ! -f "$dir/CMakeLists.txt" ]; then
    log "the upstream tarball $name has no CMakeLists.txt at its top"
    return 1
  fi
  printf '%s\n' "$name" >"$work/tarball"
  echo "$dir"
}

log "fetching the source of $src_package $src_version (librocksdb-dev $version)"
if ! apt-get "${apt_opts[@]}" -qq update >>"$build_log" 2>&1; then
  log "cannot reach the distribution's source archive (see $build_log)"
  exit 1
fi
src=""
kind=""
if [ -z "$force_tarball" ] && src=$(fetch_source_package); then
  kind="Debian's source package $src_package=$src_version"
  target=$prefix
else
  [ -n "$force_tarball" ] && log "LUMARITH_ROCKSDB_FORCE_TARBALL is set: not asking for the source package"
  if ! src=$(fetch_upstream_tarball); then
    exit 1
  fi
  kind="the upstream tarball $(cat "$work/tarball") of $src_package $src_version, checked against the archive's signed index; Debian's patches not applied"
  target=$tarball_prefix
  log "Debian's patches were not applied: building the upstream tarball of $src_package $src_version as it is"
fi

if [ -n "$fetch_only" ]; then
  log "fetched: $kind"
  printf '%s\n%s\n' "$kind" "$src"
  exit 0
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
printf '%s\n' "$kind" >"$stage/SOURCE"
touch "$stage/.complete"
rm -rf "$target"
mv "$stage" "$target"
log "installed in $target"
echo "$target"
