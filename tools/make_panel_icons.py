#!/usr/bin/env python3
"""Draws the panel's icons (sx_logo.ico, kivo_logo.ico, pic/010.png) from
simple shapes: python3 tools/make_panel_icons.py panel/app/res"""
import math, struct, sys, zlib

def png(w, h, pixel):
    rows = b''.join(b'\0' + b''.join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))

def ico(images):  # [(size, png bytes)]
    head = struct.pack('<HHH', 0, 1, len(images))
    off = 6 + 16 * len(images)
    dirs, data = b'', b''
    for size, p in images:
        dirs += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(p), off + len(data))
        data += p
    return head + dirs + data

def cover(f, x, y, n=4):  # anti-aliased coverage of shape f in pixel (x, y)
    return sum(f(x + (i + .5) / n, y + (j + .5) / n) for i in range(n) for j in range(n)) / (n * n)

def sx_logo(s):
    c, r = s / 2, s / 2 - .5
    def disc(x, y): return (x - c) ** 2 + (y - c) ** 2 <= r * r
    def wave(x, y):  # two sine strokes: the signal on the network
        u = (x - c) / r
        if abs(u) > .72: return False
        return any(abs((y - c) - (k * r * .28 + r * .22 * math.sin(u * math.pi * 1.6))) < r * .09 for k in (-1, 1))
    def px(x, y):
        a = cover(disc, x, y)
        wv = cover(wave, x, y)
        rgb = [int(70 * (1 - wv) + 255 * wv), int(150 * (1 - wv) + 255 * wv), int(255 * (1 - wv) + 255 * wv)]
        return rgb + [int(255 * a)]
    return png(s, s, px)

def kivo_logo(s):
    def sq(x, y): return .1 * s <= x <= .9 * s and .1 * s <= y <= .9 * s
    def ring(x, y): return abs(math.hypot(x - s / 2, y - s / 2) - s * .25) < s * .07
    def px(x, y):
        a, k = cover(sq, x, y), cover(ring, x, y)
        return [int(40 + 215 * k), int(40 + 215 * k), int(48 + 207 * k), int(255 * a)]
    return png(s, s, px)

def arrow(w=24, h=22):  # a grey chevron pointing down
    cx, cy = w / 2, h / 2
    def seg(px_, py_, ax, ay, bx, by):
        t = max(0, min(1, ((px_ - ax) * (bx - ax) + (py_ - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
        return math.hypot(px_ - (ax + t * (bx - ax)), py_ - (ay + t * (by - ay)))
    def chev(x, y):
        return min(seg(x, y, cx - 5, cy - 2.5, cx, cy + 2.5), seg(x, y, cx + 5, cy - 2.5, cx, cy + 2.5)) < 1.1
    def px(x, y):
        return [0x66, 0x66, 0x66, int(255 * cover(chev, x, y))]
    return png(w, h, px)

out = sys.argv[1]
open(f'{out}/sx_logo.ico', 'wb').write(ico([(16, sx_logo(16)), (32, sx_logo(32)), (64, sx_logo(64))]))
open(f'{out}/kivo_logo.ico', 'wb').write(ico([(16, kivo_logo(16)), (32, kivo_logo(32))]))
open(f'{out}/pic/010.png', 'wb').write(arrow())
