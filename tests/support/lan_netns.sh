#!/bin/sh
# Gives the network namespace it runs in (made by `unshare -rn`) a LAN of its own, then runs its
# arguments there: loopback up and a veth pair, qm0 with 192.168.77.1/24 and fe80::1, qm1 with
# 192.168.77.2/24 and fe80::2, both up with multicast, so mDNS responders and browsers started
# inside hear each other and nothing leaves the namespace.
set -e
# Fixed link-local IPv6 addresses, usable at once: none made up by the kernel a moment after the
# links come up, so the namespace's address list is complete before anything reads it.
echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad || true
echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode
ip link set lo up
ip link add qm0 type veth peer name qm1
ip addr add 192.168.77.1/24 dev qm0
ip addr add 192.168.77.2/24 dev qm1
ip -6 addr add fe80::1/64 dev qm0 nodad
ip -6 addr add fe80::2/64 dev qm1 nodad
ip link set qm0 multicast on up
ip link set qm1 multicast on up
exec "$@"
