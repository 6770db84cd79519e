// The C++ face: a lens correction fitted, measured, applied to a whole
// image's worth of points in one call, and inverted, without a destruct call
// or a hex code. Then the same fit without exceptions, and a shared handle.
//
// A calibration target has dots on a 9 x 7 grid at known (ideal) positions;
// the camera measures each a little off, bent by the lens. The fit maps
// measured points onto ideal ones.
#include <orbnlxf/orbnlxf.hpp>

#include <cstdio>
#include <vector>

namespace {

using orbnlxf::Point;

// What the camera reports for an ideal position: a barrel distortion about
// the image centre plus a small deterministic jitter.
Point measure(Point ideal, int i) {
    const double dx = ideal.x - 320.0, dy = ideal.y - 240.0;
    const double k = 1.0 - 0.06 * (dx * dx + dy * dy) / (400.0 * 400.0);
    return {320.0 + dx * k + 0.03 * ((i * 37 % 11) - 5) / 5.0, 240.0 + dy * k + 0.03 * ((i * 53 % 13) - 6) / 6.0};
}

}  // namespace

int main() {
    std::vector<Point> ideal, measured;
    for (int i = 0; i < 63; ++i) {
        ideal.push_back({40.0 + 70.0 * (i % 9), 30.0 + 70.0 * (i / 9)});
        measured.push_back(measure(ideal.back(), i));
    }

    try {
        // Sources first: measured points are carried onto ideal ones.
        const orbnlxf::Poly correction = orbnlxf::Poly::fit(measured, ideal, 3);
        const orbnlxf::Residuals fit = correction.residuals(measured, ideal);
        std::printf("order-%d correction: rms %.4f px, worst %.4f px on the %zu dots\n", correction.order(), fit.rms,
                    fit.maximum, ideal.size());

        // A whole row of pixel centres in one call.
        std::vector<Point> row(640), corrected(640);
        for (size_t x = 0; x < row.size(); ++x) row[x] = {static_cast<double>(x) + 0.5, 100.5};
        correction.map(row, corrected);
        std::printf("pixel (0.5, 100.5) of the camera lies at (%.3f, %.3f) on the target\n", corrected[0].x,
                    corrected[0].y);

        // The inverse, fitted the other way at the same time, predicts where
        // an ideal position shows up in the camera image.
        const orbnlxf::Poly toImage = correction.inverse();
        std::printf("the inverse predicts the measured dots to %.4f px rms\n",
                    toImage.residuals(ideal, measured).rms);

        // A shared copy outlives the object; the handle knows its class.
        const orbnlxf::SharedConstTransform shared = orbnlxf::SharedConstTransform::of(correction);
        std::printf("the handle holds a polynomial transform: %s\n", shared.holds<orbnlxf::Poly>() ? "yes" : "no");

        // A failure throws its code with name and description.
        (void)orbnlxf::Poly::fit(measured, ideal, 6);
    } catch (const orbnlxf::Error &e) {
        std::printf("order 6 refused: %s\n", e.what());
    }

    // Without exceptions: the try* functions give a Result or the code.
    const orbnlxf::Result<orbnlxf::Deform> warp = orbnlxf::Deform::tryFit(measured, ideal, 0.01);
    if (!warp) {
        std::printf("spline fit failed: %s\n", orbnlxf::Error(warp.code()).what());
        return 1;
    }
    orbnlxf::Residuals smoothed;
    if (warp->tryResiduals(measured, ideal, smoothed) < 0) return 1;
    std::printf("a smoothing spline through the same dots: rms %.4f px\n", smoothed.rms);
    return 0;
}
