# shellcheck shell=bash
# A local agent environment on loopback, shared by scripts/run-local and scripts/soak (sourced,
# not run). Everything it starts is a child of the sourcing shell:
#   local_env_init               directories and defaults (BUILD_DIR, RUN_DIR, AGENT_IP, SINK_IP,
#                                LOGLEVEL), RUN_DIR made absolute
#   local_env_start_zk           a throwaway ZooKeeper on 127.0.0.1 (ZK_PORT)
#   local_env_start_sink [ARG..] build/upstream-sink on $SINK_IP, registered as transfer and
#                                heartbeat server (SINK_PID, SINK_PORT); extra arguments go to it
#   local_env_write_config       $RUN_DIR/cfg.json for the agent (HTTP_PORT); the CFG_* variables
#                                below shorten its periods
#   local_env_start_agent [append]  build/agent with that configuration (AGENT_PID), its output
#                                in $RUN_DIR/agent.out and agent.err (appended to with "append")
#   local_env_stop_all           SIGTERM to everything in PIDS, newest first, and waits for each
# Processes the caller wants stopped at the end go into the PIDS array (ZooKeeper and the sink are
# added by their start functions; the agent is not, as a caller may restart it).
#
# Configuration periods (seconds) with their defaults: CFG_COLLECT_INTERVAL (10: cpu, net, mem,
# load, diskio, agent), CFG_TRANSFER_INTERVAL (60), CFG_PACKAGE_FREQUENCY (10), CFG_SPLITTIME
# (300), CFG_RETENTIONTIME (86400).

# A TCP port nobody listens on at $1, searching upwards from $2.
free_port() {
  local ip=$1 p=$2
  while (exec 3<>"/dev/tcp/$ip/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}

local_env_init() {
  ROOT=${ROOT:-$PWD}
  BUILD_DIR=${BUILD_DIR:-build}
  AGENT_IP=${AGENT_IP:-127.0.0.2}
  SINK_IP=${SINK_IP:-127.0.0.3}
  LOGLEVEL=${LOGLEVEL:-DEBUG}
  RUN_DIR=${RUN_DIR:-$ROOT/run/$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$RUN_DIR"/{zk/data,log,spool,spoolgray,plugins}
  RUN_DIR=$(cd "$RUN_DIR" && pwd)
  declare -p PIDS >/dev/null 2>&1 || PIDS=()
}

local_env_stop_all() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[$i]}" 2>/dev/null || true
    wait "${PIDS[$i]}" 2>/dev/null || true
  done
  PIDS=()
}

local_env_start_zk() {
  ZK_PORT=$(free_port 127.0.0.1 $((21000 + RANDOM % 2000)))
  cat >"$RUN_DIR/zk/zoo.cfg" <<EOF
tickTime=1000
dataDir=$RUN_DIR/zk/data
clientPort=$ZK_PORT
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok
forceSync=no
EOF
  local cp="" jar
  for jar in zookeeper zookeeper-jute slf4j-api slf4j-nop metrics-core commons-cli commons-io \
    snappy-java netty-handler netty-common netty-buffer netty-transport netty-resolver netty-codec \
    netty-transport-native-epoll netty-transport-native-unix-common; do
    [ -r "/usr/share/java/$jar.jar" ] && cp="$cp${cp:+:}/usr/share/java/$jar.jar"
  done
  java -Xmx128m -XX:+UseSerialGC -cp "$cp" org.apache.zookeeper.server.ZooKeeperServerMain \
    "$RUN_DIR/zk/zoo.cfg" >"$RUN_DIR/zk/server.out" 2>&1 &
  PIDS+=($!)
  local _
  for _ in $(seq 1 300); do
    # A server still starting may take the connection and not answer: the reply is waited for
    # two seconds at most.
    if [ "$( (exec 3<>"/dev/tcp/127.0.0.1/$ZK_PORT" && echo ruok >&3 && timeout 2 cat <&3) 2>/dev/null)" = imok ]; then
      break
    fi
    sleep 0.1
  done
}

local_env_start_sink() {
  ASSIGN_FILE=$RUN_DIR/assign.json
  if [ -n "${ASSIGN:-}" ]; then
    cp "$ASSIGN" "$ASSIGN_FILE"
  else
    # The demo plugin: its digest and download base are filled in by the sink's script server.
    echo '{"plugins":[{"Id":1,"Frequency":10,"ScriptName":"load.sh","MetricName":"demo.load",
    "ReportType":0,"ScriptTimeout":5}],"processes":[],"ports":[],"klog":[]}' >"$ASSIGN_FILE"
  fi
  "$BUILD_DIR/upstream-sink" --listen "$SINK_IP:0" --zk "127.0.0.1:$ZK_PORT" \
    --register /zantor3/transfer,/zantor3/heartbeat \
    --out "$RUN_DIR/values.jsonl" --calls "$RUN_DIR/calls.jsonl" --assign "$ASSIGN_FILE" \
    --port-file "$RUN_DIR/sink.port" --klog "oom=Out of memory: Killed process" \
    --scripts "$ROOT/scripts/demo-plugins" "$@" \
    2>"$RUN_DIR/sink.err" &
  SINK_PID=$!
  PIDS+=($SINK_PID)
  local _
  for _ in $(seq 1 200); do
    grep -q "registered /zantor3/heartbeat" "$RUN_DIR/sink.err" 2>/dev/null && break
    if ! kill -0 "$SINK_PID" 2>/dev/null; then
      cat "$RUN_DIR/sink.err" >&2
      return 1
    fi
    sleep 0.1
  done
  SINK_PORT=$(cat "$RUN_DIR/sink.port")
}

