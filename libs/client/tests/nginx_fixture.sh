#!/bin/bash
# The web server the client tests fetch from: one nginx process on 127.0.0.1
# with a free port, everything it uses (config, pid, logs, temp paths, the
# served root www/) inside the folder T given as the second argument.
#
#   nginx_fixture.sh start T   starts it (replacing an older T) and writes T/port
#   nginx_fixture.sh stop T    stops it and fails if any nginx of T is left
#
# Tests write the distributions they need under T/www and read T/port.
set -u
command=${1:?start or stop}
T=${2:?fixture folder}
NGINX=${NGINX:-nginx}

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  sleep 0.2
}

write_config() {
  local port=$1
  cat > "$T/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $T/nginx.pid;
error_log $T/logs/error.log;
events { worker_connections 256; }
http {
  access_log $T/logs/access.log;
  client_body_temp_path $T/tmp_body;
  proxy_temp_path $T/tmp_proxy;
  fastcgi_temp_path $T/tmp_fcgi;
  uwsgi_temp_path $T/tmp_uwsgi;
  scgi_temp_path $T/tmp_scgi;
  types { application/octet-stream bin qra; application/json json; }
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $T/www;
  }
}
CONF
}

case "$command" in
  start)
    # A fixture folder left by an interrupted run: stop its server first.
    if [ -f "$T/fixture.pid" ]; then stop_pid "$(cat "$T/fixture.pid")"; fi
    rm -rf "$T"
    mkdir -p "$T/logs" "$T/www" || exit 1
    for _ in $(seq 1 20); do
      port=$(( 20000 + RANDOM % 40000 ))
      write_config "$port"
      setsid "$NGINX" -p "$T" -c "$T/nginx.conf" </dev/null >"$T/logs/stdout.log" 2>&1 &
      pid=$!
      echo "$pid" > "$T/fixture.pid"
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          sleep 0.1
          if kill -0 "$pid" 2>/dev/null; then
            echo "$port" > "$T/port"
            echo "nginx $pid serving $T/www on 127.0.0.1:$port"
            exit 0
          fi
          break
        fi
        sleep 0.1
      done
      stop_pid "$pid"   # most likely the port was taken: try another
    done
    echo "nginx did not start; error log:" >&2
    cat "$T/logs/error.log" >&2
    exit 1
    ;;
  stop)
    [ -f "$T/fixture.pid" ] || { echo "no fixture in $T"; exit 0; }
    pid=$(cat "$T/fixture.pid")
    stop_pid "$pid"
    if kill -0 "$pid" 2>/dev/null; then
      echo "nginx $pid of $T is still running" >&2
      exit 1
    fi
    # No other nginx of this folder either (a second start, a stray child).
    left=$(pgrep -f -- "-c $T/nginx.conf" || true)
    if [ -n "$left" ]; then
      echo "nginx processes of $T left behind: $left" >&2
      exit 1
    fi
    rm -f "$T/fixture.pid"
    echo "nginx $pid stopped; none left"
    ;;
  *)
    echo "usage: nginx_fixture.sh start|stop FOLDER" >&2
    exit 2
    ;;
esac
