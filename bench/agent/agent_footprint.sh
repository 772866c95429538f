#!/bin/bash
# Resident memory and CPU of a running hostwarden against the loopback test
# cloud at a 5-second heartbeat, with a bare `sleep` measured over the same
# window as the floor.
#
#   bench/agent/agent_footprint.sh [WINDOW_SECONDS] [BIN_DIR]
#
# WINDOW_SECONDS defaults to 600; BIN_DIR to build/bin (it needs hostwarden
# and velmora-testcloud). The agent starts under a temporary root, is given
# 10 seconds after "Agent started" to settle, and is then sampled: resident
# memory at the end of the window (VmRSS) and CPU time used during it
# (user + system from /proc/<pid>/stat).
set -euo pipefail

WINDOW=${1:-600}
BIN=${2:-build/bin}
TICKS=$(getconf CLK_TCK)
source "$(dirname "$0")/agent_lib.sh"
agent_root 5
start_cloud
start_agent
sleep 10

sleep $((WINDOW + 60)) &
FLOOR=$!
PIDS+=($FLOOR)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

a0=$(cpu_ticks $AGENT); f0=$(cpu_ticks $FLOOR)
sleep "$WINDOW"
a1=$(cpu_ticks $AGENT); f1=$(cpu_ticks $FLOOR)
arss=$(rss_kb $AGENT); frss=$(rss_kb $FLOOR)
apss=$(pss_kb $AGENT); fpss=$(pss_kb $FLOOR)

report() {  # name rss_kb pss_kb ticks
    awk -v n="$1" -v rss="$2" -v pss="$3" -v t="$4" -v hz="$TICKS" -v w="$WINDOW" 'BEGIN {
        printf "%-11s RSS %7.2f MB  PSS %7.2f MB  CPU %6.2f s over %d s = %.4f%% of one core\n",
               n, rss / 1024, pss / 1024, t / hz, w, 100 * t / hz / w }'
}
echo "window ${WINDOW} s, heartbeat every 5 s, ${TICKS} ticks/s"
report hostwarden "$arss" "$apss" $((a1 - a0))
report sleep "$frss" "$fpss" $((f1 - f0))
echo "start-up error lines: $(grep -c ' ERROR ' "$R/opt/Velmora/log/hostwarden.log" || true)"
awk -v a="$arss" -v f="$frss" 'BEGIN { printf "memory ratio hostwarden/sleep: %.1f\n", a / f }'
echo "cloud requests seen: $(grep -c ' -> ' "$R/cloud.out" || true)"
