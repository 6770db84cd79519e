"""Correcting lens distortion from Python: fit an order-3 polynomial that carries the measured
positions of a calibration grid onto the ideal ones, and look at what is left.

Run with the package installed (pip install --no-build-isolation .), or from the build tree
with the module on the path, as scripts/run-example.sh does:
    PYTHONPATH=build/default/python /usr/bin/python3 examples/python_quickstart.py [picture.png]
"""
import sys

import numpy as np

try:
    import orbnlxf
except ImportError:
    sys.exit("orbnlxf not found: pip install --no-build-isolation . (see the README), or build the "
             "target orbnlxf_python and put <build>/python on PYTHONPATH")

# The ideal dots of a 9 x 7 calibration grid, 70 px apart.
columns, rows = np.meshgrid(40.0 + 70.0 * np.arange(9), 30.0 + 70.0 * np.arange(7))
ideal = np.column_stack([columns.ravel(), rows.ravel()])

# What the camera measures: a barrel distortion about the image centre and a
# few hundredths of a pixel of noise.
offset = ideal - [320.0, 240.0]
shrink = 1.0 - 0.06 * np.sum(offset**2, axis=1, keepdims=True) / 400.0**2
measured = [320.0, 240.0] + offset * shrink + np.random.default_rng(1).normal(0.0, 0.03, ideal.shape)

# Sources first: the correction carries measured points onto ideal ones.
correction = orbnlxf.Poly.fit(measured, ideal, 3)
corrected = correction(measured)
print(f"order {correction.order} correction fitted from {len(ideal)} points")
print(f"rms to the ideal grid: {orbnlxf.Poly().rms(measured, ideal):.4f} px before, "
      f"{correction.rms(measured, ideal):.4f} px after")
print(f"largest residual after: {correction.residuals(measured, ideal).max():.4f} px")

# The reverse polynomial, fitted at the same time, takes ideal positions back
# into the camera image.
to_image = correction.inverse()
print(f"ideal grid back in the image: rms {to_image.rms(ideal, measured):.4f} px from the measurements")

matrix, translation = correction.linearize(measured[0])
print(f"near the corner dot the correction is the affine map {np.round(matrix, 5).tolist()} "
      f"+ {np.round(translation, 3).tolist()}")

picture = sys.argv[1] if len(sys.argv) > 1 else "python_quickstart.png"
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib not installed (Debian: python3-matplotlib): no picture of the residuals")
else:
    figure, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, points, title, scale in ((axes[0], measured, "before: ideal - measured", 0.2),
                                     (axes[1], corrected, "after: ideal - corrected", 0.005)):
        error = ideal - points
        ax.quiver(points[:, 0], points[:, 1], error[:, 0], error[:, 1], angles="xy", scale_units="xy",
                  scale=scale)
        ax.set_title(f"{title} (arrows x{1.0 / scale:g})")
        ax.set_aspect("equal")
        ax.invert_yaxis()
    figure.tight_layout()
    figure.savefig(picture, dpi=80)
    print(f"residual vectors before and after: {picture}")
