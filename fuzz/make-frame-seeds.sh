#!/usr/bin/env bash
# Writes the frame fuzzer's seed corpus (fuzz/corpus/frame): small frames of each raw format, and JPEGs of
# 4:4:4, 4:2:2, 4:2:0, 4:1:1, greyscale, progressive, with restart markers, truncated, padded before markers,
# without an end marker, with garbage after it, and with a restart marker lost. Needs cjpeg and
# jpegtran (libjpeg-turbo-progs) and python3. The seeds are committed; run this only to remake them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/frame"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A 40x30 picture of four colour blocks and a gradient, as binary PPM and PGM.
python3 - "$work" <<'PY'
import sys
w, h = 40, 30
rgb = bytearray()
for y in range(h):
    for x in range(w):
        if x < w // 2 and y < h // 2: c = (230, 40, 40)
        elif y < h // 2: c = (40, 40, 230)
        elif x < w // 2: c = (40, 200, 60)
        else: c = (x * 6 % 256, y * 8 % 256, (x + y) * 3 % 256)
        rgb += bytes(c)
open(sys.argv[1] + "/p.ppm", "wb").write(b"P6 %d %d 255\n" % (w, h) + rgb)
grey = bytes(rgb[i * 3] for i in range(w * h))
open(sys.argv[1] + "/p.pgm", "wb").write(b"P5 %d %d 255\n" % (w, h) + grey)
PY

cjpeg -quality 90 -sample 1x1 "$work/p.ppm" >"$work/j444.jpg"
cjpeg -quality 90 -sample 2x1 "$work/p.ppm" >"$work/j422.jpg"
cjpeg -quality 90 -sample 2x2 "$work/p.ppm" >"$work/j420.jpg"
cjpeg -quality 90 -sample 4x1 "$work/p.ppm" >"$work/j411.jpg"
cjpeg -quality 90 -grayscale "$work/p.pgm" >"$work/jgrey.jpg"
cjpeg -quality 90 -sample 2x1 -progressive "$work/p.ppm" >"$work/jprogressive.jpg"
cjpeg -quality 90 -sample 2x1 -restart 1B "$work/p.ppm" >"$work/jrestart.jpg"
jpegtran -restart 2 "$work/j420.jpg" >"$work/jrestart420.jpg"

# The fuzzer's header (see frame_fuzzer.cpp) then the bytes.
python3 - "$work" "$out" <<'PY'
import struct, sys, os
work, out = sys.argv[1], sys.argv[2]
FORMATS = {"yuy2": 0, "nv12": 1, "i420": 2, "bgr": 3, "bgrx": 4, "mjpeg": 5}

def header(fmt, w, h, flags=0, mdw=0, mdh=0, strides=(0, 0, 0), offsets=(0, 0, 0), length=None):
    b = struct.pack("<BHHBhh", FORMATS[fmt], w - 1, h - 1, flags, mdw, mdh)
    b += struct.pack("<3i", *strides) + struct.pack("<3I", *offsets)
    if fmt != "mjpeg":
        b += struct.pack("<I", length)
    return b

def ramp(n):
    return bytes((i * 37 + 11) % 256 for i in range(n))

def raw(name, fmt, w, h, length, **kw):
    open(os.path.join(out, name), "wb").write(header(fmt, w, h, length=length, **kw) + ramp(min(length, 4096)))

w, h = 16, 8
# Default layouts (rows padded to 4), no meta.
raw("yuy2_16x8", "yuy2", w, h, w * 2 * h)
raw("nv12_16x8", "nv12", w, h, w * h * 3 // 2)
raw("i420_16x8", "i420", w, h, w * h * 3 // 2)
raw("bgr_16x8", "bgr", w, h, w * 3 * h)
raw("bgrx_16x8", "bgrx", w, h, w * 4 * h)
raw("bgr_odd_7x3", "bgr", 7, 3, 24 * 3)
# A video meta of the caps' size in the default layout, and one with padded strides of its own.
raw("nv12_meta", "nv12", w, h, w * h * 3 // 2, flags=1)
raw("i420_meta_padded", "i420", w, h, 32 * h + 16 * 4 * 2, flags=3, strides=(32, 16, 16),
    offsets=(0, 32 * h, 32 * h + 16 * 4))
raw("yuy2_meta_padded", "yuy2", w, h, 48 * h, flags=3, strides=(48, 0, 0))
# Unlike the caps: a buffer short of the frame, a meta of a smaller picture, a plane past the end.
raw("yuy2_short", "yuy2", w, h, w * 2 * h - 1)
raw("nv12_meta_smaller", "nv12", w, h, w * h * 3 // 2, flags=1, mdw=-8, mdh=-4)
raw("i420_plane_past_end", "i420", w, h, w * h, flags=3, strides=(16, 8, 8), offsets=(0, 128, 1 << 20))

for name in ["j444", "j422", "j420", "j411", "jgrey", "jprogressive", "jrestart", "jrestart420"]:
    data = open(os.path.join(work, name + ".jpg"), "rb").read()
    open(os.path.join(out, "mjpeg_" + name[1:]), "wb").write(header("mjpeg", 40, 30) + data)
j = open(os.path.join(work, "j422.jpg"), "rb").read()
open(os.path.join(out, "mjpeg_truncated"), "wb").write(header("mjpeg", 40, 30) + j[: len(j) * 2 // 3])
open(os.path.join(out, "mjpeg_other_size"), "wb").write(header("mjpeg", 80, 60) + j)

# As cameras and buses spoil them: padding before the scan, before the end and before restart markers, a
# missing end marker, garbage after it, and a lost restart marker.
def marker(data, code):
    at = 2
    while data[at] == 0xFF and data[at + 1] != code:
        at += 2 + (data[at + 2] << 8 | data[at + 3])
    return at

def seed(name, data):
    open(os.path.join(out, "mjpeg_" + name), "wb").write(header("mjpeg", 40, 30) + data)

sos = marker(j, 0xDA)
seed("padded_scan", j[:sos] + b"\0\0" + j[sos:])
seed("padded_end", j[:-2] + b"\0\0" + j[-2:])
seed("no_end", j[:-2])
seed("garbage_after_end", j + bytes((i * 37 + 5) % 256 for i in range(64)))
r = open(os.path.join(work, "jrestart.jpg"), "rb").read()
rst = [i for i in range(marker(r, 0xDA), len(r) - 1) if r[i] == 0xFF and 0xD0 <= r[i + 1] <= 0xD7]
padded = bytearray(r)
for i in reversed(rst):
    padded[i:i] = b"\0\0\0"
seed("padded_restarts", bytes(padded))
seed("restart_lost", r[:rst[1]] + r[rst[1] + 2:])
PY
ls -l "$out"
