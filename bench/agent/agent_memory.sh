#!/bin/bash
# Where the idle agent's memory goes: hostwarden runs against the loopback
# test cloud (heartbeat every 5 s) and, once settled, its resident memory is
# broken down from /proc/<pid>/smaps by library, heap, thread stack and
# allocator arena, with RSS, PSS and private memory, and its threads listed.
#
#   bench/agent/agent_memory.sh [SETTLE_SECONDS] [BIN_DIR]
#
# SETTLE_SECONDS (default 30) counts from "Agent started"; BIN_DIR defaults
# to build/bin. Target: RSS <= 10 MB.
set -euo pipefail

SETTLE=${1:-30}
BIN=${2:-build/bin}
source "$(dirname "$0")/agent_lib.sh"
agent_root 5
start_cloud
start_agent
sleep "$SETTLE"

echo "hostwarden idle ${SETTLE} s after start (heartbeat every 5 s)"
awk '/^(Rss|Pss|Private_Clean|Private_Dirty|Shared_Clean|Anonymous):/ { printf "  %-15s %7d KiB\n", $1, $2 }' \
    "/proc/$AGENT/smaps_rollup"
awk '/^(VmHWM|VmRSS|Threads):/ { printf "  %-15s %s %s\n", $1, $2, $3 }' "/proc/$AGENT/status"
echo "threads: $(for t in /proc/$AGENT/task/*; do cat "$t/comm"; done | sort | uniq -c | awk '{printf "%s%s(%d)", sep, $2, $1; sep=", "}')"
echo
awk -f "$(dirname "$0")/smaps_table.awk" "/proc/$AGENT/smaps"
echo
echo "per thread: stack resident / stack size (KiB), from each waiting thread's stack pointer"
for t in /proc/$AGENT/task/*; do
    sp=$(awk '{print $(NF-1)}' "$t/syscall" 2>/dev/null || true)
    [ -n "$sp" ] && [ "$sp" != "running" ] && echo "$(cat "$t/comm")|${sp#0x}"
done > "$R/threads.txt"
awk -f "$(dirname "$0")/smaps_table.awk" -v threads="$R/threads.txt" "/proc/$AGENT/smaps" | sed -n '/^stack of /,$p'
