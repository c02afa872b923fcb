# shellcheck shell=bash disable=SC2154
# Sourced by tools/netns-test.sh, whose namespaces, helpers and clean-up it uses: a start-up
# storm on a bridge of its own (br2, 10.77.2.0/24). 50 hosts serve 200 names each, and 10
# clients each look up 200 names at once, spread over all the hosts. Every name must be found
# within the clients' time-out. It prints how long that took, the searches per name (names
# carried in the clients' search datagrams / names looked up; a ceiling is asserted once the
# clients carry many names per datagram), the searches the hosts dropped, and the hosts' CPU
# time for the storm.
# Each host and client learns the others' link addresses, so the kernel's neighbour table
# must hold about 2 x hosts x clients entries; where its limit is lower the storm is skipped
# with the reason (no kernel setting is changed here).
# bench/storm.sh sources it too, with scaleBench set: it sets the sizes below, then runs
# scaleSetup once, scaleStorm as often as it likes, and scaleStop.

scaleHosts=${scaleHosts:-50}
scaleNames=${scaleNames:-200}     # names each host serves
scaleClients=${scaleClients:-10}
scaleLookups=${scaleLookups:-$scaleNames} # names each client looks up
scaleTimeout=${scaleTimeout:-60}  # seconds each client's find may take: all found before it
scaleCeiling=10                   # search datagrams per name looked up, at most, all clients
scaleSubnet=10.77.2
scaleHostPids=()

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

# countSearches OUT: in the bridge's namespace, counts the search datagrams that clients of the
# storm's bridge broadcast, and the names they carry, until SIGTERM; then writes "DATAGRAMS
# NAMES DROPPED ONENAME" to OUT (DROPPED: frames the capture itself lost; ONENAME: datagrams of
# version 1, which carries one name). It only reads, from a
# packet socket on br2, which sees every broadcast once. The layout is the one docs/protocol.md
# gives: magic "LNTS", version, kind 1 for a search, nonce, and in version 2 a u16 count.
countSearches() {
  ip netns exec "$bridgeNs" python3 - "$1" "$scaleSubnet" "$scaleHosts" <<'PY' &
import signal, socket, struct, sys
out, subnet, hosts = sys.argv[1], sys.argv[2], int(sys.argv[3])
clients = {socket.inet_aton("%s.%d" % (subnet, c)) for c in range(hosts + 1, 255)}
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("br2", 0))
s.settimeout(0.1)
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
datagrams = names = oneName = 0
open(out + ".ready", "w").close()
while not stop:
    try:
        frame = s.recv(2048)
    except socket.timeout:
        continue
    except InterruptedError:
        continue
    ip = frame[14:]
    if len(ip) < 20 or ip[9] != 17 or ip[12:16] not in clients:
        continue
    udp = ip[(ip[0] & 15) * 4:]
    payload = udp[8:]
    if struct.unpack("!H", udp[2:4])[0] != 7312 or payload[:4] != b"LNTS" or payload[5] != 1:
        continue
    datagrams += 1
    if payload[4] == 1:
        names += 1
        oneName += 1
    elif payload[4] == 2 and len(payload) >= 16:
        names += struct.unpack("<H", payload[14:16])[0]
packets, dropped = struct.unpack("II", s.getsockopt(263, 6, 8))  # PACKET_STATISTICS
with open(out, "w") as f:
    f.write("%d %d %d %d\n" % (datagrams, names, dropped, oneName))
PY
  servePids+=("$!")
  counterPid=$!
}

# scaleSetup: the bridge, the hosts (listening) and the clients' namespaces; false when the
# storm cannot run here (said why) or a host did not start (failed).
scaleSetup() {
  local limit need h k c ns start names
  # Hosts take the subnet's first addresses, clients those after them.
  if [ $((scaleHosts + scaleClients)) -gt 254 ]; then
    fail "storm: ${scaleHosts} hosts and ${scaleClients} clients do not fit in $scaleSubnet.0/24"
    return 1
  fi
  limit=$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh3 2>/dev/null || echo 0)
  need=$((2 * scaleHosts * scaleClients + 2 * (scaleHosts + scaleClients) + 64))
  if [ "$limit" -lt "$need" ]; then
    echo "netns-test: storm skipped: the neighbour table holds at most $limit entries" \
      "(net.ipv4.neigh.default.gc_thresh3) and ${scaleHosts} hosts x ${scaleClients} clients" \
      "need about $need"
    return 1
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
    scaleHostPids+=("$!")
  done
  for c in $(seq "$scaleClients"); do
    attach "${tag}y$c" "y$c" "$scaleSubnet.$((scaleHosts + c))" br2
  done
  for h in $(seq "$scaleHosts"); do
    if ! waitFor "$work/x$h.err" 0 "lantra: listening on $scaleSubnet.$h:" 60; then
      cat "$work/x$h.err" >&2
      fail "storm host $h did not listen on $scaleSubnet.$h"
      return 1
    fi
  done
  echo "netns-test: storm: ${scaleHosts} hosts x ${scaleNames} names listening" \
    "$(since "$start") s after the first namespace was made"

  # Client c asks for names spread evenly over all hosts, none asked by two clients.
  for c in $(seq "$scaleClients"); do
    names=()
    for k in $(seq 0 $((scaleLookups - 1))); do
      local n=$(((c - 1) * scaleLookups + k))
      names+=("h$((n % scaleHosts + 1)).n$((n / scaleHosts % scaleNames + 1))")
    done
    printf '%s\n' "${names[@]}" >"$work/y$c.names"
  done
}

