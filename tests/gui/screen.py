"""A screenshot of an X display as the GUI tests take it: xwd's dump of the
root window (x11-apps), read here, cropped and written as PNG with zlib
alone, so no image tool is needed."""

import struct
import subprocess
import zlib


class Shot:
    """The screen's pixels as rows of (r, g, b) bytes."""

    def __init__(self, width, height, rows):
        self.width = width
        self.height = height
        self.rows = rows  # bytes objects, 3 bytes a pixel

    @classmethod
    def take(cls, display, env):
        dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True, timeout=60).stdout
        return cls.from_xwd(dump)

    @classmethod
    def from_xwd(cls, dump):
        header = struct.unpack(">25I", dump[:100])
        header_size, version, _, depth, width, height = header[:6]
        byte_order, bits_per_pixel, bytes_per_line, ncolors = header[7], header[11], header[12], header[19]
        if version != 7 or bits_per_pixel not in (24, 32) or depth != 24:
            raise ValueError(f"an xwd dump of {bits_per_pixel} bits a pixel at depth {depth} (version {version})")
        data = dump[header_size + 12 * ncolors:]
        rows = []
        step = bits_per_pixel // 8
        for y in range(height):
            line = data[y * bytes_per_line:y * bytes_per_line + step * width]
            if byte_order == 0:  # LSBFirst: b, g, r (, pad)
                b, g, r = line[0::step], line[1::step], line[2::step]
            else:
                r, g, b = line[step - 3::step], line[step - 2::step], line[step - 1::step]
            row = bytearray(3 * width)
            row[0::3], row[1::3], row[2::3] = r, g, b
            rows.append(bytes(row))
        return cls(width, height, rows)

    def crop(self, left, top, right, bottom):
        left, top = max(left, 0), max(top, 0)
        right, bottom = min(right, self.width), min(bottom, self.height)
        return Shot(right - left, bottom - top, [row[3 * left:3 * right] for row in self.rows[top:bottom]])

    def pixels(self):
        for row in self.rows:
            for x in range(0, len(row), 3):
                yield row[x], row[x + 1], row[x + 2]

    def write_png(self, path):
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        raw = b"".join(b"\0" + row for row in self.rows)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            out.write(chunk(b"IEND", b""))
