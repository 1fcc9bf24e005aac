#!/bin/sh
# Redraws the product artwork with ImageMagick: the logo (128 px, used by the page), the
# application icon set in icons/ (same drawing at each size) and the brand-panel picture.
# Run from anywhere; it writes into the source tree. Needs ImageMagick 6 with WebP support.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
assets=$here/../src/assets
icons=$here/../../icons
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$assets" "$icons"

# The logo is drawn once at 1024 px and scaled down, which gives smooth edges at every size:
# a navy rounded square, a white graduation cap above a white building and an open book,
# and a green check mark badge.
convert -size 1024x1024 xc:none \
  -fill '#17305e' -draw "roundrectangle 40,40 984,984 190,190" \
  -fill white -draw "polygon 512,150 830,282 512,414 194,282" \
  -draw "polygon 352,330 672,330 672,420 512,470 352,420" \
  -stroke white -strokewidth 16 -draw "line 830,282 830,420" -stroke none \
  -draw "circle 830,430 830,452" \
  -draw "polygon 512,500 770,580 254,580" \
  -draw "rectangle 280,600 330,736" -draw "rectangle 400,600 450,736" \
  -draw "rectangle 574,600 624,736" -draw "rectangle 694,600 744,736" \
  -draw "rectangle 250,748 774,780" \
  -draw "path 'M 498,832 C 420,800 330,796 250,808 L 250,900 C 330,888 420,892 498,924 Z'" \
  -draw "path 'M 526,832 C 604,800 694,796 774,808 L 774,900 C 694,888 604,892 526,924 Z'" \
  -fill '#27b463' -stroke '#17305e' -strokewidth 28 -draw "circle 812,812 812,950" \
  -fill none -stroke white -strokewidth 40 \
  -draw "stroke-linecap round stroke-linejoin round polyline 750,814 796,860 876,768" \
  "$tmp/logo-1024.png"

convert "$tmp/logo-1024.png" -filter Lanczos -resize 128x128 -strip -depth 8 \
  -define png:compression-level=9 "$assets/quillmar-school.png"
for size in 16 24 32 48 64 128 256; do
  convert "$tmp/logo-1024.png" -filter Lanczos -resize ${size}x${size} -strip -depth 8 \
    -define png:compression-level=9 "$icons/quillmar-school-${size}.png"
done

# The brand panel's picture: a bright, blurred glazed interior (a curtain wall of panes seen
# in perspective over a light floor) that fades to white on the left.
convert -size 720x437 gradient:'#dfeaf6'-'#f4f1ea' \
  -fill '#b9cde4' -draw "polygon 250,40 720,0 720,300 250,260" \
  -fill '#cfdff0' -draw "polygon 250,260 720,300 720,437 250,437" \
  -stroke '#6f839c' -strokewidth 7 \
  -draw "line 250,40 250,260" -draw "line 330,33 330,267" -draw "line 420,25 420,275" \
  -draw "line 520,17 520,283" -draw "line 630,8 630,292" -draw "line 712,1 712,299" \
  -strokewidth 5 -draw "line 250,115 720,100" -draw "line 250,190 720,200" \
  -stroke none -fill '#fff7e2' -draw "ellipse 600,120 60,40 0,360" \
  -draw "ellipse 460,150 40,30 0,360" \
  -fill '#8da0b7' -draw "rectangle 360,250 380,330" -draw "rectangle 560,255 585,345" \
  -fill '#e9d7bd' -draw "polygon 0,330 720,300 720,437 0,437" \
  -blur 0x9 "$tmp/room.png"
convert -size 437x720 gradient:'#ffffff'-'#ffffff00' -rotate -90 -resize 720x437\! \
  "$tmp/fade.png"
convert "$tmp/room.png" "$tmp/fade.png" -compose over -composite -strip \
  -quality 72 -define webp:method=6 "$assets/workspace.webp"
