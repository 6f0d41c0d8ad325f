#!/usr/bin/env python3
"""Draws the program's icon (a white database drum on a blue rounded square) at the sizes the
packaging settings name, into shell/icons/."""
import os
import sys

from PIL import Image, ImageDraw

ACCENT = (0x00, 0x5F, 0xB8, 255)
BAND = (0x9C, 0xC3, 0xE8, 255)
WHITE = (255, 255, 255, 255)


def draw(size: int) -> Image.Image:
    scale = 8  # draw large, then shrink for smooth edges
    s = size * scale
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    m = s // 32
    d.rounded_rectangle([m, m, s - m - 1, s - m - 1], radius=s * 7 // 32, fill=ACCENT)
    left, right = s * 8 // 32, s * 24 // 32
    top, bottom = s * 9 // 32, s * 23 // 32
    ry = s * 3 // 32
    d.rectangle([left, top, right, bottom], fill=WHITE)
    d.ellipse([left, bottom - ry, right, bottom + ry], fill=WHITE)
    for y in (s * 14 // 32, s * 19 // 32):
        d.arc([left, y - ry, right, y + ry], 0, 180, fill=BAND, width=max(1, s // 40))
    d.ellipse([left, top - ry, right, top + ry], fill=WHITE, outline=BAND, width=max(1, s // 64))
    return img.resize((size, size), Image.LANCZOS)


def main() -> int:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "shell", "icons")
    os.makedirs(out, exist_ok=True)
    draw(32).save(os.path.join(out, "32x32.png"))
    draw(128).save(os.path.join(out, "128x128.png"))
    draw(256).save(os.path.join(out, "128x128@2x.png"))
    big = draw(512)
    big.save(os.path.join(out, "icon.ico"), sizes=[(16, 16), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])
    big.save(os.path.join(out, "icon.icns"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
