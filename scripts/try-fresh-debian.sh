#!/usr/bin/env bash
# Tries the README's two commands as a newcomer would, on a freshly bootstrapped Debian 12: a
# minimal bookworm root made with debootstrap, with only git, make, ca-certificates and sudo added,
# and a clone of this checkout's HEAD in it (commit first: uncommitted changes are not tried).
#   root   as root: make run (which builds, then stops for want of a desktop), make run again
#          (which has nothing to rebuild), then make test
#   user   as a user in the sudo group, whose sudo asks for a password: first without a terminal
#          (make run must say plainly what is needed), then with a terminal on which the password
#          is typed: make run, then make test
# Each scenario gets its own copy of the bootstrapped root, and runs in its own PID and mount
# namespaces, so that every process it started ends with it. Package scripts do not start
# services inside the root (policy-rc.d), as in any chroot. Not part of make test: it takes an
# hour or more and downloads about 1 GB of packages.
#
#   sudo scripts/try-fresh-debian.sh [root|user ...]     (default: root user)
#
# WORK (default .cache/fresh-debian of the checkout) holds the roots and each scenario's log;
# MIRROR (default http://deb.debian.org/debian) is the Debian mirror; JOBS, if set, is handed to
# make inside the root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${WORK:-$top/.cache/fresh-debian}
mirror=${MIRROR:-http://deb.debian.org/debian}
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(root user)

if [ "$(id -u)" -ne 0 ]; then
  echo "try-fresh-debian: needs root (debootstrap, chroot): sudo $0 $*" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "try-fresh-debian: installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
fi

base="$work/base"
if [ ! -f "$base/.bootstrapped" ]; then
  echo "try-fresh-debian: bootstrapping a minimal Debian 12 into $base"
  rm -rf "$base"
  mkdir -p "$work"
  debootstrap --variant=minbase --include=git,make,ca-certificates,sudo bookworm "$base" "$mirror"
  touch "$base/.bootstrapped"
fi

# run_in ROOT COMMAND...: COMMAND in ROOT, with /proc, /sys and /dev of its own mount namespace,
# as the only tree of a new PID namespace, with no standard input and an environment like that of
# a fresh machine (no LANG). Without a terminal (setsid) unless KEEP_TERMINAL=1.
run_in() {
  local root=$1 detach="setsid --wait"
  shift
  [ "${KEEP_TERMINAL:-0}" = 1 ] && detach=
  unshare --mount --pid --fork --kill-child /bin/bash -c '
    set -e
    root=$1 detach=$2; shift 2
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount -t sysfs sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    exec $detach chroot "$root" /usr/bin/env -i \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${JOBS:+JOBS=$JOBS} \
      ${NODE_EXTRA_CA_CERTS:+NODE_EXTRA_CA_CERTS=$NODE_EXTRA_CA_CERTS} "$@"' \
    run_in "$root" "$detach" "$@" </dev/null
}
export -f run_in

# fresh_root NAME: a new copy of the bootstrapped root, set up as a chroot, with this checkout cloned
# into HOME (/root, or /home/dev for the user).
fresh_root() {
  local root="$work/$1"
  rm -rf "$root"
  cp -a "$base" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # An installed system knows its own host name (sudo looks it up).
  printf '127.0.1.1\t%s\n' "$(hostname)" >>"$root/etc/hosts"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  # Where the network's proxy inspects TLS, a fresh machine on it needs that proxy's certificate
  # authority as this one does: the locally added ones are copied in (and NODE_EXTRA_CA_CERTS,
  # which Node.js reads them from, handed on by run_in where it is set here).
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" /usr/sbin/update-ca-certificates >/dev/null 2>&1
  fi
  echo "$root"
}

# check LOG TEXT: whether LOG holds TEXT, said either way.
check() {
  if grep -qF -- "$2" "$1"; then
    echo "  ok: the output says \"$2\""
  else
    echo "  FAILED: the output does not say \"$2\""
    failed=1
  fi
}

# step LOG WANT_STATUS LABEL COMMAND...: runs one README command, its output into LOG and its last
# lines here, and compares its exit status with WANT_STATUS (0, or "fail").
step() {
  local log=$1 want=$2 label=$3 status=0 start=$SECONDS
  shift 3
  echo "try-fresh-debian: $label"
  "$@" >"$log" 2>&1 || status=$?
  tail -n 4 "$log" | sed 's/^/  | /'
  echo "  exit status $status after $((SECONDS - start)) s (log: $log)"
  if { [ "$want" = 0 ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -eq 0 ]; }; then
    echo "  FAILED: expected exit status $want"
    failed=1
  fi
}

failed=0
commit=$(git -C "$top" rev-parse --short HEAD)
for scenario in "${scenarios[@]}"; do
  case $scenario in
    root)
      root=$(fresh_root as-root)
      git clone -q "$top" "$root/root/kestro"
      log="$work/as-root"
      step "$log-run.log" fail "as root: make run (commit $commit)" \
        run_in "$root" HOME=/root /bin/bash -c 'cd /root/kestro && make run'
      check "$log-run.log" "run: the program is built"
      step "$log-again.log" fail "as root: make run again, with nothing changed" \
        run_in "$root" HOME=/root /bin/bash -c 'cd /root/kestro && make run'
      check "$log-again.log" "build-web: dist/ is up to date"
      check "$log-again.log" "ninja: no work to do"
      step "$log-test.log" 0 "as root: make test" \
        run_in "$root" HOME=/root /bin/bash -c 'cd /root/kestro && make test'
      ;;
    user)
      root=$(fresh_root as-user)
      chroot "$root" useradd -m -s /bin/bash -G sudo dev
      echo 'dev:fresh-debian' | chroot "$root" chpasswd
      git clone -q "$top" "$root/home/dev/kestro"
      chroot "$root" chown -R dev:dev /home/dev/kestro
      log="$work/as-user"
      as_dev=(/usr/sbin/runuser -u dev -- /usr/bin/env HOME=/home/dev USER=dev LOGNAME=dev /bin/bash -lc)
      step "$log-noterm.log" fail "as a user with sudo, without a terminal: make run (commit $commit)" \
        run_in "$root" "${as_dev[@]}" "cd ~/kestro && make run"
      check "$log-noterm.log" "no terminal to ask for it on"
      # script(1) gives the commands a terminal, on which the password is typed (once sudo asks).
      for target in run test; do
        want=0
        [ $target = run ] && want=fail
        step "$log-$target.log" $want "as a user with sudo, on a terminal, typing the password: make $target" \
          bash -c '(sleep 15; echo fresh-debian) | KEEP_TERMINAL=1 SHELL=/bin/bash script -qefc "$*" /dev/null' \
          typed "run_in $root ${as_dev[*]} 'cd ~/kestro && make $target'"
      done
      check "$log-run.log" "run: the program is built"
      ;;
    *)
      echo "try-fresh-debian: no scenario '$scenario' (root, user)" >&2
      exit 2
      ;;
  esac
done
if [ $failed -eq 0 ]; then
  echo "try-fresh-debian: every step did as the README says"
else
  echo "try-fresh-debian: some steps did not do as the README says (see above)"
fi
exit $failed
