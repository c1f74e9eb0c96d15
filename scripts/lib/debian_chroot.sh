# Sourced by the checks that build a fresh Debian chroot
# (scripts/check_debian13.sh, scripts/check_wheel.sh): the archives to
# bootstrap from, debootstrap itself, the chroot's sources and mounts, and
# taking it all down again. The caller defines log() and, before it calls
# anything that touches the chroot, root (its directory).

# The machine's archives: (URI, suite) pairs from the one-line and the
# deb822 sources, binary entries only.
machine_archives() {
  local f
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           print $i, $(i + 1)
         }' /etc/apt/sources.list
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         {
           types = uris = suites = ""; enabled = 1
           for (i = 1; i <= NF; i++) {
             line = $i
             if (line ~ /^#/) continue
             key = tolower(line); sub(/:.*/, "", key)
             value = line; sub(/^[^:]*:[ \t]*/, "", value)
             if (key == "types") types = value
             else if (key == "uris") uris = value
             else if (key == "suites") suites = value
             else if (key == "enabled" && tolower(value) == "no") enabled = 0
           }
           if (!enabled || (" " types " ") !~ / deb /) next
           nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
           for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) print u[a], s[b]
         }' "$f"
  done
}

# Sets mirror and security: DEBIAN_MIRROR and DEBIAN_SECURITY_MIRROR, or
# else the machine's first archive of each kind; then installs debootstrap
# when it is missing.
prepare_debootstrap() {
  local archives
  archives=$(machine_archives)
  mirror=${DEBIAN_MIRROR:-$(awk '$2 !~ /-security$/ { print $1; exit }' <<<"$archives")}
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${DEBIAN_SECURITY_MIRROR:-$(awk '$2 ~ /-security$/ { print $1; exit }' <<<"$archives")}
  if ! command -v debootstrap >/dev/null 2>&1; then
    log "installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
  fi
}

# The sources of a standard installation of `suite`, from the same
# archives.
write_debian_sources() {
  local suite=$1
  rm -f "$root/etc/apt/sources.list"
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" "$suite" "$suite"
    if [ -n "$security" ]; then
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$security" "$suite"
    fi
  } >"$root/etc/apt/sources.list.d/debian.sources"
}

mount_system_dirs() {
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
}

mounted_under_root() {
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts
}

# Processes whose root directory is the chroot: what the commands started
# there and left running (a daemon would also keep its mounts busy).
chroot_pids() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && echo "${proc#/proc/}"
  done
  return 0
}

# SIGTERM, up to 20 seconds, then SIGKILL: each by its pid, only those in
# the chroot.
stop_chroot_pids() {
  local pids i
  mapfile -t pids < <(chroot_pids)
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((i = 0; i < 40; i++)); do
    mapfile -t pids < <(chroot_pids)
    [ ${#pids[@]} -gt 0 ] || return 0
    sleep 0.5
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
  sleep 1
}

# Unmounts everything under the chroot, then removes it unless KEEP is set
# or something stays mounted.
remove_chroot() {
  local m pass
  # Innermost first, a few passes (a path may be mounted twice over); a lazy
  # unmount only when a plain one is refused.
  for pass in 1 2 3 4; do
    [ -n "$(mounted_under_root)" ] || break
    for m in $(mounted_under_root | sort -r | uniq); do
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
  done
  if [ -n "$(mounted_under_root)" ]; then
    log "still mounted under $root, left in place: $(mounted_under_root | tr '\n' ' ')"
  elif [ -z "${KEEP:-}" ] && [ -d "$root" ]; then
    rm -rf --one-file-system "$root"
  fi
  [ -z "${KEEP:-}" ] || log "chroot kept in $root"
}

now() { date +%s; }
mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
