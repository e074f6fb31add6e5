"""Builders of network detail blocks (event class 5) and profiling samples
(event class 4).

    log.add_event(event_class=EC_NETWORK, operation=NET_OP_SEND,
                  details=network_event(length=1460, params=[("mss", "1460")]))
"""

from __future__ import annotations

import struct
from typing import Iterable, Union

from . import utf16
from .details import network_details

__all__ = [
    "NET_OP_UNKNOWN",
    "NET_OP_OTHER",
    "NET_OP_SEND",
    "NET_OP_RECEIVE",
    "NET_OP_ACCEPT",
    "NET_OP_CONNECT",
    "NET_OP_DISCONNECT",
    "NET_OP_RECONNECT",
    "NET_OP_RETRANSMIT",
    "NET_OP_TCPCOPY",
    "network_parameters",
    "network_event",
    "profiling_sample",
]

(NET_OP_UNKNOWN, NET_OP_OTHER, NET_OP_SEND, NET_OP_RECEIVE, NET_OP_ACCEPT, NET_OP_CONNECT,
 NET_OP_DISCONNECT, NET_OP_RECONNECT, NET_OP_RETRANSMIT, NET_OP_TCPCOPY) = range(10)


def network_parameters(pairs: Iterable[tuple[str, str]]) -> bytes:
    """The parameter list: name and value as UTF-16LE, each ended by a zero unit."""
    return b"".join(utf16(name) + b"\0\0" + utf16(value) + b"\0\0" for name, value in pairs)


def network_event(
    src: Union[str, bytes] = "10.0.0.1",
    sport: int = 49152,
    dst: Union[str, bytes] = "10.0.0.2",
    dport: int = 443,
    *,
    length: int = 0,
    params: Iterable[tuple[str, str]] = (),
    tail: bytes = b"",
    tcp: bool = True,
) -> bytes:
    """A network detail block: the 44-byte head with the transfer length at
    offset 4, the parameter pairs, then raw `tail` bytes (for damaged lists)."""
    mid = b"\0\0" + struct.pack("<I", length)
    return network_details(src, sport, dst, dport, tcp=tcp, mid=mid,
                           tail=network_parameters(params) + tail)


def profiling_sample(*, user_time: int = 0, kernel_time: int = 0, working_set: int = 0,
                     private_bytes: int = 0) -> bytes:
    """A profiling detail block; times in 100 ns ticks, counters in bytes."""
    return struct.pack("<4Q", user_time, kernel_time, working_set, private_bytes)
