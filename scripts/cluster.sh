#!/usr/bin/env bash
# A private test cluster for lumarith's cluster backend: one PostgreSQL
# instance (metadata) and a Ceph cluster of one monitor, one manager and
# three OSDs (value bytes), everything under one directory, on 127.0.0.1
# only, started without systemd or cephadm. Runs as root.
#
#   cluster.sh start DIR        start everything, wait until usable, print
#                               the path of DIR/cluster.conf last
#   cluster.sh stop DIR         stop every daemon started under DIR
#   cluster.sh status DIR       one line per daemon (exit 1 unless all run)
#   cluster.sh kill-osd DIR N   SIGKILL osd.N
#   cluster.sh start-osd DIR N  start osd.N again and wait until it is up
#   cluster.sh restart-postgres DIR   fast shutdown, then start, same port
#   cluster.sh kill-postgres DIR      SIGKILL the server and its processes
#   cluster.sh start-postgres DIR     start it again, same port
#   cluster.sh set-postgres DIR NAME VALUE   ALTER SYSTEM SET NAME, reload
#                                            (VALUE "default" resets it)
#   cluster.sh wait-ready DIR   wait until usable again after a fault
#   cluster.sh deps-ok          exit 0 when this machine can start a cluster
#
# Failures end with one line saying why (on stderr; deps-ok prints it on
# stdout). The daemons' logs are under DIR/pg/log and DIR/ceph/log, and
# DIR/setup.log has the output of the set-up commands.
set -Eeuo pipefail

readonly NUM_OSDS=3
readonly POOL=lumarith
readonly PG_NUM=8
readonly CLIENT=client.lumarith
readonly PG_USER=postgres # the server refuses to run as root
readonly READY_TIMEOUT=120
readonly OSD_BLOCK_BYTES=$((8 << 30)) # sparse; only what is written is used
readonly CEPH_PROGRAMS=(ceph-mon ceph-osd ceph-mgr ceph ceph-authtool monmaptool rados)

REASON_GIVEN=0
FAILED_COMMAND=""
CLEAN_UP_ON_FAILURE=0

die() {
  echo "cluster.sh: $*" >&2
  REASON_GIVEN=1
  exit 1
}

usage() {
  die "usage: cluster.sh start|stop|status|wait-ready|restart-postgres|kill-postgres|start-postgres DIR | kill-osd|start-osd DIR N | set-postgres DIR NAME VALUE | deps-ok"
}

# The newest PostgreSQL server installed: Debian keeps the server programs
# in a versioned directory off PATH.
pg_bindir() {
  local dir
  dir=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && echo "$dir"
}

# Prints why this machine cannot start a cluster, or nothing.
missing_deps() {
  local prog
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root (the cluster's daemons and the postgres user switch need root)"
    return
  fi
  if ! id "$PG_USER" >/dev/null 2>&1; then
    echo "no '$PG_USER' user (install postgresql)"
    return
  fi
  if ! pg_bindir >/dev/null; then
    echo "no PostgreSQL server programs (initdb, pg_ctl) under /usr/lib/postgresql (install postgresql)"
    return
  fi
  for prog in psql runuser ss "${CEPH_PROGRAMS[@]}"; do
    if ! command -v "$prog" >/dev/null 2>&1; then
      echo "$prog not found (install postgresql, ceph-mon, ceph-osd, ceph-mgr, ceph-common)"
      return
    fi
  done
}

# --- paths -------------------------------------------------------------------

set_paths() {
  [ -n "${1:-}" ] || usage
  DIR=$(realpath -m -- "$1")
  PG=$DIR/pg
  PGDATA_DIR=$PG/data
  PG_SOCK_DIR=$PG/run
  PG_LOG=$PG/log/postgres.log
  PASSFILE=$DIR/pgpass
  CEPH_DIR=$DIR/ceph
  CEPH_CONF=$CEPH_DIR/ceph.conf
  RUN_DIR=$CEPH_DIR/run
  CEPH_LOG_DIR=$CEPH_DIR/log
  CLUSTER_CONF=$DIR/cluster.conf
  SETUP_LOG=$DIR/setup.log
}

# --- processes ---------------------------------------------------------------

# The pid in a pid file, if that process runs and was started for this
# directory: a stale pid file may name a pid that now belongs to someone else.
live_pid() {
  local file=$1 pid
  [ -r "$file" ] || return 1
  pid=$(head -n 1 "$file" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$DIR/" || return 1
  echo "$pid"
}

# Waits until none of the given pids exists any more, at most $1 seconds.
wait_gone() {
  local limit=$1 pid deadline
  shift
  deadline=$((SECONDS + limit))
  for pid in "$@"; do
    while kill -0 "$pid" 2>/dev/null; do
      ((SECONDS < deadline)) || return 1
      sleep 0.1
    done
  done
}

# SIGTERM, then SIGKILL after a bound; a pid that is gone already is fine.
terminate() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_gone 20 "$pid" && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone 10 "$pid" || true
}

ceph_pid_file() { echo "$RUN_DIR/$1.pid"; }

# Runs until the command succeeds or $1 seconds passed.
wait_for() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until "$@" >>"$SETUP_LOG" 2>&1; do
    ((SECONDS < deadline)) || die "timed out after ${limit} s waiting for $what (logs under $DIR)"
    sleep 0.5
  done
}

