#!/usr/bin/env bash
# Checks the README's two commands on a fresh Debian 13 (trixie) system, as a
# new user would run them: builds a trixie chroot with debootstrap from this
# machine's Debian mirror, installs git in it, clones the repository there,
# and runs `bash scripts/demo.sh`, then `bash scripts/test.sh`, timing each.
# It ends with a summary: the set-up time, the packages set-up installed,
# the RocksDB source set-up used, the test counts, any process left running
# in the chroot (stopped before it is removed), and whether both commands
# passed (its exit status too).
#
#   scripts/check_debian13.sh [--variant=minbase] [REPO [BRANCH]]
#
# --variant=minbase makes the chroot with debootstrap's minbase variant, the
# base of Debian's container images: only the essential packages and apt,
# no init system, no locales, procps or certificate authorities. git (and
# ca-certificates, when this machine has local certificate authorities) is
# then installed without the packages it recommends, as in a container
# image, so that set-up has to name whatever it needs. The default is
# debootstrap's own default variant, a standard small installation.
#
# REPO is a local git repository (default: the one this script is in; it is
# mounted read-only into the chroot and cloned from there) or a URL; BRANCH
# defaults to the branch checked out in REPO. Needs root (debootstrap,
# chroot, mounts); installs debootstrap with apt-get if it is missing. The
# chroot reaches the network as this machine does: the same resolver, the
# same locally added certificate authorities, the same proxy and pip
# settings (PIP_CERT and the like) from the environment; of the rest of the
# environment only TERM is passed in.
# Not part of the test command: it takes about 30 minutes or more on 2
# cores, nearly all of it CPU-bound (the RocksDB build and the test builds),
# so on a shared machine run it under the build lock.
#
# Environment:
#   CHECK_DIR               where to build the chroot (default: a new
#                           directory under /var/tmp); its logs stay there
#   KEEP=1                  keep the chroot afterwards (default: removed,
#                           logs kept)
#   DEBIAN_MIRROR           the archive to bootstrap from (default: the first
#                           non-security archive of /etc/apt/sources.list*)
#   DEBIAN_SECURITY_MIRROR  the security archive (default: likewise)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
suite=trixie

usage() {
  echo "usage: check_debian13.sh [--variant=default|minbase] [REPO [BRANCH]]" >&2
  exit 2
}
variant=default
while [ $# -gt 0 ]; do
  case "$1" in
    --variant=*) variant=${1#--variant=} ;;
    --variant)
      [ $# -ge 2 ] || usage
      variant=$2
      shift
      ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
[ $# -le 2 ] || usage
case "$variant" in
  default) debootstrap_args=() ;;
  minbase) debootstrap_args=(--variant=minbase) ;;
  *) usage ;;
esac
repo=${1:-$here}
branch=${2:-}

log() { echo "check_debian13: $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  log "needs root (debootstrap, chroot and mounts)"
  exit 2
fi

# shellcheck source=scripts/lib/debian_chroot.sh
. "$here/scripts/lib/debian_chroot.sh"
prepare_debootstrap

# The repository to clone: a local one is cloned from its git directory
# (shared by all its worktrees), mounted read-only into the chroot.
local_git=""
if [ -d "$repo" ]; then
  local_git=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir)
  if [ -z "$branch" ]; then
    branch=$(git -C "$repo" symbolic-ref --short HEAD)
  fi
  if ! commit=$(git -C "$repo" rev-parse --verify -q "refs/heads/$branch"); then
    log "$repo has no branch $branch"
    exit 2
  fi
  clone_url=/mnt/lumarith.git
else
  branch=${branch:-main}
  commit="(remote)"
  clone_url=$repo
fi

dir=${CHECK_DIR:-$(mktemp -d /var/tmp/lumarith-deb13.XXXXXX)}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd -P)
root=$dir/root
if [ -e "$root" ]; then
  log "$root exists (a kept chroot?): the check needs a fresh one"
  exit 2
fi

describe_pids() {
  local pid
  for pid in "$@"; do
    printf '%s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-100)"
  done
}
cleanup() {
  local status=$? left
  if [ -d "$root" ]; then
    left=$(describe_pids $(chroot_pids))
    if [ -n "$left" ]; then
      log "stopping processes left in the chroot:"
      printf '%s\n' "$left" | sed 's/^/  /' >&2
      stop_chroot_pids
    fi
  fi
  remove_chroot
  log "logs in $dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log "debootstrap $suite ($variant variant) from $mirror into $root"
t0=$(now)
if ! debootstrap "${debootstrap_args[@]}" "$suite" "$root" "$mirror" \
    >"$dir/debootstrap.log" 2>&1; then
  tail -n 20 "$dir/debootstrap.log" >&2
  log "debootstrap failed (see $dir/debootstrap.log)"
  exit 1
fi
debootstrap_seconds=$(($(now) - t0))

write_debian_sources "$suite"
# The network as this machine has it: its resolver, the certificate
# authorities added locally (/usr/local/share/ca-certificates, taken in when
# ca-certificates is installed) and, below, its proxy and pip settings.
cp /etc/resolv.conf "$root/etc/resolv.conf"
local_cas=""
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  local_cas=ca-certificates
fi
passed_env=()
for var in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY \
    PIP_CERT PIP_INDEX_URL PIP_DEFAULT_TIMEOUT PIP_DISABLE_PIP_VERSION_CHECK \
    TERM; do
  if [ -n "${!var:-}" ]; then
    passed_env+=("$var=${!var}")
  fi
done

mount_system_dirs
if [ -n "$local_git" ]; then
  mkdir -p "$root$clone_url"
  mount --bind "$local_git" "$root$clone_url"
  mount -o remount,bind,ro "$root$clone_url"
fi

in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "${passed_env[@]}" /bin/bash -c "$1"
}

