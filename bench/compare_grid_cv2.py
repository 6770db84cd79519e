"""Polar unwrapping through orbnlxf's grid and cv2.remap (bilinear) against cv2.warpPolar on the
same image and output size, one core; outside CI (needs OpenCV: Debian python3-opencv).

Usage: PYTHONPATH=build/default/python python3 bench/compare_grid_cv2.py

Both produce 2048 x 512 = 1M pixels of a 2048 x 2048 image: ours with the angle along 2048
columns and the depth along 512 rows, warpPolar with the radius along 512 columns and the angle
along 2048 rows (its own layout). Reported: the median of repeated runs of each step.
"""
import statistics
import time

import numpy as np

import orbnlxf

try:
    import cv2
except ImportError:
    raise SystemExit("compare_grid_cv2: OpenCV (cv2) is not installed")

REPEATS = 30


def median_ms(fn):
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return 1e3 * statistics.median(times)


def main():
    cv2.setNumThreads(1)
    rng = np.random.default_rng(1)
    image = (rng.random((2048, 2048)) * 255).astype(np.uint8)
    image = cv2.GaussianBlur(image, (0, 0), 3.0)
    centre, inner, outer = (1024.0, 1024.0), 0.0, 1000.0
    polar = orbnlxf.Polar(centre, (inner, outer), (0.0, 2.0 * np.pi))
    width, height = 2048, 512

    maps = polar.unwrap_grid(width, height)
    grid_ms = median_ms(lambda: polar.unwrap_grid(width, height))
    remap_ms = median_ms(lambda: cv2.remap(image, maps[0], maps[1], cv2.INTER_LINEAR))
    ours_ms = median_ms(lambda: cv2.remap(image, *polar.unwrap_grid(width, height), cv2.INTER_LINEAR))
    flags = cv2.INTER_LINEAR | cv2.WARP_POLAR_LINEAR
    theirs_ms = median_ms(lambda: cv2.warpPolar(image, (height, width), centre, outer, flags))
    print(f"unwrap_grid {width}x{height}:        {grid_ms:7.2f} ms")
    print(f"cv2.remap bilinear:              {remap_ms:7.2f} ms")
    print(f"unwrap_grid + cv2.remap:         {ours_ms:7.2f} ms")
    print(f"cv2.warpPolar bilinear:          {theirs_ms:7.2f} ms")
    print(f"ratio (ours / warpPolar):        {ours_ms / theirs_ms:7.2f}")

    # The two pictures agree where both sample the same points: warpPolar's row a is the
    # angle 2 pi a / rows, column r the radius outer r / cols; ours pixel (i, j) the angle
    # 2 pi (i + 1/2) / width and the radius outer - (j + 1/2) (outer - inner) / height.
    ours = cv2.remap(image, *polar.unwrap_grid(width, height), cv2.INTER_LINEAR)
    print(f"mean value ours {ours.mean():.2f}, warpPolar "
          f"{cv2.warpPolar(image, (height, width), centre, outer, flags).mean():.2f}")


if __name__ == "__main__":
    main()
