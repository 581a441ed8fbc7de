# shellcheck shell=bash
# Sourced by the scripts beside it that check queries on real servers: installs the Debian
# packages they need, makes a temporary work folder removed at exit, and starts throwaway
# PostgreSQL 15 and MariaDB servers in it that listen on a Unix socket there only.
#
#   install_missing PACKAGE...   apt-get installs those not installed (with sudo unless root)
#   make_work_folder NAME        $work: a new folder /tmp/NAME.XXXXXX; at exit the servers below
#                                are stopped, the commands in at_exit run first, and it is removed
#   start_postgres DIR PORT [INITDB-OPTION...]
#                                a cluster in DIR/data, trusting every local connection, with its
#                                socket in DIR (connect with -h DIR -p PORT) and its log in DIR
#   start_mariadb DIR [MARIADBD-OPTION...]
#                                a server in DIR/data with its socket at $my_socket (DIR/server.sock)
#                                and its log in DIR; returns once it answers root
#   as_postgres, as_mysql COMMAND...
#                                runs COMMAND as the account Debian's package creates when run as
#                                root (the servers refuse to run as root), else as the caller
#
# Stopping is left to the exit trap; stop_postgres and stop_mariadb may also be called earlier.

pg_bin=/usr/lib/postgresql/15/bin
at_exit=()

install_missing() {
  local package missing=() sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=600 update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"
  fi
}

postgres_account=() mysql_account=()
if [ "$(id -u)" -eq 0 ]; then
  postgres_account=(runuser -u postgres --)
  mysql_account=(runuser -u mysql --)
fi
as_postgres() { "${postgres_account[@]}" "$@"; }
as_mysql() { "${mysql_account[@]}" "$@"; }

make_work_folder() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"
  trap throwaway_cleanup EXIT
}

throwaway_cleanup() {
  local step
  for step in "${at_exit[@]}"; do "$step" || true; done
  stop_mariadb
  stop_postgres
  rm -rf "$work"
}

pg_data=""
start_postgres() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir"
  [ "$(id -u)" -ne 0 ] || chown postgres "$dir"
  pg_data="$dir/data"
  as_postgres "$pg_bin/initdb" -D "$pg_data" --auth=trust "$@" >"$dir/initdb.log"
  as_postgres "$pg_bin/pg_ctl" -D "$pg_data" -l "$dir/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir' -p $port" start >/dev/null
}
stop_postgres() {
  [ -n "$pg_data" ] || return 0
  as_postgres "$pg_bin/pg_ctl" -D "$pg_data" -m immediate stop >/dev/null 2>&1 || true
  pg_data=""
}

my_pid="" my_dir=""
start_mariadb() {
  my_dir=$1
  shift
  my_socket="$my_dir/server.sock"
  mkdir -p "$my_dir"
  [ "$(id -u)" -ne 0 ] || chown mysql "$my_dir"
  as_mysql mariadb-install-db --no-defaults --datadir="$my_dir/data" --auth-root-authentication-method=normal \
    >"$my_dir/install.log" 2>&1
  # Started directly, not through as_mysql, so that $my_pid is runuser's (or the server's) own.
  "${mysql_account[@]}" mariadbd --no-defaults --datadir="$my_dir/data" --socket="$my_socket" --skip-networking \
    --pid-file="$my_dir/server.pid" --log-error="$my_dir/server.log" "$@" >>"$my_dir/server.log" 2>&1 &
  my_pid=$!
  for _ in $(seq 300); do
    mariadb --no-defaults --socket="$my_socket" -u root -e "SELECT 1" >/dev/null 2>&1 && return 0
    kill -0 "$my_pid" 2>/dev/null || { cat "$my_dir/server.log"; exit 1; }
    sleep 0.1
  done
}
stop_mariadb() {
  [ -n "$my_pid" ] || return 0
  # The server itself, then runuser (when used), which reaps it.
  if [ -s "$my_dir/server.pid" ]; then kill "$(cat "$my_dir/server.pid")" 2>/dev/null || true; fi
  for _ in $(seq 300); do kill -0 "$my_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$my_pid" 2>/dev/null || true
  wait "$my_pid" 2>/dev/null || true
  my_pid=""
}
