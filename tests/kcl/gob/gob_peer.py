#!/usr/bin/env python3
"""An independent gob peer for the codec tests, written from the wire format alone.

    gob_peer.py serve          listen on 127.0.0.1 (ephemeral port), print "PORT <n>", accept one peer
    gob_peer.py connect <port> connect to 127.0.0.1:<port>

Either way it first prints its fixture, one "GOB <tokens>" line per gob and then "END", sends every
fixture gob framed and cut into awkward pieces, then reads as many gobs back, decodes each with its
own decoder and compares it to the fixture. It ends with "RESULT OK" (exit 0) or "RESULT FAIL ..."
(exit 1).

Tokens: the type number, then one token per field in order: byte and u32 as decimal (RSSI signed),
address as 12 hex digits, bytes / UUID / rest as hex ("-" when empty), a UUID list as its count
followed by one token per UUID.
"""
import socket
import struct
import sys
import time

# Field kinds of every gob type, in order after the type byte.
LAYOUT = {
    0: [], 1: [],
    2: ["addr", "u32", "u32", "u32", "u32"],
    3: ["addr"],
    4: ["addr", "uuids"],
    5: ["addr"],
    6: ["addr", "byte"],
    7: ["addr", "byte", "byte", "rest"],
    8: ["addr", "byte"], 9: ["addr", "byte"], 10: ["addr", "byte"],
    11: ["addr"],
    128: ["byte", "byte", "byte"],
    129: ["addr", "bytes", "sbyte"],
    130: ["addr"],
    131: ["addr", "byte", "uuid"],
    132: ["addr", "byte", "uuid"],
    133: ["addr", "byte"],
    134: ["addr"],
    135: ["addr", "byte", "bytes"],
    136: ["addr", "sbyte"],
}


def hx(b):
    return b.hex() if b else "-"


def unhx(t):
    return b"" if t == "-" else bytes.fromhex(t)


def encode(tokens):
    """tokens (list of str) -> gob bytes"""
    gtype = int(tokens[0])
    out = bytearray([gtype])
    i = 1
    for kind in LAYOUT[gtype]:
        t = tokens[i]
        i += 1
        if kind == "byte":
            out.append(int(t))
        elif kind == "sbyte":
            out += struct.pack("<b", int(t))
        elif kind == "u32":
            out += struct.pack("<I", int(t))
        elif kind == "addr":
            a = unhx(t)
            assert len(a) == 6
            out += a
        elif kind in ("bytes", "uuid"):
            b = unhx(t)
            out.append(len(b))
            out += b
        elif kind == "uuids":
            n = int(t)
            out.append(n)
            for _ in range(n):
                u = unhx(tokens[i])
                i += 1
                out.append(len(u))
                out += u
        elif kind == "rest":
            out += unhx(t)
    assert i == len(tokens)
    return bytes(out)


def decode(gob):
    """gob bytes -> list of str tokens; raises ValueError on anything malformed"""
    if not gob:
        raise ValueError("empty gob")
    gtype = gob[0]
    if gtype not in LAYOUT:
        raise ValueError("unknown type %d" % gtype)
    pos = 1

    def take(n):
        nonlocal pos
        if pos + n > len(gob):
            raise ValueError("truncated")
        b = gob[pos:pos + n]
        pos += n
        return b

    tokens = [str(gtype)]
    for kind in LAYOUT[gtype]:
        if kind == "byte":
            tokens.append(str(take(1)[0]))
        elif kind == "sbyte":
            tokens.append(str(struct.unpack("<b", take(1))[0]))
        elif kind == "u32":
            tokens.append(str(struct.unpack("<I", take(4))[0]))
        elif kind == "addr":
            tokens.append(take(6).hex())
        elif kind == "bytes":
            tokens.append(hx(take(take(1)[0])))
        elif kind == "uuid":
            n = take(1)[0]
            if n > 16:
                raise ValueError("uuid too long")
            tokens.append(hx(take(n)))
        elif kind == "uuids":
            count = take(1)[0]
            tokens.append(str(count))
            for _ in range(count):
                n = take(1)[0]
                if n > 16:
                    raise ValueError("uuid too long")
                tokens.append(hx(take(n)))
        elif kind == "rest":
            tokens.append(hx(take(len(gob) - pos)))
    if pos != len(gob):
        raise ValueError("%d bytes after the last field" % (len(gob) - pos))
    if gtype == 128 and (len(gob) != 4 or gob[1] != 1):
        raise ValueError("bad version gob")
    return tokens


