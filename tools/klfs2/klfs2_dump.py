#!/usr/bin/python3
"""Reads a flash image of the block store and rebuilds its logical volume.

Written from the record layouts alone: the CRC-16 (CCITT, start 0xFFFF, no reflection), the
52-bit BCH check code (x^52 * M(x) mod g(x), g the product of the minimal polynomials of
alpha, alpha^3, alpha^5 and alpha^7 over GF(2^13) built on x^13 + x^4 + x^3 + x + 1), the
128-byte cluster header with its 24-byte update record, and the 528-byte slot with its 16-byte
tail.  Damaged records with up to four flipped bits are repaired by the code's decoder, as the
firmware repairs them; check and export name every written slot of the replay window that cannot
be repaired (a torn write or damage), whose block would otherwise silently read older or zero.

Commands:
  dump IMAGE --geometry G      headers (--slots: and every written slot), the rebuilt volume and
                               the consistency checks
  map IMAGE --geometry G       one line per data block: LBN and FNV-1a-64 hash of its data
  check IMAGE --geometry G     the consistency checks only (exit status 1 on a failure)
  export IMAGE --geometry G OUT  the logical volume (every data block in LBN order) into OUT
  correct FILE                 lines "hexdata hexcode": the corrector's verdict for each
  selftest                     the codes against their known values and python3-crcmod

G lists the sectors of the image in order as SIZExCOUNT pieces, e.g. 8192x150 or
8192x8,65536x15.  The image is the bus view of the store's sectors, from its first sector, or
from byte --offset N of the file (a whole flash image).  An image is a regular file of at most
256 MiB (the board's boot flash has 32 MiB); OUT may not be the image itself.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from tool_input import InputError, Parser, finish_output, output_failed, read_regular, same_file  # noqa: E402,E501

IMAGE_LIMIT = 256 << 20

SLOT = 528
BLOCK = 512
TAIL = 16
HEADER = 128
MAGIC = 0x466C7368
ALL_ONES = (1 << 64) - 1
CODE_BITS = 52
CODE_MASK = (1 << CODE_BITS) - 1


# ---------------------------------------------------------------- CRC-16
def _crc_table():
    table = []
    for i in range(256):
        r = i << 8
        for _ in range(8):
            r = ((r << 1) ^ 0x1021) if r & 0x8000 else (r << 1)
            r &= 0xFFFF
        table.append(r)
    return table


CRC_TABLE = _crc_table()


def crc16(data, crc=0xFFFF):
    for b in data:
        crc = ((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]) & 0xFFFF
    return crc


# ---------------------------------------------------------------- GF(2^13) and the generator
FIELD_POLY = 0x201B
ORDER = 8191


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x2000:
            a ^= FIELD_POLY
    return r


def gf_pow(a, e):
    r = 1
    while e:
        if e & 1:
            r = gf_mul(r, a)
        a = gf_mul(a, a)
        e >>= 1
    return r


def minimal_polynomial(power):
    """The binary polynomial whose roots are alpha^power and its conjugates."""
    conj = []
    e = power % ORDER
    while e not in conj:
        conj.append(e)
        e = (e * 2) % ORDER
    poly = [1]  # coefficients in GF(2^13), lowest first
    for c in conj:
        root = gf_pow(2, c)
        nxt = [0] * (len(poly) + 1)
        for i, coef in enumerate(poly):
            nxt[i + 1] ^= coef
            nxt[i] ^= gf_mul(coef, root)
        poly = nxt
    value = 0
    for i, coef in enumerate(poly):
        assert coef in (0, 1)
        value |= coef << i
    return value


def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


GENERATOR = 1
for _p in (1, 3, 5, 7):
    GENERATOR = clmul(GENERATOR, minimal_polynomial(_p))


def polymod(a, m):
    dm = m.bit_length() - 1
    while a and a.bit_length() - 1 >= dm:
        a ^= m << (a.bit_length() - 1 - dm)
    return a


def message_poly(data):
    # Bit n of byte k is the coefficient of x^(8k+n).
    return int.from_bytes(bytes(data), 'little')


def check_code_by_division(data):
    """The definition itself: x^52 * M(x) mod g(x) on one big integer."""
    return polymod(message_poly(data) << CODE_BITS, GENERATOR)


# (v * x^52) mod g for every byte value v: the code taken a byte at a time, highest byte first
# (Horner's rule on x^8), gives the same remainder as the division above.
_BYTE_STEP = [polymod(_v << CODE_BITS, GENERATOR) for _v in range(256)]
_LOW44 = (1 << (CODE_BITS - 8)) - 1


def check_code(data):
    r = 0
    step = _BYTE_STEP
    for b in reversed(bytes(data)):
        r = ((r & _LOW44) << 8) ^ step[(r >> (CODE_BITS - 8)) ^ b]
    return r


_POS_REM = [1]  # x^p mod g for p = 0, 1, ...: each the one before times x, reduced


def _position_remainder(p):
    while len(_POS_REM) <= p:
        r = _POS_REM[-1] << 1
        if r >> CODE_BITS:
            r ^= GENERATOR
        _POS_REM.append(r)
    return _POS_REM[p]


_EXP = [0] * (2 * ORDER)
_LOG = [0] * (ORDER + 1)
_v = 1
for _i in range(ORDER):
    _EXP[_i] = _EXP[_i + ORDER] = _v
    _LOG[_v] = _i
    _v <<= 1
    if _v & 0x2000:
        _v ^= FIELD_POLY


def _mul(a, b):
    return 0 if a == 0 or b == 0 else _EXP[_LOG[a] + _LOG[b]]


def _div(a, b):
    return 0 if a == 0 else _EXP[(_LOG[a] - _LOG[b]) % ORDER]


def _syndromes(remainder):
    """S1..S8 of a received word whose remainder mod g is given: each root of g makes the
    word and its remainder agree, so the 52 remainder bits are all that need evaluating."""
    out = []
    for i in range(1, 9):
        s = 0
        for j in range(CODE_BITS):
            if remainder >> j & 1:
                s ^= _EXP[(i * j) % ORDER]
        out.append(s)
    return out


def _locator(S):
    """Berlekamp-Massey over GF(2^13): the error locator, lowest coefficient first."""
    C, B = [1], [1]
    L, m, b = 0, 1, 1
    for n in range(8):
        d = S[n]
        for i in range(1, L + 1):
            if i < len(C):
                d ^= _mul(C[i], S[n - i])
        if d == 0:
            m += 1
            continue
        coef = _div(d, b)
        T = list(C)
        grown = [0] * m + [_mul(coef, x) for x in B]
        C = [(C[i] if i < len(C) else 0) ^ (grown[i] if i < len(grown) else 0)
             for i in range(max(len(C), len(grown)))]
        if 2 * L <= n:
            L, B, b, m = n + 1 - L, T, d, 1
        else:
            m += 1
    while len(C) > 1 and C[-1] == 0:
        C.pop()
    return C, L


def correct(data, stored):
    """(1, repaired bytes) or (0, None): the decoder of the check code, correcting up to four
    flipped bits of the data and the stored code together, as the firmware does."""
    data = bytearray(data)
    stored &= CODE_MASK
    remainder = check_code(data) ^ stored
    if remainder == 0:
        return 1, bytes(data)
    if len(data) in (16, 504, 512, 521) and stored == CODE_MASK and all(b == 0xFF for b in data):
        return 0, None
    S = _syndromes(remainder)
    if not any(S):
        return 1, bytes(data)
    limit = CODE_BITS + 8 * len(data)

    def flip(p):
        q = p - CODE_BITS
        data[q >> 3] ^= 1 << (q & 7)

    u = _LOG[S[0]] if S[0] else None
    if u is not None and all(S[i - 1] and _LOG[S[i - 1]] == (i * u) % ORDER for i in range(2, 9)):
        if CODE_BITS <= u < limit:
            flip(u)
        return 1, bytes(data)
    C, L = _locator(S)
    degree = len(C) - 1
    if degree > 4 or degree != L:
        return 0, None
    positions = []
    for g in range(1, ORDER + 1):
        x = g % ORDER
        value = 0
        for k, c in enumerate(C):
            if c:
                value ^= _EXP[(_LOG[c] + k * x) % ORDER]
        if value == 0:
            positions.append((ORDER - g) % ORDER)
    if len(positions) != degree:
        return 0, None
    if any(p >= CODE_BITS and (p - CODE_BITS) >> 3 >= len(data) for p in positions):
        return 0, None
    for p in positions:
        if p >= CODE_BITS:
            flip(p)
    return 1, bytes(data)


# ---------------------------------------------------------------- records
def be(data, off, n):
    return int.from_bytes(bytes(data[off:off + n]), 'big')


def put(buf, off, n, value):
    buf[off:off + n] = value.to_bytes(n, 'big')


def encode_header(spare_slots, spare_clusters, logblocksize, ctype, sequence, generation, erase_count,
                  first_sector, total_sectors, cluster, total_clusters, slots_per_cluster):
    h = bytearray(HEADER)
    put(h, 0, 4, MAGIC)
    put(h, 4, 2, 2)
    put(h, 6, 2, 1)
    put(h, 8, 4, logblocksize)
    put(h, 12, 4, HEADER)
    put(h, 16, 8, erase_count)
    put(h, 24, 8, spare_slots)
    put(h, 32, 8, spare_clusters)
    put(h, 40, 8, sequence)
    put(h, 48, 8, generation)
    put(h, 56, 8, first_sector)
    put(h, 64, 8, total_sectors)
    put(h, 72, 8, cluster)
    put(h, 80, 8, total_clusters)
    put(h, 88, 4, slots_per_cluster)
    put(h, 92, 2, ctype)
    put(h, 94, 2, crc16(h[:94]))
    put(h, 96, 8, check_code(h[:96]))
    h[104:128] = b'\xff' * 24
    return bytes(h)


def encode_update(sequence, ctype):
    r = bytearray(24)
    put(r, 0, 8, sequence)
    put(r, 8, 2, ctype)
    put(r, 10, 2, 0xFFFF)
    put(r, 12, 2, 0xFFFF)
    put(r, 14, 2, crc16(r[:14]))
    put(r, 16, 8, check_code(r[:16]))
    return bytes(r)


SPACE_TO_BYTE = {0: 0x01, 1: 0x02, 2: 0x00, 3: 0xFF}
BYTE_TO_SPACE = {0x01: 0, 0x02: 1, 0x00: 2, 0xFF: 3}


def encode_tail(data, lbn, space):
    t = bytearray(TAIL)
    put(t, 0, 6, lbn & ((1 << 48) - 1))
    t[8] = SPACE_TO_BYTE.get(space, 0xFF)
    put(t, 6, 2, crc16(bytes(t[8:9]), crc16(bytes(t[0:6]), crc16(data))))
    put(t, 9, 7, check_code(bytes(data) + bytes(t[0:9])))
    return bytes(t)


def decode_header(raw):
    """The header's fields, or None."""
    ok, fixed = correct(raw[:96], be(raw, 96, 8))
    if not ok:
        return None
    h = bytearray(fixed) + bytearray(raw[96:128])
    if crc16(h[:94]) != be(h, 94, 2) or be(h, 0, 4) != MAGIC or be(h, 4, 2) != 2:
        return None
    flags = be(h, 6, 2)
    seq, ctype = be(h, 40, 8), be(h, 92, 2)
    expected = 104
    restamped = False
    if flags & 1:
        expected = 128
        rec = h[104:128]
        rok, rfixed = correct(rec[:16], be(rec, 16, 8))
        if rok and crc16(rfixed[:14]) == be(rfixed, 14, 2):
            seq, ctype = be(rfixed, 0, 8), be(rfixed, 8, 2)
            restamped = True
    if flags & ~1 or be(h, 12, 4) != expected or ctype > 2:
        return None
    return dict(logblocksize=be(h, 8, 4), erase_count=be(h, 16, 8), spare_slots=be(h, 24, 8),
                spare_clusters=be(h, 32, 8), sequence=seq, generation=be(h, 48, 8),
                first_sector=be(h, 56, 8), total_sectors=be(h, 64, 8), cluster=be(h, 72, 8),
                total_clusters=be(h, 80, 8), slots_per_cluster=be(h, 88, 4), type=ctype,
                restamped=restamped, corrected=bytes(fixed) != bytes(raw[:96]))


