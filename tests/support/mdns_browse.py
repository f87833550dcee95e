#!/usr/bin/python3
"""Watches "_quillmar._tcp.local." with python-zeroconf and prints one JSON line per event:
{"ev": "added", "name", "port", "server", "txt", "addrs"} once a service resolves, and
{"ev": "removed", "name"} when it goes. With --register NAME it first holds a service of that
instance name itself (another responder on the network), printing {"ev": "registered"}.
Runs until it is signalled."""
import json
import signal
import socket
import sys
import threading

from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_quillmar._tcp.local."


def say(obj):
    try:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass  # the test has stopped reading


def main():
    zc = Zeroconf()
    if "--register" in sys.argv:
        name = sys.argv[sys.argv.index("--register") + 1]
        info = ServiceInfo(TYPE, f"{name}.{TYPE}", port=9, server="other-responder.local.",
                           addresses=[socket.inet_aton("192.168.77.2")],
                           properties={"who": "other"})
        zc.register_service(info)
        say({"ev": "registered"})

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            say({"ev": "removed", "name": name})
            return
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=5000)
        if info is None:
            say({"ev": "unresolved", "name": name})
            return
        txt = [[k.decode(), (v or b"").decode()] for k, v in info.properties.items()]
        say({"ev": "added", "name": name, "port": info.port, "server": info.server,
             "txt": txt, "addrs": sorted(info.parsed_addresses())})

    browser = ServiceBrowser(zc, TYPE, handlers=[changed])
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    say({"ev": "browsing"})
    done.wait()
    browser.cancel()
    zc.close()


main()
