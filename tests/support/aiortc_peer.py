"""What the aiortc peers of the tests share: the host's pre-negotiated data channels, ICE on
loopback, and the loop that takes the decoded video."""

import asyncio

# The pre-negotiated data channels: pointer messages may be lost or reordered, the others not.
CHANNELS = (("ptr", 1), ("input", 2), ("ctl", 3))


def use_loopback(addresses=("127.0.0.1",)):
    """aioice leaves loopback out of its host candidates; on this machine it is all there is."""
    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: list(addresses)


def create_channels(pc):
    """The three channels on `pc`, by label, as the host negotiates them."""
    return {label: pc.createDataChannel(label, negotiated=True, id=cid, ordered=label != "ptr",
                                        maxRetransmits=0 if label == "ptr" else None)
            for label, cid in CHANNELS}


def receive_frames(track, on_frame):
    """Hands every decoded frame of `track` to `on_frame` until the track ends; the task."""
    async def consume():
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            on_frame(frame)
    return asyncio.ensure_future(consume())
