#!/usr/bin/env bash
# Draws the application icons, the tray icon and the images of the status page from the SVG sources in
# this folder. The results are committed, so a build never runs this; run it again after changing a source.
#
# Needs ImageMagick with its SVG coder (Debian: imagemagick and libmagickcore-6.q16-6-extra), png2icns
# (icnsutils) and the Inter font (fonts-inter) for the product name in the wordmark and the logo.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
page="$here/../page"
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ImageMagick's own SVG renderer counts 96 dots per inch; a source drawn at W px renders at W px with
# density 96. Every image is drawn at eight times its size and reduced with a box filter, which
# averages whole pixels and keeps small sizes sharp.
render() { # source, width, height, output
    local source="$1" width="$2" height="$3" output="$4"
    local source_width
    source_width="$(sed -n 's/.*<svg[^>]* width="\([0-9]*\)".*/\1/p' "$source" | head -n 1)"
    "$convert" -background none -density "$((96 * 8 * width / source_width))" "$source" \
        -filter Box -resize "${width}x${height}!" -depth 8 -strip \
        -define png:exclude-chunks=date,time "PNG32:$output"
}

# Application and tray icons.
render "$here/source.svg" 512 512 "$here/icon.png"
render "$here/source.svg" 32 32 "$here/32x32.png"
render "$here/source.svg" 128 128 "$here/128x128.png"
render "$here/source.svg" 256 256 "$here/128x128@2x.png"

ico_files=()
for size in 16 24 32 48 64 128 256; do
    render "$here/source.svg" "$size" "$size" "$work/ico-$size.png"
    ico_files+=("$work/ico-$size.png")
done
"$convert" "${ico_files[@]}" "$here/icon.ico"

icns_sizes=(16 32 48 128 256 512)
icns_files=()
for size in "${icns_sizes[@]}"; do
    render "$here/source.svg" "$size" "$size" "$work/icns-$size.png"
    icns_files+=("$work/icns-$size.png")
done
png2icns "$here/icon.icns" "${icns_files[@]}" >/dev/null

# Images of the status page: the header wordmark at twice its shown size (115 x 18), the square icon
# and the logo.
render "$here/wordmark.svg" 230 36 "$page/km-wordmark.png"
render "$here/source.svg" 256 256 "$page/KMicon.png"
render "$here/logo.svg" 512 512 "$page/KM_logo.png"
