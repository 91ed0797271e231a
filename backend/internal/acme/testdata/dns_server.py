#!/usr/bin/python3
"""A small UDP DNS server for tests, answering from a JSON table.

Usage: dns_server.py --fd N config.json   (serve on an inherited, bound UDP socket)
       dns_server.py --port N config.json (bind 127.0.0.1:N)

config.json:
  records:      [[name, type, data], ...]  types A, AAAA, NS, CNAME, TXT, SOA;
                SOA data is "mname rname serial refresh retry expire minimum"
  rcode:        {qtype: rcode}  answer these query types with a bare error code
  drop:         [qtype, ...]    never answer these query types ("*": none at all)
  glue:         add A/AAAA of name servers to NS answers (default true)
  negative_soa: put the zone's SOA into negative answers (default true)

Names are matched case-insensitively; a CNAME is followed inside the table
like a recursive server would; a name with no records but with descendants
is an empty non-terminal (NOERROR), any other unknown name is NXDOMAIN.
"""
import json
import socket
import struct
import sys

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "TXT": 16, "AAAA": 28}
NAMES = {v: k for k, v in TYPES.items()}
NOERROR, FORMERR, NXDOMAIN = 0, 1, 3


def canonical(name):
    return name.lower().rstrip(".")


def encode_name(name):
    out = b""
    for label in canonical(name).split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        if n == 0:
            return ".".join(labels), off + 1
        labels.append(msg[off + 1:off + 1 + n].decode("ascii", "replace"))
        off += 1 + n


def rdata(rtype, data):
    if rtype == "A":
        return socket.inet_pton(socket.AF_INET, data)
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, data)
    if rtype in ("NS", "CNAME"):
        return encode_name(data)
    if rtype == "TXT":
        raw = data.encode()
        chunks = [raw[i:i + 255] for i in range(0, len(raw), 255)] or [b""]
        return b"".join(bytes([len(c)]) + c for c in chunks)
    if rtype == "SOA":
        mname, rname, *numbers = data.split()
        return encode_name(mname) + encode_name(rname) + struct.pack("!5I", *map(int, numbers))
    raise ValueError(rtype)


def rr(name, rtype, data):
    body = rdata(rtype, data)
    return encode_name(name) + struct.pack("!HHIH", TYPES[rtype], 1, 60, len(body)) + body


class Table:
    def __init__(self, config):
        self.records = {}
        for name, rtype, data in config.get("records", []):
            self.records.setdefault(canonical(name), []).append((rtype, data))
        self.glue = config.get("glue", True)
        self.negative_soa = config.get("negative_soa", True)

    def of(self, name, rtype):
        return [(name, t, d) for t, d in self.records.get(name, []) if t == rtype]

    def exists(self, name):
        return name in self.records or any(k.endswith("." + name) for k in self.records)

    def zone_soa(self, name):
        while True:
            soa = self.of(name, "SOA")
            if soa or not name:
                return soa
            name = name.partition(".")[2]

    def answer(self, qname, qtype):
        """Returns (rcode, answer, authority, additional) as lists of records."""
        answer, name, seen = [], canonical(qname), set()
        while True:
            found = self.of(name, qtype)
            cname = self.of(name, "CNAME")
            if found or not cname or qtype == "CNAME" or name in seen:
                break
            seen.add(name)
            answer += cname
            name = canonical(cname[0][2])
        answer += found
        authority, additional = [], []
        rcode = NOERROR
        if not found:
            if not self.exists(name):
                rcode = NXDOMAIN
            if self.negative_soa:
                authority = self.zone_soa(name)
        if qtype == "NS" and self.glue:
            for _, _, host in found:
                additional += self.of(canonical(host), "A") + self.of(canonical(host), "AAAA")
        return rcode, answer, authority, additional


def respond(table, config, query):
    if len(query) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", query[:6])
    rd = flags & 0x0100
    if qdcount != 1:
        return struct.pack("!HHHHHH", qid, 0x8000 | rd | FORMERR, 0, 0, 0, 0)
    qname, end = read_name(query, 12)
    qtype_num = struct.unpack("!H", query[end:end + 2])[0]
    question = query[12:end + 4]
    qtype = NAMES.get(qtype_num, str(qtype_num))
    drop = config.get("drop", [])
    if "*" in drop or qtype in drop:
        return None
    header_flags = 0x8000 | 0x0400 | rd | 0x0080  # QR, AA, RD copied, RA
    if qtype in config.get("rcode", {}):
        rcode = int(config["rcode"][qtype])
        return struct.pack("!HHHHHH", qid, header_flags | rcode, 1, 0, 0, 0) + question
    rcode, answer, authority, additional = table.answer(qname, qtype)
    sections = [answer, authority, additional]
    head = struct.pack("!HHHHHH", qid, header_flags | rcode, 1, *map(len, sections))
    return head + question + b"".join(rr(*r) for s in sections for r in s)


def main():
    args = sys.argv[1:]
    if len(args) != 3 or args[0] not in ("--fd", "--port"):
        sys.exit(__doc__)
    with open(args[2]) as f:
        config = json.load(f)
    table = Table(config)
    if args[0] == "--fd":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, fileno=int(args[1]))
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", int(args[1])))
    while True:
        query, peer = sock.recvfrom(4096)
        try:
            reply = respond(table, config, query)
        except (IndexError, ValueError, struct.error) as e:
            print("bad query from", peer, e, flush=True)
            continue
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
