# A stub store for the benchmarks: nginx with canned sign-in, create, lookup, list, update and
# health answers, so that the store costs as little as possible. Source it; bench/compare.sh and
# bench/ingest_profile.sh build their nginx configurations from these functions.

# The id of the one record the stub knows: every create and update answers with it.
stub_record_id="stubrecord00001"

# stub_store_server PORT LIST_FILE: the nginx server block of the stub store on 127.0.0.1:PORT;
# a list request (anything but a lookup by id) answers LIST_FILE.
stub_store_server() {
  local port="$1" list="$2"
  local created='{"collectionId":"pbc_stub","collectionName":"_dev_telemetry_data","id":"'"$stub_record_id"'","created":"2025-01-01 00:00:00.000Z"}'
  cat <<EOF
  server {
    listen 127.0.0.1:$port;
    location = /api/collections/_dev_telemetry_service/auth-with-password {
      return 200 '{"token":"stub-token","record":{"id":"stubservice0001"}}';
    }
    location = /api/collections/_dev_telemetry_data/records {
      if (\$request_method = POST) { return 200 '$created'; }
      if (\$arg_fields = id) { return 200 '{"page":1,"perPage":1,"totalItems":1,"totalPages":1,"items":[{"id":"$stub_record_id"}]}'; }
      alias $list;
    }
    location ^~ /api/collections/_dev_telemetry_data/records/ { return 200 '$created'; }
    location = /api/health { return 200 '{"message":"API is healthy.","code":200,"data":{}}'; }
  }
EOF
}

# stub_nginx_conf WORK SERVER_BLOCK...: a whole nginx configuration (not a daemon, run as the
# current user, pid, logs and temporary files under WORK, no access log, long keep-alive)
# serving the given server blocks.
stub_nginx_conf() {
  local work="$1"
  shift
  cat <<EOF
daemon off;
worker_processes auto;
user $(id -un) $(id -gn);
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  default_type application/json;

EOF
  local block separator=""
  for block in "$@"; do
    printf '%s%s\n' "$separator" "$block"
    separator=$'\n'
  done
  echo "}"
}
