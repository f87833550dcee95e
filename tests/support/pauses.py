"""The longest stretch of a stream with nothing in it: the pause a viewer sees between two
pictures, for the bench scripts and the interop rig alike."""


def longest_pause(times, start, end):
    """The longest stretch of [start, end] with no time of `times` (sorted) in it: its length
    in ms and when it ended."""
    points = [start] + [t for t in times if start < t < end] + [end]
    return max(((b - a) * 1000, b) for a, b in zip(points, points[1:]))
