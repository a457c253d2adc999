#!/usr/bin/env python3
"""Writes a synthetic 24-bit BMP (smooth gradients with some texture, so that
JPEG 2000 encoders and decoders do realistic work): make_picture.py OUT W H"""
import math
import struct
import sys


def main():
    out, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    stride = (w * 3 + 3) & ~3
    pad = bytes(stride - w * 3)
    with open(out, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + stride * h, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, stride * h, 0, 0, 0, 0))
        xs_b = bytes((x * 255 // max(w - 1, 1)) for x in range(w))
        for y in range(h):
            g = (y * 255 // max(h - 1, 1))
            t = int(40 * math.sin(y / 37.0))
            row = bytearray(w * 3)
            row[0::3] = xs_b
            row[1::3] = bytes([g]) * w
            row[2::3] = bytes(((x ^ y) + t) & 0xFF for x in range(0, w))
            f.write(row)
            f.write(pad)


if __name__ == "__main__":
    main()
