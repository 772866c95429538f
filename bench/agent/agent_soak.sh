#!/bin/bash
# Soak of the running agent at a fast pace: hostwarden against the loopback
# soak cloud (bench/agent/soak_cloud.cpp) with a heartbeat every second, the
# version probe scheduled every 5 seconds (a plugin run and a stored report
# each time), a mailbox message in every 5th heartbeat reply (it runs the
# probe at once and is acknowledged), and an outage
# (every request answered 503) of OUTAGE_FOR seconds every OUTAGE_EVERY
# seconds, after which the stored backlog drains. Resident memory (RSS, PSS,
# private, and the anonymous part of RSS: heap, arenas, stacks) and the thread
# count are sampled every 10 seconds into soak.csv in OUT_DIR; at the end it
# reports how far resident memory grew after the first 5 minutes (target: less
# than 1 MB over at least 30 minutes). The first outage falls inside those
# 5 minutes, so that by then every path the soak takes (storing, draining)
# has run once and its code is resident: what grows later is what the agent
# keeps, not code it runs for the first time.
#
#   bench/agent/agent_soak.sh [SECONDS=1800] [OUT_DIR=.] [BIN_DIR=build/bin]
#
# Environment: OUTAGE_EVERY (default 600), OUTAGE_FOR (default 60),
# FIRST_OUTAGE (default 120, seconds after start).
set -euo pipefail

DURATION=${1:-1800}
OUT=$(mkdir -p "${2:-.}" && cd "${2:-.}" && pwd)
BIN=${3:-build/bin}
OUTAGE_EVERY=${OUTAGE_EVERY:-600}
OUTAGE_FOR=${OUTAGE_FOR:-60}
FIRST_OUTAGE=${FIRST_OUTAGE:-120}
source "$(dirname "$0")/agent_lib.sh"
agent_root 1
C=$R/opt/Velmora/config
printf '{"Heartbeat": {"IntervalInSeconds": 1}, "AgentBatchSize": 5, "OfflineMessagePostDelayInSeconds": 1}\n' \
    > "$C/hostwarden_static_cfg.json"
# The version probe, run by its schedule every 5 seconds; the asset schedule
# (no plugin here) once a day and not at start.
P=$R/opt/Velmora/plugin/version
mkdir -p "$P"
cp "$BIN/sonar-version-probe" "$P/"
cat > "$P/version_agent_plugin_cfg.json" <<'CFG'
{"ModelCreatedBy": "sonar", "PluginName": "version", "PluginType": "Agent",
 "GotoFolderForPlugin": "/../../tmptools", "BrokerPath": "/version",
 "LocalAgentManifestLocation": "/opt/Velmora/config/agent_packages.json",
 "FoldersToSkip": ["LOG"], "FilesToSkip": [".json", "sonar-version-probe"]}
CFG
cat > "$C/platform_agent_schedule_cfg.json" <<'CFG'
{"schedules": [
 {"name": "Version Schedule", "type": "schedule", "version": "2.0", "path": "/version/version",
  "transactionID": "", "task": "/schedule/version", "executeNow": "false",
  "executeOnStartup": true, "schedule": "@every 5s"},
 {"name": "Asset Schedule", "type": "schedule", "version": "2.0", "path": "/asset/asset",
  "transactionID": "", "task": "/schedule/asset", "executeNow": "true",
  "executeOnStartup": false, "schedule": "@every 24h"}]}
CFG

CONTROL=$R/cloud.control
echo up > "$CONTROL"
"$BIN/soak_cloud" --root "$R" --control "$CONTROL" --mailbox-every 5 > "$OUT/soak_cloud.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -f "$C/hostwarden_cfg.json" ] && break; sleep 0.1; done
start_agent
T0=$(date +%s)

CSV=$OUT/soak.csv
echo "seconds,rss_kib,pss_kib,private_kib,threads,stored_rows,cloud,anon_kib" > "$CSV"
sample() {
    local t=$1 cloudState=$2 rss pss priv threads rows anon
    rss=$(awk '/^Rss:/ {print $2}' "/proc/$AGENT/smaps_rollup")
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$AGENT/smaps_rollup")
    priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$AGENT/smaps_rollup")
    anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$AGENT/smaps_rollup")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$AGENT/status")
    rows=$(sqlite3 "$R/opt/Velmora/db/agent_db.db" "SELECT count(*) FROM agent_messages" 2>/dev/null || echo -)
    echo "$t,$rss,$pss,$priv,$threads,$rows,$cloudState,$anon" >> "$CSV"
}

state=up
nextOutage=$FIRST_OUTAGE
outageEnds=0
while :; do
    now=$(( $(date +%s) - T0 ))
    [ "$now" -ge "$DURATION" ] && break
    kill -0 "$AGENT" 2>/dev/null || { echo "hostwarden ended during the soak" >&2; exit 1; }
    if [ "$state" = up ] && [ "$now" -ge "$nextOutage" ]; then
        state=down; echo down > "$CONTROL"; outageEnds=$((now + OUTAGE_FOR)); nextOutage=$((nextOutage + OUTAGE_EVERY))
    elif [ "$state" = down ] && [ "$now" -ge "$outageEnds" ]; then
        state=up; echo up > "$CONTROL"
    fi
    sample "$now" "$state"
    sleep 10
done
sample "$(( $(date +%s) - T0 ))" "$state"

LOG=$R/opt/Velmora/log/hostwarden.log
echo "soak of ${DURATION} s: heartbeat 1 s, version probe every 5 s, mailbox message every 5th heartbeat,"
echo "outage of ${OUTAGE_FOR} s every ${OUTAGE_EVERY} s from ${FIRST_OUTAGE} s; samples in $CSV"
awk -F, -v d="$DURATION" 'NR > 1 {
        if (!first) { first = 1; rss0 = $2 }
        if ($1 >= 300 && !at5) { at5 = 1; r5 = $2; p5 = $3; v5 = $4; a5 = $8; lo = $2; hi = $2 }
        if (at5) { if ($2 < lo) lo = $2; if ($2 > hi) hi = $2 }
        last = $2; lastp = $3; lastv = $4; th = $5; lasta = $8
    }
    END {
        printf "RSS at start %d KiB, at 5 min %d KiB, at the end %d KiB (PSS %d -> %d, private %d -> %d)\n", rss0, r5, last, p5, lastp, v5, lastv
        printf "after 5 min: lowest %d KiB, highest %d KiB; growth end - 5 min: %d KiB (target < 1024)\n", lo, hi, last - r5
        printf "anonymous (heap, arenas, stacks): %d KiB at 5 min, %d KiB at the end; growth %d KiB\n", a5, lasta, lasta - a5
        printf "threads at the end: %d\n", th
    }' "$CSV"
echo "cloud (answers by kind; batch = drained posts): $(tail -1 "$OUT/soak_cloud.out")"
echo "log: $(grep -c " ERROR " "$LOG" || true) ERROR lines"
cp "$LOG" "$OUT/hostwarden.log"
