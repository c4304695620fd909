#!/bin/bash
# The S3 endpoint the object-store tests talk to: a one-node Ceph cluster (one
# monitor, one in-memory OSD, pools of size 1, no mgr, auth none) and its
# object gateway (radosgw, beast frontend) on 127.0.0.1 with free ports.
# Everything it uses (config, pids, logs, sockets, the monitor's store) lives
# in the folder T given as the second argument; the OSD keeps its data in RAM.
#
#   s3_fixture.sh start T   starts it (stopping and replacing an older T) and
#                           writes T/s3.env: AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID,
#                           AWS_SECRET_ACCESS_KEY, AWS_REGION of a fresh user
#   s3_fixture.sh stop T    stops the gateway, then the OSD, then the monitor,
#                           one at a time by pid, and fails if any process
#                           started with T's config is left
#
# It never skips: without the Ceph packages, start fails and says which to install.
set -u
command=${1:?start or stop}
T=${2:?fixture folder}
case "$T" in /*) ;; *) T="$PWD/$T" ;; esac
unset CEPH_ARGS CEPH_CONF
C="$T/ceph.conf"
STOP_GRACE=${STOP_GRACE:-10}   # seconds a daemon gets after SIGTERM before SIGKILL

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# Is `pid` a live process started with this fixture's config? A zombie whose
# threads are being torn down shows an empty command line, and counts as gone.
is_ours() {
  local cmdline
  cmdline=$( { tr '\0' ' ' < "/proc/$1/cmdline"; } 2>/dev/null) || return 1
  [[ "$cmdline" == *"$C"* ]]
}

# Every process left whose command line names this fixture's config.
ours_left() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = "$$" ] && continue
    is_ours "$pid" && echo "$pid"
  done
}

peak_rss() {
  awk '/^VmHWM/ { printf "%d MiB", $2 / 1024 }' "/proc/$1/status" 2>/dev/null
}

# Stops one daemon: SIGTERM, then SIGKILL after the grace period. Checks it is
# ours before each signal, since a pid can be reused once the process is gone.
stop_pid() {
  local name=$1 pid=$2 i
  is_ours "$pid" || return 0
  echo "stopping $name $pid (peak RSS $(peak_rss "$pid"))"
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < STOP_GRACE * 20; i++)); do
    is_ours "$pid" || return 0
    sleep 0.05
  done
  is_ours "$pid" && kill -KILL "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    is_ours "$pid" || return 0
    sleep 0.05
  done
  return 1
}

# Stops what T/pids lists, gateway first: a gateway whose cluster is gone
# blocks for minutes in its exit handler, and an OSD whose monitor is gone
# waits for an acknowledgement that never comes.
stop_all() {
  local failed=0 name pid
  if [ -f "$T/pids" ]; then
    for name in rgw osd mon; do
      pid=$(awk -v n="$name" '$1 == n { print $2 }' "$T/pids")
      [ -n "$pid" ] || continue
      stop_pid "$name" "$pid" || { echo "$name $pid did not stop" >&2; failed=1; }
    done
  fi
  local left
  left=$(ours_left)
  if [ -n "$left" ]; then
    echo "processes of $T left behind: $(echo $left)" >&2
    for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
    failed=1
  fi
  return $failed
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$(( 20000 + RANDOM % 40000 ))
    port_taken "$port" || { echo "$port"; return 0; }
  done
  return 1
}

fail_start() {
  echo "s3 fixture: $*" >&2
  local log
  for log in "$T"/log/*; do
    [ -s "$log" ] || continue
    echo "--- tail of $log" >&2
    tail -n 15 "$log" >&2
  done
  stop_all
  exit 1
}

write_config() {
  # The admin sockets are for looking inside a running daemon; a Unix socket
  # path is limited to 107 bytes, so a deep T goes without them.
  local asok="$T/run/\$name.asok"
  if [ $(( ${#T} + 30 )) -gt 107 ]; then asok=""; fi
  cat > "$C" <<CONF
[global]
fsid = $FSID
mon_host = [v2:127.0.0.1:$MON_PORT]
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
# No keyrings; S3 signatures are still checked by the gateway.
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
# With auth none the gateway's default ("secure") cannot be given: it would hang.
ms_mon_client_mode = crc
client_mount_timeout = 30
run_dir = $T/run
admin_socket = $asok
pid_file = $T/run/\$name.pid
log_file = $T/log/\$name.log
mon_cluster_log_file = default=$T/log/cluster.\$channel.log cluster=$T/log/cluster.log
crash_dir = $T/crash
keyring = $T/keyring
mon_data = $T/mon/\$name
osd_data = $T/osd/\$name
rgw_data = $T/rgw
log_to_stderr = false
err_to_stderr = false
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_crush_chooseleaf_type = 0
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_warn_on_pool_no_redundancy = false
mon_warn_on_insecure_global_id_reclaim_allowed = false
mon_data_avail_warn = 2
mon_data_avail_crit = 1
# Every pool change waits this long in the monitor: 1 s by default, 12 s of start-up.
paxos_propose_interval = 0.01
paxos_min_wait = 0.001
osd_objectstore = memstore
memstore_device_bytes = 8589934592
# Short placement-group logs halve the in-memory OSD's footprint.
osd_min_pg_log_entries = 10
osd_max_pg_log_entries = 10
osd_pg_log_dups_tracked = 10
osd_pg_log_trim_min = 10

[client.rgw]
rgw_frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw_thread_pool_size = 32
CONF
}

start() {
  local started
  started=$(now)
  for exe in monmaptool ceph-mon ceph-osd radosgw radosgw-admin ceph uuidgen curl timeout; do
    command -v "$exe" >/dev/null 2>&1 ||
      { echo "s3 fixture: $exe not found: install ceph-mon ceph-osd radosgw ceph-common curl (scripts/setup.sh does)" >&2; exit 1; }
  done
  # A folder left by an interrupted run: stop what it still runs first.
  if [ -f "$C" ]; then stop_all || true; fi
  rm -rf "$T"
  mkdir -p "$T"/{run,log,crash,tmp,mon,osd,rgw} || exit 1

  FSID=$(uuidgen)
  local osd_uuid
  osd_uuid=$(uuidgen)
  MON_PORT=$(free_port) || fail_start "no free port for the monitor"
  RGW_PORT=$(free_port) || fail_start "no free port for the gateway"
  while [ "$RGW_PORT" = "$MON_PORT" ]; do RGW_PORT=$(free_port); done
  write_config

  monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$MON_PORT]" "$T/tmp/monmap" >"$T/log/setup.out" 2>&1 ||
    fail_start "monmaptool failed"
  ceph-mon -c "$C" -i a --mkfs --monmap "$T/tmp/monmap" >>"$T/log/setup.out" 2>&1 || fail_start "ceph-mon --mkfs failed"
  setsid ceph-mon -c "$C" -i a -f </dev/null >>"$T/log/mon.a.out" 2>&1 &
  echo "mon $!" >> "$T/pids"

  local osd_id
  osd_id=$(timeout 90 ceph -c "$C" --connect-timeout 60 osd new "$osd_uuid" 2>>"$T/log/setup.out") ||
    fail_start "the monitor did not answer (ceph osd new)"
  mkdir -p "$T/osd/osd.$osd_id"
  ceph-osd -c "$C" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >>"$T/log/setup.out" 2>&1 || fail_start "ceph-osd --mkfs failed"
  setsid ceph-osd -c "$C" -i "$osd_id" -f </dev/null >>"$T/log/osd.$osd_id.out" 2>&1 &
  echo "osd $!" >> "$T/pids"

  # The gateway creates its pools at once; started before the OSD is up, their
  # placement groups come up seconds late.
  local deadline=$((SECONDS + 60))
  until timeout 20 ceph -c "$C" osd stat -f json 2>/dev/null | grep -q '"num_up_osds":1'; do
    [ $SECONDS -lt $deadline ] || fail_start "the OSD did not come up within 60 s"
    sleep 0.1
  done

  # The gateway crashes when its port is taken, and the readiness probe would
  # then get its answer from whoever owns the port: check both.
  port_taken "$RGW_PORT" && fail_start "port $RGW_PORT was taken meanwhile"
  setsid radosgw -c "$C" -n client.rgw -f </dev/null >"$T/log/rgw.out" 2>&1 &
  local rgw=$!
  echo "rgw $rgw" >> "$T/pids"
  deadline=$((SECONDS + 90))
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$RGW_PORT/")" = 200 ]; do
    is_ours "$rgw" || fail_start "radosgw exited during start-up"
    [ $SECONDS -lt $deadline ] || fail_start "the gateway did not answer within 90 s"
    sleep 0.1
  done

  local access secret
  access="FIXTURE$(uuidgen | tr -d '-' | tr 'a-f' 'A-F' | cut -c1-13)"
  secret="$(uuidgen | tr -d '-')$(uuidgen | tr -d '-' | cut -c1-8)"
  timeout 60 radosgw-admin -c "$C" -n client.admin user create --uid=fixture --display-name=fixture \
    --access-key="$access" --secret-key="$secret" >"$T/log/user.json" 2>>"$T/log/setup.out" ||
    fail_start "radosgw-admin user create failed"
  is_ours "$rgw" || fail_start "radosgw is gone after start-up"

  cat > "$T/s3.env.tmp" <<ENV
AWS_ENDPOINT_URL=http://127.0.0.1:$RGW_PORT
AWS_ACCESS_KEY_ID=$access
AWS_SECRET_ACCESS_KEY=$secret
AWS_REGION=us-east-1
ENV
  mv "$T/s3.env.tmp" "$T/s3.env"
  echo "ceph mon $(awk '$1 == "mon" { print $2 }' "$T/pids"), osd $(awk '$1 == "osd" { print $2 }' "$T/pids"), radosgw $rgw: S3 on http://127.0.0.1:$RGW_PORT, ready in $(elapsed "$started") s"
  local rss=0 pid
  for pid in $(awk '{ print $2 }' "$T/pids"); do
    rss=$((rss + $(ps -o rss= -p "$pid" 2>/dev/null || echo 0)))
  done
  echo "RSS of the three daemons: $((rss / 1024)) MiB"
}

case "$command" in
  start)
    start
    ;;
  stop)
    [ -f "$T/pids" ] || { echo "no fixture in $T"; exit 0; }
    started=$(now)
    if ! stop_all; then
      echo "s3 fixture: stop failed; logs kept in $T/log" >&2
      exit 1
    fi
    # The data was in the daemons' memory; what is left on disk is the
    # monitor's store, config and logs.
    rm -rf "$T"
    echo "stopped in $(elapsed "$started") s; no process of $T left"
    ;;
  *)
    echo "usage: s3_fixture.sh start|stop FOLDER" >&2
    exit 2
    ;;
esac