# scaleStorm: every client looks up its names at once. Prints one line of figures and leaves
# them in scaleMissed, scaleTook (s), scalePerName, scaleOneName, scaleDatagrams and scaleCpu
# (host CPU seconds, all hosts).
scaleStorm() {
  local c s sent=() cpu before clientPids=()
  for c in $(seq "$scaleClients"); do
    sent[c]=$(udpField "${tag}y$c" OutDatagrams)
  done
  local counterPid="" counted=""
  rm -f "$work/searches" "$work/searches.ready"
  if command -v python3 >/dev/null 2>&1; then
    countSearches "$work/searches"
    for _ in $(seq 100); do
      [ -e "$work/searches.ready" ] && break
      sleep 0.1
    done
  fi
  before=$(cpuTicks "${scaleHostPids[@]}")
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
    if [ "$found" -ne "$scaleLookups" ]; then
      missed=$((missed + scaleLookups - found))
      grep -m 3 -v " $scaleSubnet\.[0-9]*:[0-9]" "$work/y$c.out" >&2 || true
    fi
  done
  took=$(since "$start")
  cpu=$(awk -v t="$(($(cpuTicks "${scaleHostPids[@]}") - before))" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", t / hz }')

  if [ -n "$counterPid" ]; then
    stopAll "$counterPid"
    counted=$(cat "$work/searches" 2>/dev/null || true)
  fi
  local perName worst=0 total=0 dropped=0 s
  for c in $(seq "$scaleClients"); do
    s=$(($(udpField "${tag}y$c" OutDatagrams) - sent[c]))
    total=$((total + s))
    [ "$s" -gt "$worst" ] && worst=$s
  done
  for h in $(seq "$scaleHosts"); do
    dropped=$((dropped + $(udpField "${tag}x$h" RcvbufErrors)))
  done
  local asked=$((scaleClients * scaleLookups)) what="search datagrams" carried="" capture=""
  local oneName=0
  if [ -n "$counted" ]; then
    # Names carried, counted on the wire; a datagram count alone understates this once a
    # datagram carries many names.
    read -r s carried capture oneName <<<"$counted"
    [ "$capture" -eq 0 ] && capture="" || capture="; the capture lost $capture frames"
    [ "$s" -eq "$total" ] || capture="$capture; the clients' counters say $total datagrams"
    perName=$(awk -v t="$carried" -v n="$asked" 'BEGIN { printf "%.2f", t / n }')
    what="searches"
    carried="$carried names carried in $s datagrams$capture"
  else
    perName=$(awk -v t="$total" -v n="$asked" 'BEGIN { printf "%.2f", t / n }')
    carried="$total datagrams"
  fi
  echo "netns-test: storm: ${scaleClients} clients x ${scaleLookups} names at once," \
    "$((asked - missed)) of $asked found in $took s; $what per name $perName ($carried," \
    "the busiest client sent $worst); searches dropped by the hosts together (receive buffer" \
    "full) $dropped; host CPU for the storm $cpu s"
  # shellcheck disable=SC2034 # read by bench/storm.sh
  scaleMissed=$missed scaleTook=$took scalePerName=$perName scaleOneName=$oneName
  # shellcheck disable=SC2034
  scaleDatagrams=$s scaleCpu=$cpu scaleWhat=$what
}

scaleStop() {
  if [ "${#scaleHostPids[@]}" -gt 0 ]; then
    stopAll "${scaleHostPids[@]}"
  fi
  scaleHostPids=()
}

scaleStep() {
  scaleSetup || return 0
  scaleStorm
  local missed=$scaleMissed perName=$scalePerName oneName=$scaleOneName s=$scaleDatagrams
  local what=$scaleWhat
  [ "$missed" -eq 0 ] ||
    fail "storm: $missed names not found within ${scaleTimeout} s"
  # The ceiling is the many-name search's: a client that searches one name per datagram
  # retries each name on its own, and on a loaded machine passes it.
  if [ "$oneName" -gt 0 ] && [ "$oneName" -eq "$s" ]; then
    echo "netns-test: storm: ceiling of $scaleCeiling searches per name not asserted: these" \
      "clients search one name per datagram (version 1)"
  elif ! awk -v p="$perName" -v c="$scaleCeiling" 'BEGIN { exit !(p <= c) }'; then
    fail "storm: the clients sent $perName $what per name, more than $scaleCeiling"
  fi

  # The hosts go now, all at once, so the rest of the clean-up is quick.
  scaleStop
}

[ -n "${scaleBench:-}" ] || scaleStep