local_env_write_config() {
  HTTP_PORT=$(free_port "$AGENT_IP" 19880)
  local ci=${CFG_COLLECT_INTERVAL:-10}
  cat >"$RUN_DIR/cfg.json" <<EOF
{
  "ip": "$AGENT_IP",
  "zk": "127.0.0.1:$ZK_PORT",
  "plugin": {"dir": "$RUN_DIR/plugins", "wget": ""},
  "heartbeat": {"addr": "", "ns": "/zantor3/heartbeat", "enabled": true, "interval": 60,
                "timeout": 10, "alive_interval": 10},
  "transfer": {"addr": "", "ns": "/zantor3/transfer", "gray": "", "enabled": true,
               "interval": ${CFG_TRANSFER_INTERVAL:-60}, "timeout": 10, "token": "5038172946"},
  "interval": {"cpu": $ci, "net": $ci, "mem": $ci, "load": $ci, "diskio": $ci, "agent": $ci},
  "log": {"logdir": "$RUN_DIR/log", "logprefix": "plinth_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "$LOGLEVEL", "logretention": 86400},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 50, "memory": 300},
  "collector": {
    "ifaceprefix": ["eth", "ens", "eno", "enp", "bond", "em", "lo"],
    "diskstats": {"deviceName": {"whitelist": [], "blacklist": []}},
    "filesys": {"fileSystem": {"whitelist": [], "blacklist": ["tmpfs", "overlay"]},
                "mountDevice": {"whitelist": [], "blacklist": ["loop"]},
                "mountPoint": {"whitelist": [], "blacklist": []}}
  },
  "http": {"enabled": true, "listen_port": $HTTP_PORT},
  "package": {"size": 1000, "frequency": ${CFG_PACKAGE_FREQUENCY:-10}, "queuelen": 100000},
  "resend": {"enabled": true, "splittime": ${CFG_SPLITTIME:-300},
             "retentiontime": ${CFG_RETENTIONTIME:-86400},
             "datadir": "$RUN_DIR/spool", "datadirgray": "$RUN_DIR/spoolgray"}
}
EOF
  # A kernel log of our own: lines present when the agent first reads it are taken as seen.
  KERNEL_LOG=$RUN_DIR/messages
  echo "$(LC_ALL=C date '+%b %e %T') $(uname -n) run-local: kernel log for the agent" >"$KERNEL_LOG"
}

local_env_start_agent() {
  if [ "${1:-}" != append ]; then
    : >"$RUN_DIR/agent.out"
    : >"$RUN_DIR/agent.err"
  fi
  AGENT_KERNEL_LOG=$KERNEL_LOG "$BUILD_DIR/agent" -c "$RUN_DIR/cfg.json" >>"$RUN_DIR/agent.out" \
    2>>"$RUN_DIR/agent.err" &
  AGENT_PID=$!
  echo "$AGENT_PID" >"$RUN_DIR/agent.pid"
}

# --- The gateway in place of the stand-in (scripts/run-local --gateway) ----------------------
#   local_env_start_prometheus   Prometheus on 127.0.0.1 with its remote-write receiver on and an
#                                out-of-order window as long as the agent's spool retention
#                                (PROM_PORT, PROM_PID); data in $RUN_DIR/prometheus
#   local_env_start_gateway      build/gateway on $SINK_IP, registered as transfer and heartbeat
#                                server, writing to that Prometheus, assigning the demo plugin
#                                (GATEWAY_PID, GATEWAY_PORT, GATEWAY_HTTP_PORT)

local_env_start_prometheus() {
  PROM_PORT=$(free_port 127.0.0.1 19090)
  mkdir -p "$RUN_DIR/prometheus/data"
  cat >"$RUN_DIR/prometheus/prometheus.yml" <<EOF
global:
  scrape_interval: 1m
storage:
  tsdb:
    # Values the agent replays from its spool are older than the newest ones: keep them for as
    # long as the agent keeps its spool (resend.retentiontime).
    out_of_order_time_window: ${CFG_RETENTIONTIME:-86400}s
EOF
  prometheus --config.file="$RUN_DIR/prometheus/prometheus.yml" \
    --storage.tsdb.path="$RUN_DIR/prometheus/data" --web.listen-address="127.0.0.1:$PROM_PORT" \
    --web.enable-remote-write-receiver --log.level=warn 2>"$RUN_DIR/prometheus/prometheus.err" &
  PROM_PID=$!
  PIDS+=($PROM_PID)
  local _
  for _ in $(seq 1 300); do
    [ "$( (exec 3<>"/dev/tcp/127.0.0.1/$PROM_PORT" && printf 'GET /-/ready HTTP/1.0\r\n\r\n' >&3 &&
      timeout 2 head -c 12 <&3) 2>/dev/null)" = "HTTP/1.0 200" ] && break
    sleep 0.1
  done
}

