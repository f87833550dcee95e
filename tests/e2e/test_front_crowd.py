"""The real quillmar-host's front door under crowds from loopback addresses of their own: links
that fail and never answer the close frame, and every place held and renewed by a few addresses.
A paired phone from 127.0.0.1 still signs in."""
import asyncio
import os
import resource
import sys
import unittest
import uuid

from harness import HOST_BINARY, Host, authenticate, paired_device, pairing_uri, write_devices

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import front_crowd  # noqa: E402

RUN = ["run", "--no-tray", "--no-mdns", "--no-notify", "--synthetic", "--listen", "127.0.0.1",
       "--port", "0"]
# A macOS login agent's default.
NOFILE = 256
# The two kinds of places for one address, and what a host has open before any client comes
# (listener, control socket, audit log, runtime, ...) is well under this.
ONE_ADDRESS = 8 + 8
BASE_LIMIT = 64


class FrontCrowd(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.device_id = str(uuid.uuid4())
        self.key, record = paired_device(self.device_id, "Phone")
        self.record = record

    def start(self, argv, binary=HOST_BINARY):
        import harness

        harness.HOST_BINARY = binary
        try:
            host = Host(argv, env={"QUILLMAR_LOG": "info"})
        finally:
            harness.HOST_BINARY = HOST_BINARY
        self.addCleanup(host.close)
        write_devices(host.home, [self.record])
        self.assertIsNotNone(host.wait_ready(), host.stderr())
        return host, pairing_uri(host.home)

    async def signin(self, uri):
        ws, ok = await asyncio.wait_for(authenticate(uri, self.key, self.device_id), 30)
        await asyncio.wait_for(ws.close(), 10)
        return ok

    def test_failed_links_stay_within_the_bounds_under_a_small_descriptor_limit(self):
        host, uri = self.start([f"--nofile={NOFILE}", HOST_BINARY] + RUN, binary="prlimit")
        sampler = front_crowd.FdSampler(host.proc.pid)
        base = sampler.now()
        self.assertLess(base, BASE_LIMIT)

        async def flood():
            stop = asyncio.Event()
            counts = front_crowd.Counts()
            with sampler:
                tasks = front_crowd.fail_links(host.port, "127.0.7.1", 32, stop, counts)
                # Through one address refresh (every 10 s), which needs descriptors too.
                deadline = asyncio.get_running_loop().time() + 12
                while (asyncio.get_running_loop().time() < deadline
                       or counts.failed < 2 * ONE_ADDRESS):
                    await asyncio.sleep(0.5)
                    self.assertLess(asyncio.get_running_loop().time(), deadline + 60)
                during = await self.signin(uri)
                await front_crowd.stop_all(tasks, stop)
            return counts, during

        counts, during = asyncio.run(flood())
        print(f"failing links from one address: {counts}; descriptors {base} before, "
              f"{sampler.peak} at peak", flush=True)
        self.assertEqual(during.get("t"), "ok", during)
        self.assertEqual(asyncio.run(self.signin(uri)).get("t"), "ok")
        self.assertGreater(counts.refused, 0)
        self.assertLessEqual(sampler.peak, base + ONE_ADDRESS + 8, host.stderr()[-4000:])
        self.assertNotIn("accept failed", host.stderr())
        self.assertNotIn("could not list interfaces", host.stderr())

    def test_a_phone_signs_in_past_every_place_held_and_renewed(self):
        host, uri = self.start(RUN)
        # Eight addresses for each kind of place: one address's eight kept-alive connections
        # leave it no TLS place to renew a link through.
        link_sources = [f"127.0.8.{i}" for i in range(1, 9)]
        request_sources = [f"127.0.9.{i}" for i in range(1, 9)]

        async def crowd():
            stop = asyncio.Event()
            links, requests = front_crowd.Counts(), front_crowd.Counts()
            tasks = front_crowd.hold_links(host.port, link_sources, 8, stop, links)
            tasks += front_crowd.hold_requests(host.port, request_sources, 8, stop, requests)
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 60
            while (links.opened < 64 or requests.opened < 64) and loop.time() < deadline:
                await asyncio.sleep(0.1)
            self.assertGreaterEqual(links.opened, 64, links)
            self.assertGreaterEqual(requests.opened, 64, requests)
            answers = [await self.signin(uri) for _ in range(10)]
            await front_crowd.stop_all(tasks, stop)
            return answers, links, requests

        answers, links, requests = asyncio.run(crowd())
        print(f"crowd links {links}; requests {requests}; phone: "
              f"{[a.get('t') for a in answers]}", flush=True)
        self.assertEqual([a.get("t") for a in answers], ["ok"] * 10)
        # The phone took places from the crowd, which took them back.
        self.assertGreater(links.dropped, 0)
        self.assertGreater(requests.dropped, 0)


if __name__ == "__main__":
    unittest.main()