count_packages() {
  in_chroot "dpkg-query -W -f='\${db:Status-Abbrev}\n'" | grep -c '^ii'
}
install_opts=""
[ "$variant" = minbase ] && install_opts=--no-install-recommends
log "installing git, cloning $branch ($commit)"
in_chroot "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $install_opts git $local_cas" \
  >"$dir/git.log" 2>&1 || { tail -n 20 "$dir/git.log" >&2; exit 1; }
in_chroot "git clone -q --branch '$branch' '$clone_url' /root/lumarith && git -C /root/lumarith log --oneline -1" \
  2>&1 | tee -a "$dir/git.log"

# Runs one of the README's commands in the clone, its output to the terminal
# and to a log; remembers when set-up printed its last line. The lines are
# read by the shell, not awk: mawk reads a pipe in blocks and would see that
# line only when more output, or the end, came after it.
run_command() {
  local name=$1 command=$2 status
  log "running: $command"
  in_chroot "cd /root/lumarith && $command" 2>&1 |
    while IFS= read -r line || [ -n "$line" ]; do
      printf '%s\n' "$line"
      if [[ $line == "setup: lumarith installed"* ]]; then
        now >"$dir/$name.setup-done"
      fi
    done |
    tee "$dir/$name.log"
  status=${PIPESTATUS[0]}
  return "$status"
}

packages_before=$(count_packages)
t0=$(now)
demo_status=0
run_command demo 'bash scripts/demo.sh' || demo_status=$?
demo_seconds=$(($(now) - t0))
setup_seconds=""
[ -f "$dir/demo.setup-done" ] && setup_seconds=$(($(cat "$dir/demo.setup-done") - t0))

t0=$(now)
test_status=0
run_command test 'bash scripts/test.sh' || test_status=$?
test_seconds=$(($(now) - t0))
packages_after=$(count_packages)
# A daemon still running now was left by the commands (the test command
# stops the cluster it starts); it is named here and stopped on exit.
left_running=$(describe_pids $(chroot_pids))

rocksdb_line=$(grep -h '^setup: lumarith installed' "$dir/demo.log" | tail -n 1 || true)

echo
echo "== Debian 13 check: $branch ($commit), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "debootstrap:     $(mmss "$debootstrap_seconds") from $mirror, $variant variant"
echo "packages:        $packages_before before the commands (with git), $packages_after after: $((packages_after - packages_before)) installed by them"
if [ -n "$setup_seconds" ]; then
  echo "set-up:          $(mmss "$setup_seconds") (first run of scripts/setup.sh, in the demo)"
else
  echo "set-up:          did not finish"
fi
echo "demo command:    $(mmss "$demo_seconds"), exit status $demo_status"
echo "test command:    $(mmss "$test_seconds"), exit status $test_status"
echo "RocksDB:         ${rocksdb_line#setup: }"
grep -h '^build_rocksdb: ' "$dir/demo.log" | sed 's/^/                 /' || true
echo "tests:"
# ctest's closing lines (release, sanitizers, ThreadSanitizer), pytest's,
# and what failed.
grep -hE '^[0-9]+% tests passed|^=+ .*(passed|failed|error).* in [0-9.]+s|^[0-9]+ (passed|failed).* in [0-9.]+s' \
  "$dir/test.log" | sed 's/^/  /' || true
grep -hE '^FAILED |^ERROR |^[[:space:]]+[0-9]+ - .*\((Failed|SEGFAULT|Timeout|Subprocess aborted|Exception)|^\[  FAILED  \] [^0-9]|^SUMMARY: [A-Za-z]+Sanitizer' \
  "$dir/test.log" | sed 's/^[[:space:]]*/  failed: /' | sort -u || true
# A sanitizer that halts the test program leaves no [  FAILED  ] line: name
# the test that was running.
awk '/^\[ RUN      \]/ { running = $NF }
     /^WARNING: [A-Za-z]+Sanitizer:/ && running != "" {
       sub(/ \(pid=[0-9]+\)/, ""); print "  failed: " running ": " $0; running = ""
     }' "$dir/test.log"
if [ -n "$left_running" ]; then
  echo "left running in the chroot (stopped now):"
  printf '%s\n' "$left_running" | sed 's/^/  /'
else
  echo "left running:    nothing"
fi
if [ "$test_status" -ne 0 ]; then
  echo "last lines of the test command:"
  tail -n 15 "$dir/test.log" | sed 's/^/  /'
fi

if [ "$demo_status" -eq 0 ] && [ "$test_status" -eq 0 ] &&
   [ -z "$left_running" ] && [[ $rocksdb_line == *"release build from"* ]]; then
  echo "result:          passed, on the release RocksDB"
  exit 0
fi
echo "result:          FAILED"
exit 1