local_env_start_gateway() {
  GATEWAY_PORT=$(free_port "$SINK_IP" 18433)
  GATEWAY_HTTP_PORT=$(free_port "$SINK_IP" 18434)
  ASSIGN_FILE=$RUN_DIR/assignments.json
  if [ -n "${ASSIGN:-}" ]; then
    cp "$ASSIGN" "$ASSIGN_FILE"
  else
    cat >"$ASSIGN_FILE" <<EOF
{"default": {"plugins": [{"script": "load.sh", "metric": "demo.load", "frequency": 10,
                          "timeout": 5, "report_type": 0}],
             "processes": [{"name": "gateway", "type": 1}], "ports": [],
             "klog": [{"short": "oom", "pattern": "Out of memory: Killed process"}]},
 "hosts": {}}
EOF
  fi
  cat >"$RUN_DIR/gateway.json" <<EOF
{"listen": "$SINK_IP:$GATEWAY_PORT", "zk": "127.0.0.1:$ZK_PORT",
 "transfer_ns": "/zantor3/transfer", "hbs_ns": "/zantor3/heartbeat",
 "remote_write": {"url": "http://127.0.0.1:$PROM_PORT/api/v1/write", "timeout_s": 2},
 "assignments": "$ASSIGN_FILE", "http_listen": "$SINK_IP:$GATEWAY_HTTP_PORT",
 "scripts_dir": "$ROOT/scripts/demo-plugins", "log": {"dir": "$RUN_DIR/log", "level": "$LOGLEVEL"}}
EOF
  "$BUILD_DIR/gateway" -c "$RUN_DIR/gateway.json" 2>"$RUN_DIR/gateway.err" &
  GATEWAY_PID=$!
  PIDS+=($GATEWAY_PID)
  local _
  for _ in $(seq 1 200); do
    grep -q "registered /zantor3/heartbeat" "$RUN_DIR"/log/gateway_* 2>/dev/null && break
    if ! kill -0 "$GATEWAY_PID" 2>/dev/null; then
      cat "$RUN_DIR/gateway.err" >&2
      return 1
    fi
    sleep 0.1
  done
}
