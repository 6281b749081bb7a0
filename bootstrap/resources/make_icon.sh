#!/usr/bin/env bash
# Redraws the executable's icon: a cream quill over marsh reeds and water on a
# deep teal tile, in a handful of flat colours. Writes quillmarsh.png (256x256,
# 8-bit palette) and quillmarsh.ico, which holds those exact PNG bytes as its
# one image with a directory entry of 0x0 (meaning 256), 1 plane, 32 bpp.
# Both outputs are committed; the build only reads the .ico.
# usage: make_icon.sh [output-dir]   (default: this script's directory)
set -euo pipefail
out=${1:-$(dirname "$0")}

# Coordinates are pixels of the 256x256 canvas, origin top left.
drawing="
fill #1E4A56 roundrectangle 8,8 247,247 44,44
fill #2C6A76 path 'M 8,196 C 60,184 110,208 160,196 C 200,187 230,192 247,198 L 247,203
  C 247,228 228,247 203,247 L 52,247 C 28,247 8,228 8,203 Z'
stroke #8FC1C4 stroke-width 3 fill none
path 'M 40,222 C 60,216 80,226 100,220'
path 'M 120,232 C 140,226 160,236 180,230'
stroke #C9A24A stroke-width 5 fill none
path 'M 168,222 C 166,190 162,160 156,128'
path 'M 190,222 C 191,186 194,156 200,120'
path 'M 212,222 C 210,196 214,170 222,150'
path 'M 180,222 C 176,200 168,186 150,176'
stroke none fill #7A4A2A
roundrectangle 150,118 164,158 7,7
roundrectangle 194,108 208,150 7,7
fill #F3EEDF path 'M 76,186 C 86,128 140,68 206,40 C 196,98 146,158 76,186 Z'
fill #1E4A56 path 'M 168,104 L 150,116 L 176,96 Z'
fill #1E4A56 path 'M 128,148 L 112,156 L 134,142 Z'
fill #1E4A56 path 'M 98,112 L 118,108 L 104,122 Z'
stroke #1E4A56 stroke-width 4 fill none path 'M 66,198 L 196,52'
stroke none fill #F3EEDF path 'M 52,216 L 62,194 L 72,204 Z'
"

# /usr/bin/convert is ImageMagick itself, whatever wrapper PATH puts first.
# -strip drops the timestamps that would make every redraw differ.
/usr/bin/convert -size 256x256 xc:none -draw "$drawing" -strip PNG8:"$out/quillmarsh.png"
# icotool --raw stores the PNG untouched; ImageMagick's ICO writer would
# re-encode it as 32-bit RGBA.
icotool --create --raw="$out/quillmarsh.png" --output="$out/quillmarsh.ico"
