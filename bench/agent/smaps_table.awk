# Groups /proc/<pid>/smaps by where the memory comes from: each library or
# file, the heap, the thread stacks, the allocator's thread arenas and other
# anonymous memory. Prints RSS, PSS and private (clean + dirty) in KiB.
#
#   awk -f bench/agent/smaps_table.awk /proc/<pid>/smaps
function hex(h,    v, i) {
    v = 0
    for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
    return v
}
function flush() {
    if (n == 0) return
    start[n] = s; end_[n] = e; perm[n] = p; path[n] = f
}
/^[0-9a-f]+-[0-9a-f]+ / {
    n++
    split($1, a, "-")
    s = hex(a[1]); e = hex(a[2]); p = $2
    f = (NF >= 6) ? $6 : ""
    for (i = 7; i <= NF; i++) f = f " " $i
    flush()
    next
}
/^Rss:/ { rss[n] = $2 }
/^Pss:/ { pss[n] = $2 }
/^Private_Clean:/ { priv[n] += $2 }
/^Private_Dirty:/ { priv[n] += $2 }
END {
    for (i = 1; i <= n; i++) {
        g = path[i]
        if (g == "") {
            # A thread's stack sits right above its guard page; an arena's
            # used part right below the large reserve it grows into.
            prevGuard = (i > 1 && path[i - 1] == "" && perm[i - 1] ~ /^---/ && end_[i - 1] == start[i] && end_[i - 1] - start[i - 1] <= 65536)
            nextRes = (i < n && path[i + 1] == "" && perm[i + 1] ~ /^---/ && start[i + 1] == end_[i])
            if (perm[i] ~ /^---/) g = "(reserved, not backed)"
            else if (prevGuard) g = "thread stacks"
            else if (nextRes) g = "allocator thread arenas"
            else g = "other anonymous"
        } else if (g ~ /\//) {
            sub(/.*\//, "", g)
        }
        R[g] += rss[i]; P[g] += pss[i]; V[g] += priv[i]
        tr += rss[i]; tp += pss[i]; tv += priv[i]
    }
    printf "%-40s %9s %9s %9s\n", "where", "RSS KiB", "PSS KiB", "priv KiB"
    cmd = "sort -t'|' -k2 -nr | awk -F'|' '{ printf \"%-40s %9d %9d %9d\\n\", $1, $2, $3, $4 }'"
    for (g in R) if (R[g] > 0) printf "%s|%d|%d|%d\n", g, R[g], P[g], V[g] | cmd
    close(cmd)
    printf "%-40s %9d %9d %9d\n", "total", tr, tp, tv
    if (threads != "") {
        # "name|stack pointer in hex" per thread: the mapping that holds it.
        while ((getline l < threads) > 0) {
            split(l, t, "|")
            sp = hex(t[2])
            for (i = 1; i <= n; i++) {
                if (sp >= start[i] && sp < end_[i]) {
                    printf "stack of %-24s %6d / %d\n", t[1], rss[i], (end_[i] - start[i]) / 1024
                    break
                }
            }
        }
    }
}