def frame(gob):
    n = len(gob)
    if n <= 126:
        return bytes([n]) + gob
    length = b""
    while n:
        length += bytes([n & 0xFF])
        n >>= 8
    return bytes([0x80 | len(length)]) + length + gob


class Deframer:
    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        gobs = []
        while self.buf:
            first = self.buf[0]
            if first & 0x80:
                n = first & 0x7F
                if len(self.buf) < 1 + n:
                    break
                length = int.from_bytes(self.buf[1:1 + n], "little")
                head = 1 + n
            else:
                length, head = first, 1
            if len(self.buf) < head + length:
                break
            gobs.append(bytes(self.buf[head:head + length]))
            del self.buf[:head + length]
        return gobs


def fixture():
    addr = "a1b2c3d4e5f6"
    u16 = bytes(range(16)).hex()
    data = lambda n, seed: bytes((seed + 13 * i) & 0xFF for i in range(n)).hex() if n else "-"
    f = [
        ["0"], ["1"],
        ["2", addr, "6", "6", "100", "0"],
        ["2", "000000000000", "4294967295", "1", "65536", "305419896"],
        ["3", addr],
        ["4", addr, "3", u16, "0d18", "-"],
        ["4", addr, "255"] + [bytes([i] * 16).hex() for i in range(255)],  # 4343 bytes
        ["5", addr],
        ["6", addr, "255"],
        ["7", addr, "17", "1", "0102030405"],
        ["7", addr, "0", "0", "-"],
        ["8", addr, "1"], ["9", addr, "2"], ["10", addr, "3"],
        ["11", addr],
        ["128", "1", "2", "0"],
        ["129", addr, data(31, 1), "-60"],
        ["129", addr, data(255, 2), "127"],
        ["129", addr, "-", "-128"],
        ["130", addr],
        ["131", addr, "12", u16],
        ["132", addr, "13", "2a19"],
        ["132", addr, "14", "-"],
        ["133", addr, "4"],
        ["134", addr],
        ["135", addr, "15", data(255, 3)],
        ["135", addr, "16", "-"],
        ["136", addr, "-1"],
    ]
    # Write gobs whose whole length sits on each framing boundary: 9 bytes of header, the rest data.
    for length in (126, 127, 255, 256, 300, 65536):
        f.append(["7", addr, "5", "0", data(length - 9, length & 0xFF)])
    return f


def main():
    mode = sys.argv[1]
    gobs = fixture()
    if mode == "serve":
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(20)
        print("PORT %d" % server.getsockname()[1])
    for g in gobs:
        print("GOB " + " ".join(g))
    print("END", flush=True)

    if mode == "serve":
        sock, _ = server.accept()
        server.close()
    else:
        sock = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=20)
    sock.settimeout(20)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    wire = b"".join(frame(encode(g)) for g in gobs)
    # Small pieces first, each on its own, so that prefixes and gobs are cut everywhere; then the bulk.
    pos, sizes, k = 0, (1, 2, 3, 5, 8, 13, 127, 1, 1), 0
    while pos < len(wire) and pos < 3000:
        n = sizes[k % len(sizes)]
        sock.sendall(wire[pos:pos + n])
        pos += n
        k += 1
        time.sleep(0.0005)
    if pos < len(wire):
        sock.sendall(wire[pos:])

    deframer, received = Deframer(), []
    while len(received) < len(gobs):
        data = sock.recv(65536)
        if not data:
            break
        received += deframer.feed(data)
    sock.close()

    if len(received) != len(gobs):
        print("RESULT FAIL received %d gobs of %d" % (len(received), len(gobs)))
        return 1
    for i, (want, got) in enumerate(zip(gobs, received)):
        try:
            tokens = decode(got)
        except ValueError as e:
            print("RESULT FAIL gob %d: %s" % (i, e))
            return 1
        if tokens != want or got != encode(want):
            print("RESULT FAIL gob %d: expected %s, got %s" % (i, " ".join(want)[:200], " ".join(tokens)[:200]))
            return 1
    print("RESULT OK", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
