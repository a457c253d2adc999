#!/usr/bin/env python3
"""Writes a binary PPM four times as wide and four times as high as another
one, by repeating it: each row four times across, the rows four times down.
   repeat_picture.py SMALL.ppm HUGE.ppm"""
import sys


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with open(src, "rb") as f:
        data = f.read()
    head_end = 0
    for _ in range(3):  # "P6", "W H", "255", each ending in a newline
        head_end = data.index(b"\n", head_end) + 1
    w, h = map(int, data[:head_end].split()[1:3])
    rows = [data[head_end + y * w * 3: head_end + (y + 1) * w * 3] for y in range(h)]
    with open(dst, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (4 * w, 4 * h))
        for _ in range(4):
            for r in rows:
                f.write(r * 4)


if __name__ == "__main__":
    main()
