# shellcheck shell=bash disable=SC2154
# Sourced by tools/netns-test.sh, whose namespaces, helpers and clean-up it uses: a start-up
# storm on a bridge of its own (br2, 10.77.2.0/24). 50 hosts serve 200 names each, and 10
# clients each look up 200 names at once, spread over all the hosts. Every name must be found
# within the clients' time-out. It prints how long that took, the search datagrams each client
# sent per name it looked up (asserting only a ceiling), the searches the hosts dropped, and
# the hosts' CPU time for the storm.
# Each host and client learns the others' link addresses, so the kernel's neighbour table
# must hold about 2 x hosts x clients entries; where its limit is lower the storm is skipped
# with the reason (no kernel setting is changed here).

scaleHosts=50
scaleNames=200
scaleClients=10
scaleTimeout=60                   # seconds each client's find may take: all found before it
scaleCeiling=10                   # search datagrams per name looked up, at most, all clients
scaleSubnet=10.77.2

# udpField NS FIELD: a field of the Udp line of /proc/net/snmp as NS sees it.
udpField() {
  ip netns exec "$1" cat /proc/net/snmp | awk -v f="$2" '
    $1 == "Udp:" && !seen { for (i = 2; i <= NF; i++) col[$i] = i; seen = 1; next }
    $1 == "Udp:" && seen { print $col[f]; exit }'
}

# cpuTicks PID...: user and system time of those processes together, in clock ticks.
cpuTicks() {
  local pid total=0 fields
  for pid in "$@"; do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    # After the command's closing parenthesis, utime and stime are the 12th and 13th fields.
    total=$((total + $(echo "$fields" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

scaleStep() {
  local limit need h k c ns start names hostPids=() clientPids=()
  limit=$(sysctl -n net.ipv4.neigh.default.gc_thresh3 2>/dev/null || echo 0)
  need=$((2 * scaleHosts * scaleClients + 2 * (scaleHosts + scaleClients) + 64))
  if [ "$limit" -lt "$need" ]; then
    echo "netns-test: storm skipped: the neighbour table holds at most $limit entries" \
      "(net.ipv4.neigh.default.gc_thresh3) and ${scaleHosts} hosts x ${scaleClients} clients" \
      "need about $need"
    return
  fi

  start=$(now)
  addBridge br2
  for h in $(seq "$scaleHosts"); do
    ns="${tag}x$h"
    attach "$ns" "x$h" "$scaleSubnet.$h" br2
    names=""
    for k in $(seq "$scaleNames"); do
      names="$names h$h.n$k"
    done
    ip netns exec "$ns" env LANTRA_SERVER_ADDRESS="$scaleSubnet.$h" \
      LANTRA_SEARCH_ADDRESSES="$scaleSubnet.255" LANTRA_HEARTBEAT_S="$heartbeat" \
      VENDRAL_FAULT_SERVICES="$names" "$build/bin/dravsh" --serve "$work/host.dravsh" \
      </dev/null >"$work/x$h.out" 2>"$work/x$h.err" &
    servePids+=("$!")
    hostPids+=("$!")
  done
  for c in $(seq "$scaleClients"); do
    attach "${tag}y$c" "y$c" "$scaleSubnet.$((100 + c))" br2
  done
  for h in $(seq "$scaleHosts"); do
    if ! waitFor "$work/x$h.err" 0 "lantra: listening on $scaleSubnet.$h:" 60; then
      cat "$work/x$h.err" >&2
      fail "storm host $h did not listen on $scaleSubnet.$h"
      return
    fi
  done
  echo "netns-test: storm: ${scaleHosts} hosts x ${scaleNames} names listening" \
    "$(since "$start") s after the first namespace was made"

  # Client c asks for names spread evenly over all hosts, none asked by two clients.
  local sent=() cpu before
  for c in $(seq "$scaleClients"); do
    names=()
    for k in $(seq 0 $((scaleNames - 1))); do
      local n=$(((c - 1) * scaleNames + k))
      names+=("h$((n % scaleHosts + 1)).n$((n / scaleHosts % scaleNames + 1))")
    done
    printf '%s\n' "${names[@]}" >"$work/y$c.names"
    sent[c]=$(udpField "${tag}y$c" OutDatagrams)
  done
  before=$(cpuTicks "${hostPids[@]}")
  start=$(now)
  for c in $(seq "$scaleClients"); do
    # shellcheck disable=SC2046
    ip netns exec "${tag}y$c" env LANTRA_SEARCH_ADDRESSES="$scaleSubnet.255" \
      LANTRA_HEARTBEAT_S="$heartbeat" timeout $((scaleTimeout + 30)) "$build/bin/vendral" \
      find --timeout "$scaleTimeout" $(cat "$work/y$c.names") >"$work/y$c.out" 2>&1 &
    clientPids+=("$!")
    servePids+=("$!")
  done
  local missed=0 found took
  for c in $(seq "$scaleClients"); do
    wait "${clientPids[$((c - 1))]}" || true
    found=$(grep -c " $scaleSubnet\.[0-9]*:[0-9]" "$work/y$c.out" || true)
    if [ "$found" -ne "$scaleNames" ]; then
      missed=$((missed + scaleNames - found))
      grep -m 3 -v " $scaleSubnet\.[0-9]*:[0-9]" "$work/y$c.out" >&2 || true
    fi
  done
  took=$(since "$start")
  cpu=$(awk -v t="$(($(cpuTicks "${hostPids[@]}") - before))" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", t / hz }')

  local perName worst=0 total=0 dropped=0 s
  for c in $(seq "$scaleClients"); do
    s=$(($(udpField "${tag}y$c" OutDatagrams) - sent[c]))
    total=$((total + s))
    [ "$s" -gt "$worst" ] && worst=$s
  done
  for h in $(seq "$scaleHosts"); do
    dropped=$((dropped + $(udpField "${tag}x$h" RcvbufErrors)))
  done
  perName=$(awk -v t="$total" -v n="$((scaleClients * scaleNames))" 'BEGIN { printf "%.2f", t / n }')
  echo "netns-test: storm: ${scaleClients} clients x ${scaleNames} names at once," \
    "$((scaleClients * scaleNames - missed)) of $((scaleClients * scaleNames)) found in $took s;" \
    "search datagrams per name $perName (worst client $(awk -v w="$worst" -v n="$scaleNames" \
      'BEGIN { printf "%.2f", w / n }')); dropped at hosts (receive buffer full) $dropped;" \
    "host CPU for the storm $cpu s"
  [ "$missed" -eq 0 ] ||
    fail "storm: $missed names not found within ${scaleTimeout} s"
  awk -v p="$perName" -v c="$scaleCeiling" 'BEGIN { exit !(p <= c) }' ||
    fail "storm: the clients sent $perName search datagrams per name, more than $scaleCeiling"

  # The hosts go now, all at once, so the rest of the clean-up is quick.
  stopAll "${hostPids[@]}"
}

scaleStep
