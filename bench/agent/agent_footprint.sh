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
BIN=$(cd "${2:-build/bin}" && pwd)
TICKS=$(getconf CLK_TCK)
R=$(mktemp -d /tmp/vb-XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$R"
}
trap cleanup EXIT

mkdir -p "$R"/opt/Velmora/{hostwarden,config,db,log,tmp,tmptools} "$R"/var/run/velmora-services/com.Velmora.hostwarden
cp "$BIN/hostwarden" "$R/opt/Velmora/hostwarden/"
echo running > "$R/var/run/velmora-services/com.Velmora.hostwarden/status"
(umask 077; printf '{"ProxyCredentialKey":"%s","CoreSealingKey":"%s","UninstallMarker":"%s","KeyStorePassword":"%s","VeilcryptPassword":"%s"}\n' \
    "$(openssl rand -hex 32)" "$(openssl rand -hex 32)" "$(openssl rand -hex 7)" "$(openssl rand -hex 8)" "$(openssl rand -hex 16)" \
    > "$R/opt/Velmora/config/secrets.json")
# Every file an installed agent has, so that no start-up error line is
# written and the figure is that of a healthy agent. (Resolving an error's
# call frames leaves resident memory as it was: bench/errorframes shows it.)
C=$R/opt/Velmora/config
printf '{"Heartbeat": {"IntervalInSeconds": 5}}\n' > "$C/hostwarden_static_cfg.json"
echo '{}' > "$C/platform_agent_plugin_cfg.json"
echo '{}' > "$C/platform_third_party_cfg.json"
echo '{"schedules": []}' > "$C/platform_agent_schedule_cfg.json"
echo 1.0.3707 > "$R/opt/Velmora/tmptools/.VelmoraVersionFile"
mkdir -p "$R/opt/local/share/halvern_mac/config"

"$BIN/velmora-testcloud" --root "$R" > "$R/cloud.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -f "$R/opt/Velmora/config/hostwarden_cfg.json" ] && break; sleep 0.1; done

# Started as the installer starts it: the token makes the first start register.
VELMORA_ROOT=$R VELMORA_TIME_SCALE=20 "$R/opt/Velmora/hostwarden/hostwarden" \
    ../config/hostwarden_cfg.json ../log/hostwarden.log "" bench-token Velmora > /dev/null 2>&1 &
AGENT=$!
PIDS+=($AGENT)
for _ in $(seq 300); do grep -q "Agent started" "$R/opt/Velmora/log/hostwarden.log" 2>/dev/null && break; sleep 0.1; done
grep -q "Agent started" "$R/opt/Velmora/log/hostwarden.log" || { echo "hostwarden did not start" >&2; exit 1; }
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
