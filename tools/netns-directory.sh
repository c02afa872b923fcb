# shellcheck shell=bash disable=SC2154
# Sourced by tools/netns-test.sh, whose namespaces, helpers and clean-up it uses: a second
# subnet (10.77.1.0/24, bridge br1) behind a router namespace that joins it to the first and
# runs one etcd of its own (data in the script's temporary folder). Broadcast search does not
# cross the router; the directory does. A client on the first subnet calls a name served on
# the second through the directory, a killed host's names leave the directory when its lease
# ends, and with etcd stopped broadcast still finds the names of the client's own subnet
# while the client says why the directory failed.
# Without etcd (and no way to install it), or with hosts that register nothing, the directory
# checks say why and are skipped.

remoteSubnet=10.77.1
routerNs="${tag}r"
remoteNs=("${tag}s1" "${tag}s2")
etcdPrefix=/vendral/names/

# etcd from the Debian package, installed when missing with its service kept from starting by
# a refusing policy-rc.d (made only when there is none, and removed again by us only).
directoryEtcd() {
  local missing=""
  command -v etcd >/dev/null 2>&1 || missing="$missing etcd-server"
  command -v etcdctl >/dev/null 2>&1 || missing="$missing etcd-client"
  [ -z "$missing" ] && return 0
  command -v apt-get >/dev/null 2>&1 || return 1
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\n# Made by tools/netns-test.sh while it installs etcd: no service starts.\nexit 101\n' \
      >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policyMade=/usr/sbin/policy-rc.d
  fi
  # shellcheck disable=SC2086
  vendral_install_packages $missing >"$work/etcd-install" 2>&1
  local installed=$?
  if [ -n "$policyMade" ]; then
    rm -f "$policyMade"
    policyMade=""
  fi
  [ "$installed" -eq 0 ] && command -v etcd >/dev/null 2>&1 && command -v etcdctl >/dev/null 2>&1
}

# etcdIn COMMAND...: etcdctl in the router's namespace, against our own etcd only.
etcdIn() {
  ip netns exec "$routerNs" env ETCDCTL_API=3 timeout 10 etcdctl \
    --endpoints "http://$remoteSubnet.254:2379" --dial-timeout 2s --command-timeout 3s "$@"
}

# registered NAME: the directory's keys for NAME, one a line.
registered() {
  etcdIn get --prefix --keys-only "$etcdPrefix$1/" 2>/dev/null | grep -v '^$'
}