# A TCP port nobody listens on, below the kernel's ephemeral range so that
# outgoing connections do not take it between now and the bind.
free_port() {
  local low p
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 21000)) || low=32768
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % (low - 20000)))
    if [ -z "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# --- PostgreSQL --------------------------------------------------------------

pg_as_owner() { runuser -u "$PG_USER" -- "$@"; }

pg_port() { sed -n "s/^port = \([0-9]*\)$/\1/p" "$PGDATA_DIR/postgresql.conf" | tail -n 1; }

postgres_pid() { live_pid "$PGDATA_DIR/postmaster.pid"; }

# A server setting, as the superuser over the socket; names and values are
# the test's own, checked to be plain words before they reach SQL.
set_postgres() {
  local name=$1 value=$2
  [[ $name =~ ^[a-z_]+$ && $value =~ ^[A-Za-z0-9_.]+$ ]] ||
    die "set-postgres: bad setting '$name' = '$value'"
  local sql="ALTER SYSTEM SET $name = '$value'"
  [ "$value" = default ] && sql="ALTER SYSTEM RESET $name"
  pg_as_owner psql -X -q -v ON_ERROR_STOP=1 -h "$PG_SOCK_DIR" -p "$(pg_port)" \
    -d postgres -c "$sql" -c "SELECT pg_reload_conf()" >>"$SETUP_LOG" 2>&1 ||
    die "set-postgres: $name could not be set (see $SETUP_LOG)"
}

start_postgres() {
  local bindir
  bindir=$(pg_bindir)
  postgres_pid >/dev/null && return 0
  pg_as_owner "$bindir/pg_ctl" -D "$PGDATA_DIR" -l "$PG_LOG" -w -t 60 start >>"$SETUP_LOG" 2>&1 ||
    die "PostgreSQL did not start (see $PG_LOG)"
}

# A fast shutdown: open sessions are cut, committed work is kept.
stop_postgres() {
  local bindir pid
  pid=$(postgres_pid) || return 0
  bindir=$(pg_bindir)
  pg_as_owner "$bindir/pg_ctl" -D "$PGDATA_DIR" -m fast -w -t 30 stop >>"$SETUP_LOG" 2>&1 || true
  terminate "$pid"
}

# Like a crash of the machine: the postmaster and every server process it
# started die at once, so nothing is left to finish a session cleanly.
kill_postgres() {
  local pid children
  pid=$(postgres_pid) || return 0
  children=$(ps -o pid= --ppid "$pid" | tr '\n' ' ')
  # shellcheck disable=SC2086 # the children's pids are separate words
  kill -KILL "$pid" $children 2>/dev/null || true
  # shellcheck disable=SC2086
  wait_gone 10 "$pid" $children || die "PostgreSQL processes still run after SIGKILL"
}

setup_postgres() {
  local bindir port password
  bindir=$(pg_bindir)
  mkdir -p "$PG/log" "$PG_SOCK_DIR"
  chown -R "$PG_USER:" "$PG"
  chmod 0700 "$PG"
  # No sync during initdb: the files are synced by the first checkpoint, and
  # a crashed machine makes the whole test directory worthless anyway.
  pg_as_owner "$bindir/initdb" -D "$PGDATA_DIR" -U postgres --auth-local=peer \
    --auth-host=scram-sha-256 --no-locale -E UTF8 --no-sync >>"$SETUP_LOG" 2>&1 ||
    die "initdb failed (see $SETUP_LOG)"
  port=$(free_port) || die "no free TCP port for PostgreSQL"
  cat >>"$PGDATA_DIR/postgresql.conf" <<EOF

# lumarith test cluster
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$PG_SOCK_DIR'
shared_buffers = 128MB
fsync = on
password_encryption = 'scram-sha-256'
max_connections = 50
EOF
  # Only the superuser over the socket (to set up) and the lumarith role
  # over TCP with its password.
  cat >"$PGDATA_DIR/pg_hba.conf" <<EOF
local   all       postgres                 peer
host    lumarith  lumarith  127.0.0.1/32   scram-sha-256
EOF
  start_postgres
  password=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
  # The password travels on psql's standard input and into the passfile,
  # never on a command line where ps would show it.
  pg_as_owner psql -X -q -v ON_ERROR_STOP=1 -h "$PG_SOCK_DIR" -p "$port" -d postgres \
    >>"$SETUP_LOG" 2>&1 <<EOF || die "creating the lumarith role and database failed (see $SETUP_LOG)"
CREATE ROLE lumarith LOGIN PASSWORD '$password';
CREATE DATABASE lumarith OWNER lumarith;
EOF
  (
    umask 077
    printf '127.0.0.1:%s:lumarith:lumarith:%s\n' "$port" "$password" >"$PASSFILE"
  )
  chmod 0600 "$PASSFILE"
}

postgres_conninfo() {
  echo "host=127.0.0.1 port=$(pg_port) dbname=lumarith user=lumarith passfile=$PASSFILE sslmode=disable"
}

postgres_ready() { psql -X -q -w "$(postgres_conninfo)" -c 'SELECT 1' >/dev/null; }

# --- Ceph ----------------------------------------------------------------------

# The admin's ceph command, bounded so that a cluster without quorum does
# not hang the script.
ceph_admin() { timeout 60 ceph -c "$CEPH_CONF" --connect-timeout 30 "$@"; }

# Every manager module installed, comma-separated.
mgr_modules() {
  local path dir names=()
  path=$(ceph-conf -c /dev/null --show-config-value mgr_module_path 2>/dev/null) || path=/usr/share/ceph/mgr
  for dir in "$path"/*/; do
    [ -f "$dir/__init__.py" ] && names+=("$(basename "$dir")")
  done
  (IFS=,; echo "${names[*]}")
}

write_ceph_conf() {
  local fsid=$1 mon_port=$2
  # '\$' keeps Ceph's own metavariables ($name, $id, ...) for Ceph to expand.
  cat >"$CEPH_CONF" <<EOF
# lumarith test cluster: one monitor, one manager, $NUM_OSDS OSDs on one host.
[global]
fsid = $fsid
mon_initial_members = a
mon_host = v2:127.0.0.1:$mon_port
# Every daemon binds to loopback only, with the v2 protocol only.
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_ipv6 = false
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
auth_allow_insecure_global_id_reclaim = false
keyring = $CEPH_DIR/\$cluster.\$name.keyring
run_dir = $RUN_DIR
crash_dir = $CEPH_DIR/crash
log_to_stderr = false
# Three OSDs on one host: replicas go to distinct OSDs, not hosts.
osd_crush_chooseleaf_type = 0
osd_pool_default_size = 3
osd_pool_default_min_size = 2
osd_pool_default_pg_num = $PG_NUM
osd_pool_default_pgp_num = $PG_NUM
osd_pool_default_pg_autoscale_mode = off
mon_allow_pool_delete = true
mon_warn_on_pool_no_redundancy = false
# The test directory shares a disk with everything else: no health warning
# until it is nearly full.
mon_data_avail_warn = 5
# The manager is here for the PG states (its C++ core keeps them); none of
# its Python modules is loaded, which saves most of its memory and CPU and
# keeps any of them from serving HTTP.
mgr_initial_modules = iostat
mgr_disabled_modules = $(mgr_modules)
# A killed OSD is noticed quickly, and even with one survivor left to
# report it.
mon_osd_min_down_reporters = 1
osd_heartbeat_interval = 1
osd_heartbeat_grace = 6
# PG states reach the manager every second, so readiness is seen early.
mgr_stats_period = 1

[mon]
mon_data = $CEPH_DIR/mon/\$id
keyring = \$mon_data/keyring
log_file = $CEPH_LOG_DIR/\$name.log
mon_cluster_log_file = $CEPH_LOG_DIR/cluster.log
admin_socket = $RUN_DIR/\$name.asok
pid_file = $RUN_DIR/\$name.pid
mon_memory_target = 268435456

[mgr]
mgr_data = $CEPH_DIR/mgr/\$id
keyring = \$mgr_data/keyring
log_file = $CEPH_LOG_DIR/\$name.log
admin_socket = $RUN_DIR/\$name.asok
pid_file = $RUN_DIR/\$name.pid

[osd]
osd_data = $CEPH_DIR/osd/\$id
keyring = \$osd_data/keyring
log_file = $CEPH_LOG_DIR/\$name.log
admin_socket = $RUN_DIR/\$name.asok
pid_file = $RUN_DIR/\$name.pid
osd_objectstore = bluestore
# BlueStore on a sparse file, \$osd_data/block (bluestore_block_path left
# empty makes the file there rather than a symlink to a device).
bluestore_block_create = true
bluestore_block_size = $OSD_BLOCK_BYTES
bluestore_fsck_on_mkfs = false
# Small, fixed memory: a fixed cache instead of the autotuner, which would
# grow towards osd_memory_target.
osd_memory_target = 939524096
bluestore_cache_autotune = false
bluestore_cache_size = 67108864
osd_op_num_shards = 2
osd_op_num_threads_per_shard = 1
# The classic op queue on every release: newer ones default to mclock, which
# first benchmarks the device for seconds.
osd_op_queue = wpq
osd_mclock_skip_benchmark = true
EOF
}

mon_ready() { ceph_admin mon stat | grep -q "quorum 0"; }

osd_up() { ceph_admin osd dump | grep -qE "^osd\.$1 up "; }

start_osd() {
  local n=$1
  live_pid "$(ceph_pid_file "osd.$n")" >/dev/null && return 0
  ceph-osd -c "$CEPH_CONF" -i "$n" >>"$CEPH_LOG_DIR/osd.$n.out" 2>&1 ||
    die "osd.$n did not start (see $CEPH_LOG_DIR/osd.$n.log)"
}

# Registers osd.N with the monitor and makes its BlueStore. The secret goes
# to the monitor on stdin and into the keyring file, never on a command line.
create_osd() {
  local n=$1 uuid secret
  uuid=$(uuidgen)
  secret=$(ceph-authtool --gen-print-key)
  mkdir -p "$CEPH_DIR/osd/$n"
  (
    umask 077
    printf '[osd.%s]\n\tkey = %s\n' "$n" "$secret" >"$CEPH_DIR/osd/$n/keyring"
  )
  printf '{"cephx_secret": "%s"}' "$secret" | ceph_admin osd new "$uuid" "$n" -i - >>"$SETUP_LOG" 2>&1
  timeout 120 ceph-osd -c "$CEPH_CONF" -i "$n" --mkfs --osd-uuid "$uuid" >>"$CEPH_LOG_DIR/osd.$n.out" 2>&1
}

# Counts of PGs per state from the manager, e.g. "9 pgs: 9 active+clean; ...".
pgs_clean() {
  local stat total clean
  stat=$(ceph_admin pg stat) || return 1
  [[ "$stat" =~ ^([0-9]+)\ pgs:\ ([0-9]+)\ active\+clean\; ]] || return 1
  total=${BASH_REMATCH[1]}
  clean=${BASH_REMATCH[2]}
  ((total > 0 && total == clean))
}

# A write and a read back through the client's own key, as the backend does.
rados_round_trip() {
  local probe=$DIR/.probe
  echo "ready $$" >"$probe.in"
  timeout 30 rados -c "$CEPH_CONF" --id lumarith -p "$POOL" put cluster-sh-probe "$probe.in" &&
    timeout 30 rados -c "$CEPH_CONF" --id lumarith -p "$POOL" get cluster-sh-probe "$probe.out" &&
    cmp -s "$probe.in" "$probe.out" &&
    timeout 30 rados -c "$CEPH_CONF" --id lumarith -p "$POOL" rm cluster-sh-probe
  local rc=$?
  rm -f "$probe.in" "$probe.out"
  return $rc
}

setup_ceph() {
  local fsid mon_port n pids=()
  mkdir -p "$CEPH_DIR"/{mon/a,mgr/x,osd,run,log,crash}
  chmod 0700 "$CEPH_DIR"
  fsid=$(uuidgen)
  mon_port=$(free_port) || die "no free TCP port for the Ceph monitor"
  write_ceph_conf "$fsid" "$mon_port"

  # The monitor's key, the admin's key (imported into the monitor's keyring
  # so that the admin can act from the first moment) and the first monmap.
  {
    ceph-authtool --create-keyring "$CEPH_DIR/mon.keyring" --gen-key -n mon. \
      --cap mon 'allow *'
    ceph-authtool --create-keyring "$CEPH_DIR/ceph.client.admin.keyring" --gen-key \
      -n client.admin --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' \
      --cap mds 'allow *'
    ceph-authtool "$CEPH_DIR/mon.keyring" --import-keyring "$CEPH_DIR/ceph.client.admin.keyring"
    monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$CEPH_DIR/monmap"
  } >>"$SETUP_LOG" 2>&1
  ceph-mon -c "$CEPH_CONF" --mkfs -i a --monmap "$CEPH_DIR/monmap" \
    --keyring "$CEPH_DIR/mon.keyring" >>"$SETUP_LOG" 2>&1 || die "ceph-mon --mkfs failed (see $SETUP_LOG)"
  rm -f "$CEPH_DIR/monmap"
  ceph-mon -c "$CEPH_CONF" -i a >>"$CEPH_LOG_DIR/mon.a.out" 2>&1 ||
    die "ceph-mon did not start (see $CEPH_LOG_DIR/mon.a.log)"
  wait_for 60 "the Ceph monitor's quorum" mon_ready

  # The manager keeps the PG states that readiness waits for. Its modules
  # are left out on purpose (see mgr_disabled_modules), and the error that
  # the always-on ones raise for it would make the health HEALTH_ERR.
  {
    ceph_admin health mute MGR_MODULE_ERROR --sticky
    ceph_admin auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' mds 'allow *' \
      -o "$CEPH_DIR/mgr/x/keyring"
  } >>"$SETUP_LOG" 2>&1
  ceph-mgr -c "$CEPH_CONF" -i x >>"$CEPH_LOG_DIR/mgr.x.out" 2>&1 ||
    die "ceph-mgr did not start (see $CEPH_LOG_DIR/mgr.x.log)"

  # mkfs takes seconds per OSD, mostly waiting on the disk: done side by
  # side, while the pool and the client are made (the pool's PGs are
  # created as the OSDs come up).
  for ((n = 0; n < NUM_OSDS; n++)); do
    create_osd "$n" &
    pids+=($!)
  done
  {
    ceph_admin osd pool create "$POOL" "$PG_NUM" "$PG_NUM" replicated
    ceph_admin osd pool set "$POOL" size 3
    ceph_admin osd pool set "$POOL" min_size 2
    ceph_admin osd pool application enable "$POOL" lumarith
    # The backend's key: the monitor's maps, and this pool only.
    ceph_admin auth get-or-create "$CLIENT" mon 'allow r' osd "allow rwx pool=$POOL" \
      -o "$CEPH_DIR/ceph.$CLIENT.keyring"
  } >>"$SETUP_LOG" 2>&1
  for n in "${!pids[@]}"; do
    wait "${pids[$n]}" || die "creating osd.$n failed (see $CEPH_LOG_DIR/osd.$n.out)"
  done

  # An OSD returns from its start once BlueStore is mounted, seconds each.
  pids=()
  for ((n = 0; n < NUM_OSDS; n++)); do
    ceph-osd -c "$CEPH_CONF" -i "$n" >>"$CEPH_LOG_DIR/osd.$n.out" 2>&1 &
    pids+=($!)
  done
  for n in "${!pids[@]}"; do
    wait "${pids[$n]}" || die "osd.$n did not start (see $CEPH_LOG_DIR/osd.$n.log)"
  done
  chmod 0600 "$CEPH_DIR"/*.keyring
}

write_cluster_conf() {
  cat >"$CLUSTER_CONF" <<EOF
# lumarith cluster configuration
postgres = $(postgres_conninfo)
ceph_conf = $CEPH_CONF
ceph_client = $CLIENT
rados_pool = $POOL
EOF
}

# --- the daemons, for stop and status -----------------------------------------

ceph_daemons() {
  local n
  echo mgr.x
  for ((n = 0; n < NUM_OSDS; n++)); do echo "osd.$n"; done
  echo mon.a
}

stop_all() {
  local name pid pids=()
  # The manager and the OSDs together, then the monitor: OSDs that lose
  # the monitor first would wait for it.
  for name in $(ceph_daemons); do
    [ "$name" = mon.a ] && continue
    if pid=$(live_pid "$(ceph_pid_file "$name")"); then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do terminate "$pid"; done
  if pid=$(live_pid "$(ceph_pid_file mon.a)"); then terminate "$pid"; fi
  if [ -d "$PGDATA_DIR" ]; then stop_postgres; fi
}

# Ceph and PostgreSQL programs still working for this directory without a
# pid file, such as an OSD's mkfs cut short by a failed start.
kill_strays() {
  local proc pid comm pids=()
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    comm=$(cat "$proc/comm" 2>/dev/null) || continue
    case "$comm" in
      ceph-* | postgres | rados | ceph) ;;
      *) continue ;;
    esac
    tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | grep -qF -- "$DIR/" && pids+=("$pid")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -KILL "${pids[@]}" 2>/dev/null || true
  wait_gone 10 "${pids[@]}" || true
}

cmd_status() {
  local name pid all=0
  if pid=$(postgres_pid); then
    echo "postgres running pid $pid port $(pg_port)"
  else
    echo "postgres stopped"
    all=1
  fi
  # Ceph's daemons by pid file; an OSD that was killed keeps a stale one.
  for name in mon.a mgr.x $(ceph_daemons | grep '^osd'); do
    if pid=$(live_pid "$(ceph_pid_file "$name")"); then
      echo "$name running pid $pid"
    else
      echo "$name stopped"
      all=1
    fi
  done
  # The lines above say what is wrong.
  REASON_GIVEN=$all
  return $all
}

# --- failures --------------------------------------------------------------------

on_error() { FAILED_COMMAND="$BASH_COMMAND (line $1)"; }

# Any failure ends with one line saying why, also one that set -e ended
# without a word; a failed start also stops what it had started.
on_exit() {
  local rc=$?
  trap - EXIT ERR
  if [ "$rc" -ne 0 ]; then
    if [ "$REASON_GIVEN" -eq 0 ]; then
      echo "cluster.sh: ${CMD:-}: failed: ${FAILED_COMMAND:-exit $rc}${DIR:+ (logs under $DIR)}" >&2
    fi
    if [ "$CLEAN_UP_ON_FAILURE" -eq 1 ]; then
      stop_all >/dev/null 2>&1 || true
      kill_strays >/dev/null 2>&1 || true
    fi
  fi
  exit "$rc"
}

# --- start ---------------------------------------------------------------------

cmd_start() {
  local reason t0=$SECONDS
  reason=$(missing_deps)
  [ -z "$reason" ] || die "$reason"
  # Unix socket paths (the admin sockets, PostgreSQL's) hold 107 bytes.
  ((${#DIR} <= 70)) || die "DIR is too long for the daemons' unix sockets (over 70 characters): $DIR"
  if [ -e "$CLUSTER_CONF" ] || [ -d "$PGDATA_DIR" ] || [ -d "$CEPH_DIR" ]; then
    die "$DIR holds a cluster already (stop it and use an empty directory)"
  fi
  mkdir -p "$DIR"
  # From here on, a failure stops whatever was started.
  CLEAN_UP_ON_FAILURE=1
  : >"$SETUP_LOG"
  # The postgres user must reach its data directory through DIR.
  if ! runuser -u "$PG_USER" -- test -x "$DIR"; then
    chmod o+x "$DIR"
    runuser -u "$PG_USER" -- test -x "$DIR" ||
      die "the $PG_USER user cannot enter $DIR (a parent directory is not searchable by others)"
  fi

  setup_postgres
  setup_ceph
  wait_ready "$((READY_TIMEOUT - (SECONDS - t0)))"
  write_cluster_conf
  echo "cluster.sh: ready in $((SECONDS - t0)) s" >>"$SETUP_LOG"
  CLEAN_UP_ON_FAILURE=0
  echo "$CLUSTER_CONF"
}

# Usable: PostgreSQL answers through the passfile, every PG is active+clean
# and the client can write and read an object. All within $1 seconds.
wait_ready() {
  local t0=$SECONDS limit=$1
  wait_for "$limit" "PostgreSQL through the passfile" postgres_ready
  wait_for "$((limit - (SECONDS - t0)))" "all PGs active+clean" pgs_clean
  wait_for "$((limit - (SECONDS - t0)))" "a rados put/get round trip" rados_round_trip
}

osd_number() {
  if ! [[ "${1:-}" =~ ^[0-9]+$ ]] || (($1 >= NUM_OSDS)); then
    die "no such OSD: '${1:-}' (0..$((NUM_OSDS - 1)))"
  fi
}

main() {
  CMD=${1:-}
  [ $# -gt 0 ] && shift
  trap 'on_error $LINENO' ERR
  trap on_exit EXIT
  case "$CMD" in
    deps-ok)
      local reason
      reason=$(missing_deps)
      if [ -n "$reason" ]; then
        echo "$reason"
        REASON_GIVEN=1
        exit 1
      fi
      ;;
    start)
      set_paths "${1:-}"
      cmd_start
      ;;
    stop)
      set_paths "${1:-}"
      stop_all
      ;;
    status)
      set_paths "${1:-}"
      cmd_status
      ;;
    kill-osd)
      set_paths "${1:-}"
      osd_number "${2:-}"
      local pid
      if pid=$(live_pid "$(ceph_pid_file "osd.$2")"); then
        kill -KILL "$pid"
        wait_gone 10 "$pid" || die "osd.$2 still runs after SIGKILL"
      fi
      ;;
    start-osd)
      set_paths "${1:-}"
      osd_number "${2:-}"
      start_osd "$2"
      wait_for 60 "osd.$2 to be up" osd_up "$2"
      ;;
    restart-postgres)
      set_paths "${1:-}"
      stop_postgres
      start_postgres
      ;;
    wait-ready)
      set_paths "${1:-}"
      [ -f "$CLUSTER_CONF" ] || die "no cluster under $DIR"
      wait_ready "$READY_TIMEOUT"
      ;;
    kill-postgres)
      set_paths "${1:-}"
      kill_postgres
      ;;
    start-postgres)
      set_paths "${1:-}"
      start_postgres
      ;;
    set-postgres)
      set_paths "${1:-}"
      set_postgres "${2:-}" "${3:-}"
      ;;
    *) usage ;;
  esac
}

main "$@"
