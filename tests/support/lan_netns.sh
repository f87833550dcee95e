#!/bin/sh
# Gives the network namespace it runs in (made by `unshare -rn`) a LAN of its own, then runs its
# arguments there: loopback up and a veth pair qm0 192.168.77.1/24 and qm1 192.168.77.2/24, both up
# with multicast, so mDNS responders and browsers started inside hear each other and nothing
# leaves the namespace.
set -e
# Link-local IPv6 addresses usable at once, without waiting for duplicate detection.
echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad || true
ip link set lo up
ip link add qm0 type veth peer name qm1
ip addr add 192.168.77.1/24 dev qm0
ip addr add 192.168.77.2/24 dev qm1
ip link set qm0 multicast on up
ip link set qm1 multicast on up
exec "$@"