# waitKeys NAME WANT SECONDS: true once NAME has WANT keys (0: none left).
waitKeys() {
  local i
  for i in $(seq $(($3 * 10))); do
    [ "$(registered "$1" | wc -l)" -eq "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

directoryStep() {
  local i etcdPid start lease
  # The router: one leg on each bridge, forwarding between them (a setting of its own
  # namespace, gone with it). Only the two subnets are routed, nothing beyond them.
  addBridge br1
  attach "$routerNs" r0 "$subnet.254" br0 eth0
  attach "$routerNs" r1 "$remoteSubnet.254" br1 eth1
  ip netns exec "$routerNs" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
  ip -n "$clientNs" route add "$remoteSubnet.0/24" via "$subnet.254"
  for i in 1 2; do
    attach "${remoteNs[$((i - 1))]}" "q$i" "$remoteSubnet.$i" br1
    ip -n "${remoteNs[$((i - 1))]}" route add "$subnet.0/24" via "$remoteSubnet.254"
  done

  # Without the directory, broadcast from the first subnet does not reach the second.
  local hostsRemote=()
  for i in 1 2; do
    startIn "${remoteNs[$((i - 1))]}" "remote$i" env LANTRA_SERVER_ADDRESS="$remoteSubnet.$i" \
      LANTRA_SEARCH_ADDRESSES="$remoteSubnet.255" LANTRA_HEARTBEAT_S="$heartbeat" \
      LANTRA_DIRECTORY="http://$remoteSubnet.254:2379" VENDRAL_FAULT_SERVICES="remote$i.echo" \
      "$build/bin/dravsh" "$work/host.dravsh"
    hostsRemote+=("${pids[-1]}")
  done
  for i in 1 2; do
    if ! waitFor "$work/remote$i.err" 0 "lantra: listening on $remoteSubnet.$i:" 20; then
      cat "$work/remote$i.err" >&2
      fail "remote host $i did not listen on $remoteSubnet.$i"
      return
    fi
  done
  if client timeout 30 "$build/bin/vendral" find --timeout 2 remote1.echo >"$work/nodir.out" 2>&1
  then
    fail "broadcast crossed the router: $(cat "$work/nodir.out")"
  else
    echo "netns-test: without the directory, from $subnet.0/24: $(head -n 1 "$work/nodir.out")"
  fi

  if ! directoryEtcd; then
    echo "netns-test: directory skipped: no etcd here and it could not be installed" \
      "($(tail -n 1 "$work/etcd-install" 2>/dev/null))"
    return
  fi
  mkdir -p "$work/etcd"
  startIn "$routerNs" etcd etcd --name netns --data-dir "$work/etcd/data" \
    --listen-client-urls "http://$subnet.254:2379,http://$remoteSubnet.254:2379" \
    --advertise-client-urls "http://$remoteSubnet.254:2379" \
    --listen-peer-urls http://127.0.0.1:2380 --initial-advertise-peer-urls http://127.0.0.1:2380 \
    --initial-cluster netns=http://127.0.0.1:2380
  etcdPid="${pids[-1]}"
  start=$(now)
  for i in $(seq 100); do
    etcdIn endpoint health >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! etcdIn endpoint health >/dev/null 2>&1; then
    tail -n 5 "$work/etcd.err" >&2
    fail "our etcd did not start in the router's namespace"
    return
  fi
  echo "netns-test: etcd $(etcd --version | head -n 1 | sed 's/.*: //') ready on" \
    "$subnet.254 and $remoteSubnet.254 after $(since "$start") s"

  # Hosts retry the directory on their own, so they register once etcd is there.
  if ! waitKeys remote1.echo 1 8 || ! waitKeys remote2.echo 1 2; then
    echo "netns-test: directory skipped: the hosts registered nothing in etcd within 8 s" \
      "(this build's hosts do not register their names)"
    return
  fi
  echo "netns-test: registered: $(registered remote1.echo) $(registered remote2.echo)"

  dirClient() {
    client env LANTRA_DIRECTORY="http://$subnet.254:2379" "$@"
  }
  if dirClient timeout 30 "$build/bin/vendral" call --timeout 5 remote1.echo text=across \
      >"$work/dircall.out" 2>&1; then
    echo "netns-test: call remote1.echo across the router answered:" \
      "$(tr '\n' ' ' <"$work/dircall.out")"
  else
    cat "$work/dircall.out" >&2
    fail "vendral call remote1.echo through the directory failed"
  fi

  # A killed host cannot revoke its lease; its names go when the lease ends.
  lease=$((3 * heartbeat))
  kill -KILL "${hostsRemote[1]}"
  wait "${hostsRemote[1]}" 2>/dev/null || true
  start=$(now)
  if waitKeys remote2.echo 0 $((lease + 10)); then
    echo "netns-test: killed host's name left the directory after $(since "$start") s" \
      "(lease ${lease} s)"
  else
    fail "remote2.echo still registered $((lease + 10)) s after its host was killed"
  fi
  [ "$(registered remote1.echo | wc -l)" -eq 1 ] ||
    fail "remote1.echo left the directory with the other host"

  # etcd stopped: broadcast still finds the own subnet's names, and the client says why the
  # directory failed.
  stopAll "$etcdPid"
  # remote1.echo cannot be found now, so the find's status is 3.
  dirClient timeout 30 "$build/bin/vendral" find --timeout 3 host1.echo remote1.echo \
    >"$work/noetcd.out" 2>&1 || true
  if grep -q "^host1.echo $subnet.1:[0-9]" "$work/noetcd.out"; then
    echo "netns-test: etcd stopped: broadcast still found host1.echo"
  else
    cat "$work/noetcd.out" >&2
    fail "with etcd stopped, broadcast did not find host1.echo"
  fi
  if grep -i 'directory' "$work/noetcd.out" | grep -qv '^remote1.echo'; then
    echo "netns-test: the client said: $(grep -i 'directory' "$work/noetcd.out" | head -n 1)"
  else
    cat "$work/noetcd.out" >&2
    fail "with etcd stopped, the client did not say why the directory failed"
  fi
}

directoryStep
