"""Unwraps the rim of the cup in scikit-image's bundled photograph "coffee" into a strip.

Usage: python3 unwrap_image.py [output.png]

The polar transform's unwrap grid gives, for every pixel of a 1024 x 160 strip, the point of
the photograph it comes from (angle along x, depth below the outer circle along y); orbnlxf.warp
resamples the photograph there. Needs scikit-image (Debian: python3-skimage) for the image and
for writing the PNG, and OpenCV or SciPy for the resampling; without them it says so and stops.
"""
import sys

import numpy as np

import orbnlxf


def main():
    try:
        from skimage import data, io
    except ImportError:
        print("unwrap_image: scikit-image is not installed (Debian: python3-skimage); nothing to do")
        return 0
    if not hasattr(orbnlxf, "warp"):
        print("unwrap_image: orbnlxf.warp needs OpenCV or SciPy; nothing to do")
        return 0
    photo = data.coffee()
    # The cup's rim, seen from above: centre and radii in pixels of the photograph.
    polar = orbnlxf.Polar((290.0, 112.0), (50.0, 105.0), (-np.pi, np.pi))
    strip = orbnlxf.warp(photo, polar, (160, 1024))
    out = sys.argv[1] if len(sys.argv) > 1 else "coffee_unwrapped.png"
    io.imsave(out, strip.astype(np.uint8), check_contrast=False)
    print(f"unwrap_image: {photo.shape[1]} x {photo.shape[0]} photograph -> {strip.shape[1]} x "
          f"{strip.shape[0]} strip in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