# ---------------------------------------------------------------- geometry and the image
class Flash:
    def __init__(self, image, geometry):
        self.image = image
        self.sizes = []
        for piece in geometry.split(','):
            size, count = piece.lower().split('x')
            self.sizes += [int(size)] * int(count)
        self.offsets = []
        off = 0
        for s in self.sizes:
            self.offsets.append(off)
            off += s
        runs = []
        for i, s in enumerate(self.sizes):
            if runs and runs[-1]['size'] == s:
                runs[-1]['count'] += 1
            else:
                runs.append(dict(first=i, count=1, size=s))
        l_bytes = 1
        for r in runs:
            a, b = l_bytes, r['size']
            while b:
                a, b = b, a % b
            l_bytes = l_bytes // a * r['size']
        per_unit = l_bytes // SLOT
        if per_unit == 0:
            raise SystemExit('sectors too small for a slot')
        n = 1
        while n * per_unit - 1 < 31:
            n += 1
        self.cluster_bytes = n * l_bytes
        self.slots = n * per_unit
        self.dspc = self.slots - 1
        self._slots = {}  # (cluster, slot): what slot() found there; the image never changes
        self.clusters = []  # first sector, sector count
        for r in runs:
            spc = self.cluster_bytes // r['size']
            for c in range(r['count'] // spc):
                self.clusters.append((r['first'] + c * spc, spc))
        self.total_sectors = len(self.sizes)

    def read(self, sector, offset, n):
        base = self.offsets[sector] + offset
        return self.image[base:base + n]

    def header(self, c):
        return self.read(self.clusters[c][0], 0, HEADER)

    def slot_position(self, c, d):
        first, count = self.clusters[c]
        last = first + count - 1
        size = self.sizes[first]
        b, t = size // BLOCK, size // TAIL
        i = d + 1
        return (first + i // b, (i % b) * BLOCK, last - i // t, (t - (i % t) - 1) * TAIL)

    def raw_slot(self, c, d):
        ds, do, ts, to = self.slot_position(c, d)
        return self.read(ds, do, BLOCK), self.read(ts, to, TAIL)

    def slot(self, c, d):
        """(data, lbn, space) or None."""
        key = (c, d)
        if key not in self._slots:
            self._slots[key] = self._decode_slot(c, d)
        return self._slots[key]

    def _decode_slot(self, c, d):
        data, tail = self.raw_slot(c, d)
        ok, fixed = correct(bytes(data) + bytes(tail[:9]), be(tail, 9, 7))
        if not ok:
            return None
        data, t = fixed[:BLOCK], fixed[BLOCK:]
        if crc16(t[8:9], crc16(t[0:6], crc16(data))) != be(t, 6, 2):
            return None
        return data, be(t, 0, 6), BYTE_TO_SPACE.get(t[8], 4)

    def erased(self, c, d):
        data, tail = self.raw_slot(c, d)
        return all(b == 0xFF for b in data) and all(b == 0xFF for b in tail)


def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & ALL_ONES
    return h


class Volume:
    def __init__(self, flash):
        self.f = flash
        self.problems = []
        self.headers = {}
        f = flash
        newest = None
        for c in range(len(f.clusters)):
            h = decode_header(f.header(c))
            if h is None:
                continue
            if (h['first_sector'] != f.clusters[c][0] or h['total_sectors'] != f.total_sectors or
                    h['cluster'] != c or h['total_clusters'] != len(f.clusters) or
                    h['slots_per_cluster'] != f.slots):
                raise SystemExit('cluster %d: header of another geometry' % c)
            self.headers[c] = h
            if newest is None or h['generation'] > newest:
                newest = h['generation']
        if newest is None:
            raise SystemExit('no valid header')
        self.generation = newest
        self.current = {c: h for c, h in self.headers.items() if h['generation'] == newest}
        first = next(iter(self.current.values()))
        self.spare_slots, self.spare_clusters = first['spare_slots'], first['spare_clusters']
        self.log = sorted(((h['sequence'], c) for c, h in self.current.items() if h['type'] == 0))
        self.dirs = sorted(((h['sequence'], c) for c, h in self.current.items() if h['type'] == 1))
        self.pool = sorted(((h['sequence'], c) for c, h in self.current.items() if h['type'] == 2))
        self.open = [(s, c) for s, c in self.log if f.erased(c, f.dspc - 1)]
        self.full = [(s, c) for s, c in self.log if not f.erased(c, f.dspc - 1)]
        self.root_at = self.find_root()
        data, _, _ = f.slot(*self.root_at)
        self.root = data
        r = data
        self.replay_cluster, self.replay_seq, self.replay_slot = be(r, 0, 8), be(r, 8, 8), be(r, 16, 2)
        self.tops = [be(r, 24, 8), be(r, 32, 8)]
        self.tree_clusters = [be(r, 40, 8), be(r, 48, 8)]
        self.depths = [be(r, 56, 4), be(r, 60, 4)]
        self.max_meta = be(r, 64, 8)
        self.map_first, self.map_blocks = be(r, 72, 8), be(r, 80, 8)
        d = f.dspc
        self.total_slots = len(f.clusters) * d
        self.directory_slots = 2 * d * sum(self.tree_clusters)
        self.bad_block_slots = self.spare_clusters * d
        self.data_count = (self.total_slots - self.spare_slots - self.directory_slots - (self.max_meta + 2) -
                           self.bad_block_slots - d)
        self.recent = [(s, c) for s, c in self.log if s >= self.replay_seq]
        self.replayed = {}
        self.unreadable = []
        if self.recent:
            ws, wc = self.recent[-1]
            nxt = 0
            for s in range(d - 1, -1, -1):
                if not f.erased(wc, s):
                    nxt = s + 1
                    break
            self.wpos = (wc, nxt)
            for seq, c in self.recent:
                lo = self.replay_slot if (c == self.replay_cluster and seq == self.replay_seq) else 0
                hi = nxt if c == wc else d
                for s in range(lo, hi):
                    got = f.slot(c, s)
                    if got and got[2] <= 2:
                        self.replayed[(got[2], got[1])] = (c, s)
                    elif got is None and not f.erased(c, s):
                        # Whatever block it held is read from an older place, or as zeros.
                        self.unreadable.append((c, s))
        self.bad_sectors = set()
        for b in range(self.map_blocks):
            block = self.block(1, self.map_first + b)
            for e in range(64):
                v = be(block, e * 8, 8)
                if v != ALL_ONES:
                    self.bad_sectors.add(v)

    def find_root(self):
        f = self.f
        full_seq = self.full[-1][0] if self.full else 0
        order = [c for s, c in reversed(self.open) if s > full_seq] + [c for s, c in reversed(self.log)]
        for c in order:
            for s in range(f.dspc - 1, -1, -1):
                got = f.slot(c, s)
                if got and got[2] == 2 and got[1] == 0:
                    return (c, s)
        raise SystemExit('klfs_open: Unable to locate mapping directory root.')

    def lookup(self, space, lbn):
        """(cluster, slot) or None, through the directory."""
        cur = self.tops[space]
        depth = self.depths[space]
        if cur == ALL_ONES:
            return None
        if depth == 0:
            return (cur >> 16, cur & 0xFFFF)
        fan = 64 * self.f.dspc
        for k in range(depth):
            index = (lbn // fan ** (depth - 1 - k)) % fan
            got = self.f.slot(cur >> 16, index // 64)
            if got is None:
                raise SystemExit('unreadable directory node in cluster %d' % (cur >> 16))
            cur = be(got[0], (index % 64) * 8, 8)
            if cur == ALL_ONES:
                return None
        return (cur >> 16, cur & 0xFFFF)

    def location(self, space, lbn):
        return self.replayed.get((space, lbn)) or self.lookup(space, lbn)

    def block(self, space, lbn):
        loc = self.location(space, lbn)
        if loc is None:
            return bytes(BLOCK)
        got = self.f.slot(*loc)
        if got is None or got[1] != lbn or got[2] != space:
            raise SystemExit('LBN %d of space %d: the slot at %s is not it' % (lbn, space, loc))
        return got[0]

    def tree_clusters_reached(self, space):
        reached = set()
        depth, top = self.depths[space], self.tops[space]
        if depth == 0 or top == ALL_ONES:
            return reached

        def visit(c, level):
            reached.add(c)
            if level + 1 >= depth:
                return
            for s in range(self.f.dspc):
                got = self.f.slot(c, s)
                if got is None:
                    raise SystemExit('unreadable directory node')
                for e in range(64):
                    v = be(got[0], e * 8, 8)
                    if v != ALL_ONES:
                        visit(v >> 16, level + 1)
        visit(top >> 16, 0)
        return reached

    def fsck(self):
        f = self.f
        problems = []
        bad_clusters = set()
        for sector in self.bad_sectors:
            for c, (first, count) in enumerate(f.clusters):
                if first <= sector < first + count:
                    bad_clusters.add(c)
        # Every header of the volume's generation carries the same store parameters.
        for field in ('spare_slots', 'spare_clusters', 'logblocksize'):
            values = sorted({h[field] for h in self.current.values()})
            if len(values) > 1:
                problems.append('headers disagree on %s: %s' % (field, values))
        good_open = [c for s, c in self.open if c not in bad_clusters]
        if len(good_open) > 1:
            problems.append('more than one open log cluster: %s' % good_open)
        for name, lst in (('log', self.log), ('directory', self.dirs), ('pool', self.pool)):
            seqs = [s for s, c in lst if c not in bad_clusters]
            if len(seqs) != len(set(seqs)):
                problems.append('%s sequences repeat' % name)
        tree = self.tree_clusters_reached(0) | self.tree_clusters_reached(1)
        for c in tree:
            h = self.current.get(c)
            if h is None or h['type'] != 1:
                problems.append('tree cluster %d is not a directory cluster' % c)
        for s, c in self.pool:
            if c in bad_clusters:
                continue
            if any(not f.erased(c, d) for d in range(f.dspc)):
                problems.append('pool cluster %d holds slots' % c)
        if len(bad_clusters) * f.dspc > self.bad_block_slots:
            problems.append('more bad clusters than the reserve')
        return problems, bad_clusters

    def notes(self):
        """What the volume cannot tell apart from a torn write: written slots of the window that
        cannot be repaired (after cascaded cuts a torn slot may lie anywhere in it)."""
        return ['slot %d of cluster %d cannot be corrected: a write a power cut tore, or damage; '
                'the block it held, if any, reads from an older place' % (d, c)
                for c, d in self.unreadable]

    def free_slots(self, bad_clusters):
        pool = [c for s, c in self.pool if c not in bad_clusters]
        opened = [c for s, c in self.open if c not in bad_clusters and c == self.wpos[0]]
        return ((len(pool) + len(opened)) * self.f.dspc - (self.bad_block_slots - len(bad_clusters) * self.f.dspc) -
                self.wpos[1])


def load(args):
    try:
        image = read_regular(args.image, IMAGE_LIMIT, args.offset)
    except InputError as e:
        raise SystemExit('klfs2_dump: %s: %s' % (args.image, e))
    return Volume(Flash(image, args.geometry))


def cmd_dump(args):
    v = load(args)
    f = v.f
    print('geometry: %d clusters of %d slots (%d bytes)' % (len(f.clusters), f.slots, f.cluster_bytes))
    for c in range(len(f.clusters)):
        h = v.headers.get(c)
        if h is None:
            print('cluster %3d: no header' % c)
        else:
            print('cluster %3d: generation %d type %d sequence %d erases %d%s' % (
                c, h['generation'], h['type'], h['sequence'], h['erase_count'], ' restamped' if h['restamped'] else ''))
    if args.slots:
        names = {0: 'data', 1: 'meta', 2: 'root', 3: 'directory', 4: 'invalid'}
        for c in sorted(v.current):
            for d in range(f.dspc):
                if f.erased(c, d):
                    continue
                got = f.slot(c, d)
                if got is None:
                    print('  cluster %d slot %d: unreadable' % (c, d))
                else:
                    print('  cluster %d slot %d: %s LBN %d' % (c, d, names[got[2]], got[1]))
    print('root at cluster %d slot %d; replay from cluster %d sequence %d slot %d' % (
        v.root_at + (v.replay_cluster, v.replay_seq, v.replay_slot)))
    print('data blocks %d, tree depths %s, bad sectors %s' % (v.data_count, v.depths, sorted(v.bad_sectors)))
    problems, bad = v.fsck()
    print('free slots %d' % v.free_slots(bad))
    for p in problems:
        print('PROBLEM: ' + p)
    return 1 if problems else 0


def cmd_map(args):
    v = load(args)
    problems, bad = v.fsck()
    print('count %d' % v.data_count)
    print('free %d' % v.free_slots(bad))
    for p in problems:
        print('problem %s' % p.replace(' ', '_'))
    for lbn in range(v.data_count):
        print('%d %016x' % (lbn, fnv(v.block(0, lbn))))
    return 0


def cmd_export(args):
    if same_file(args.out, args.image) or os.path.abspath(args.out) == os.path.abspath(args.image):
        raise SystemExit('klfs2_dump: %s: the output is the image; refusing to overwrite it' % args.out)
    v = load(args)
    problems, _ = v.fsck()
    for p in problems:
        print('PROBLEM: ' + p)
    for n in v.notes():
        print('NOTE: ' + n)
    try:
        with open(args.out, 'wb') as out:
            for lbn in range(v.data_count):
                out.write(bytes(v.block(0, lbn)))
    except OSError as e:
        raise SystemExit('klfs2_dump: %s: %s' % (args.out, e.strerror or e))
    return 1 if problems else 0


def cmd_check(args):
    try:
        v = load(args)
    except SystemExit as e:
        print('PROBLEM: the volume cannot be rebuilt: %s' % e)
        return 1
    try:
        problems, _ = v.fsck()
    except SystemExit as e:
        problems = ['the directory trees cannot be walked: %s' % e]
    # Every data block is reached through the replay window or the directory, and is the block
    # it claims to be.
    try:
        for lbn in range(v.data_count):
            v.block(0, lbn)
    except SystemExit as e:
        problems.append('data block %d: %s' % (lbn, e))
    # Every record read without repair re-encodes to the same bytes.
    f = v.f
    for c, h in v.headers.items():
        if h['corrected']:
            continue
        raw = bytes(f.header(c))
        want = encode_header(h['spare_slots'], h['spare_clusters'], h['logblocksize'],
                             be(raw, 92, 2), be(raw, 40, 8), h['generation'], h['erase_count'],
                             h['first_sector'], h['total_sectors'], h['cluster'], h['total_clusters'],
                             h['slots_per_cluster'])
        if raw[:104] != want[:104]:
            problems.append('header of cluster %d differs from its encoding' % c)
        if h['restamped'] and raw[104:128] != encode_update(h['sequence'], h['type']):
            problems.append('update record of cluster %d differs from its encoding' % c)
    for c in v.current:
        for d in range(f.dspc):
            data, tail = f.raw_slot(c, d)
            if all(b == 0xFF for b in tail):
                continue
            got = f.slot(c, d)
            if got is None:
                continue
            if bytes(tail) != encode_tail(bytes(data), be(tail, 0, 6), BYTE_TO_SPACE.get(tail[8], 3)) and \
                    bytes(got[0]) == bytes(data):
                problems.append('slot %d of cluster %d differs from its encoding' % (d, c))
    for p in problems:
        print('PROBLEM: ' + p)
    for n in v.notes():
        print('NOTE: ' + n)
    return 1 if problems else 0


def cmd_correct(args):
    try:
        text = read_regular(args.file, IMAGE_LIMIT).decode('ascii', 'replace')
    except InputError as e:
        raise SystemExit('klfs2_dump: %s: %s' % (args.file, e))
    if True:
        for line in text.splitlines():
            parts = line.split()
            if len(parts) != 2:
                continue
            ok, fixed = correct(bytes.fromhex(parts[0]), int(parts[1], 16))
            print('%d %s' % (ok, fixed.hex() if ok else '-'))
    return 0


def cmd_selftest(args):
    failures = []
    if crc16(b'123456789') != 0x29B1:
        failures.append('crc16')
    try:
        import crcmod.predefined
        ref = crcmod.predefined.mkCrcFun('crc-ccitt-false')
        for sample in (b'', b'123456789', bytes(range(256)) * 3):
            if ref(sample) != crc16(sample):
                failures.append('crc16 differs from crcmod on %d bytes' % len(sample))
    except ImportError:
        failures.append('python3-crcmod missing')
    if GENERATOR != 0x14523043AB86AB:
        failures.append('generator %x' % GENERATOR)
    if check_code(b'\x01') != 0x4523043AB86AB or check_code(b'') != 0:
        failures.append('check code of 0x01')
    import random
    rng = random.Random(52)
    for n in (1, 16, 96, 521):
        sample = bytes(rng.randrange(256) for _ in range(n))
        if check_code(sample) != check_code_by_division(sample):
            failures.append('the bytewise check code differs from the division on %d bytes' % n)
    for p in (0, 51, 52, 53, 700, 4219):
        if _position_remainder(p) != polymod(1 << p, GENERATOR):
            failures.append('the remainder of x^%d' % p)
    for f in failures:
        print('FAIL: ' + f)
    print('selftest %s' % ('failed' if failures else 'passed'))
    return 1 if failures else 0


def main(argv):
    ap = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True)
    for name in ('dump', 'map', 'check', 'export'):
        p = sub.add_parser(name)
        p.add_argument('image', help='a regular file of at most 256 MiB')
        p.add_argument('--geometry', required=True, help='sector sizes, e.g. 8192x150')
        p.add_argument('--offset', type=offset_number, default=0,
                       help='byte offset of the first sector in the image file')
        if name == 'export':
            p.add_argument('out')
        if name == 'dump':
            p.add_argument('--slots', action='store_true', help='list every written slot')
    p = sub.add_parser('correct')
    p.add_argument('file')
    sub.add_parser('selftest')
    args = ap.parse_args(argv)
    try:
        rc = {'dump': cmd_dump, 'map': cmd_map, 'check': cmd_check, 'export': cmd_export,
              'correct': cmd_correct,
              'selftest': cmd_selftest}[args.command](args)
    except OSError as e:
        return output_failed('klfs2_dump', e)
    except (ValueError, IndexError, KeyError, OverflowError, MemoryError) as e:
        # A geometry or image these layouts cannot describe: one line, not a traceback.
        raise SystemExit('klfs2_dump: %s: %s' % (getattr(args, 'image', getattr(args, 'file', '')),
                                                 e or type(e).__name__))
    return finish_output('klfs2_dump') or rc


def offset_number(text):
    """A byte offset: decimal, or hexadecimal after "0x"."""
    try:
        value = int(text[2:], 16) if text.lower().startswith('0x') else int(text, 10)
    except ValueError:
        value = -1
    if value < 0 or text != text.strip() or '_' in text:
        raise argparse.ArgumentTypeError('%r is not a byte offset (decimal, or hexadecimal after 0x)' % text)
    return value


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
