# Shared by the agent benchmarks (sourced): an installed-looking root under a
# temporary folder, the loopback test cloud and a running hostwarden.
#
#   source bench/agent/agent_lib.sh
#   agent_root [HEARTBEAT_SECONDS]     # sets R (the root); cleaned up on exit
#   start_cloud                        # sets CLOUD (pid)
#   start_agent                        # sets AGENT (pid), waits for "Agent started"
#
# BIN (default build/bin) must hold hostwarden and velmora-testcloud.

BIN=$(cd "${BIN:-build/bin}" && pwd)
PIDS=()
agent_cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${R:-}" ] && [ -z "${KEEP_ROOT:-}" ] && rm -rf "$R"
}
trap agent_cleanup EXIT

agent_root() {
    local heartbeat=${1:-5}
    R=$(mktemp -d /tmp/vb-XXXXXX)
    mkdir -p "$R"/opt/Velmora/{hostwarden,config,db,log,tmp,tmptools} "$R"/var/run/velmora-services/com.Velmora.hostwarden "$R/tmp"
    cp "$BIN/hostwarden" "$R/opt/Velmora/hostwarden/"
    # Written out, so that its pages count as the clean file pages they are
    # on an installed machine, not as dirty ones of a fresh copy.
    sync "$R/opt/Velmora/hostwarden/hostwarden"
    echo running > "$R/var/run/velmora-services/com.Velmora.hostwarden/status"
    (umask 077; printf '{"ProxyCredentialKey":"%s","CoreSealingKey":"%s","UninstallMarker":"%s","KeyStorePassword":"%s","VeilcryptPassword":"%s"}\n' \
        "$(openssl rand -hex 32)" "$(openssl rand -hex 32)" "$(openssl rand -hex 7)" "$(openssl rand -hex 8)" "$(openssl rand -hex 16)" \
        > "$R/opt/Velmora/config/secrets.json")
    # Every file an installed agent has, so that no start-up error line is
    # written and the figure is that of a healthy agent.
    local c=$R/opt/Velmora/config
    printf '{"Heartbeat": {"IntervalInSeconds": %s}}\n' "$heartbeat" > "$c/hostwarden_static_cfg.json"
    echo '{}' > "$c/platform_agent_plugin_cfg.json"
    echo '{}' > "$c/platform_third_party_cfg.json"
    echo '{"schedules": []}' > "$c/platform_agent_schedule_cfg.json"
    echo 1.0.3707 > "$R/opt/Velmora/tmptools/.VelmoraVersionFile"
    mkdir -p "$R/opt/local/share/halvern_mac/config"
    # What registration asks of a Mac, as small stand-ins (the hand-run cloud
    # writes the same when they are missing).
    mkdir -p "$R/usr/bin" "$R/usr/sbin" "$R/Library/Preferences"
    printf '#!/bin/sh\ncase "$1" in -productName) echo macOS;; -productVersion) echo 14.2.1;; esac\n' > "$R/usr/bin/sw_vers"
    printf '#!/bin/sh\necho MacBookPro18,3\n' > "$R/usr/sbin/sysctl"
    printf '#!/bin/sh\necho %s\n' "'  \"IOPlatformUUID\" = \"11111111-2222-3333-4444-555555555555\"'" > "$R/usr/sbin/ioreg"
    # The installed applications, as the version probe asks for them.
    cat > "$R/usr/sbin/system_profiler" <<'APPS'
#!/bin/sh
cat <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><dict><key>_dataType</key><string>SPApplicationsDataType</string>
<key>_items</key><array><dict><key>_name</key><string>Safari</string><key>version</key><string>17.1</string><key>lastModified</key><date>2022-01-02T03:04:05Z</date></dict></array>
</dict></array></plist>
PLIST
APPS
    chmod 755 "$R/usr/bin/sw_vers" "$R/usr/sbin/sysctl" "$R/usr/sbin/ioreg" "$R/usr/sbin/system_profiler"
}

start_cloud() {
    "$BIN/velmora-testcloud" --root "$R" "$@" > "$R/cloud.out" 2>&1 &
    CLOUD=$!
    PIDS+=($CLOUD)
    for _ in $(seq 100); do [ -f "$R/opt/Velmora/config/hostwarden_cfg.json" ] && break; sleep 0.1; done
}

# Started as the installer starts it: the token makes the first start register.
start_agent() {
    VELMORA_ROOT=$R VELMORA_TIME_SCALE=${VELMORA_TIME_SCALE:-20} "$R/opt/Velmora/hostwarden/hostwarden" \
        ../config/hostwarden_cfg.json ../log/hostwarden.log "" bench-token Velmora > /dev/null 2>&1 &
    AGENT=$!
    PIDS+=($AGENT)
    for _ in $(seq 300); do grep -q "Agent started" "$R/opt/Velmora/log/hostwarden.log" 2>/dev/null && break; sleep 0.1; done
    grep -q "Agent started" "$R/opt/Velmora/log/hostwarden.log" || { echo "hostwarden did not start" >&2; exit 1; }
}
