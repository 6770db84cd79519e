// What the stored-form tests share: one object of every class and state,
// built the way callers build them, and bit-level comparisons of what a
// round trip must keep.
#pragma once

#include "keepers.h"

#include <orbnlxf/orbnlxf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace serialtest {

using Bytes = std::vector<uint8_t>;

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The stored form of any object through the generic writer, after a size
// query as a caller makes it.
inline Bytes stored(const jmath_xform *xform) {
    size_t size = 0;
    EXPECT_EQ(jmath_xformSerial_write(xform, nullptr, 0, &size), JMATH_OK);
    Bytes bytes(size);
    size_t again = 0;
    EXPECT_EQ(jmath_xformSerial_write(xform, bytes.data(), bytes.size(), &again), JMATH_OK);
    EXPECT_EQ(again, size);
    return bytes;
}

// A smooth, non-affine field over a 640 x 480 frame.
inline jmath_vect warp(jmath_vect p) {
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double k = 1.0 + 4e-8 * (dx * dx + dy * dy);
    return jmath_vect{320.0 + dx * k + 1e-5 * dx * dy, 240.0 + dy * k - 2e-5 * dx * dx};
}

inline std::vector<jmath_vect> gridPoints(int columns, int rows, double x0 = 15.0, double y0 = 10.0) {
    std::vector<jmath_vect> points;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            points.push_back(jmath_vect{x0 + 610.0 * c / (columns - 1) + 3.0 * (r % 2),
                                        y0 + 460.0 * r / (rows - 1) + 2.0 * (c % 3)});
    return points;
}

inline std::vector<jmath_vect> warped(const std::vector<jmath_vect> &src) {
    std::vector<jmath_vect> dst;
    for (const jmath_vect &p : src) dst.push_back(warp(p));
    return dst;
}

// Probe points inside and around the frame.
inline std::vector<jmath_vect> probes() { return gridPoints(7, 6, -20.0, -30.0); }

// Every probe maps to the same bits (or fails alike) through both.
inline void expectSameMapping(const jmath_xform *a, const jmath_xform *b) {
    for (const jmath_vect &p : probes()) {
        jmath_vect qa{0.0, 0.0}, qb{0.0, 0.0};
        const int32_t ra = jmath_xform_mapPoint(a, &p, &qa);
        const int32_t rb = jmath_xform_mapPoint(b, &p, &qb);
        EXPECT_EQ(ra, rb);
        EXPECT_TRUE(sameBits(qa.x, qb.x) && sameBits(qa.y, qb.y))
            << "at (" << p.x << ", " << p.y << "): " << qa.x << ", " << qa.y << " vs " << qb.x << ", " << qb.y;
    }
}

using Polar = orbtest::Object<jmath_xformPolar, jmath_xformPolar_construct, jmath_xformPolar_destruct>;
using Perspective =
    orbtest::Object<jmath_xformPerspective, jmath_xformPerspective_construct, jmath_xformPerspective_destruct>;
using Poly = orbtest::Object<jmath_xformPoly, jmath_xformPoly_construct, jmath_xformPoly_destruct>;
using Deform = orbtest::Object<jmath_xformDeform, jmath_xformDeform_construct, jmath_xformDeform_destruct>;

const jmath_xformPolarAnnulus kAnnulus{320.0, 240.0, 30.0, 200.0, -0.75, 2.25, 1, 1};

// One object of a class in one state, put into a handle by `build`, which
// returns its result. The handle's copy of a deformation comes solved; the
// unsolved state is tested on the class's own functions.
struct Case {
    const char *name;
    int32_t classId;
    std::function<int32_t(jmath_xformPtrh *)> build;
};

inline int32_t polarInto(jmath_xformPtrh *h, int variant) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kAnnulus);
    int32_t r = JMATH_OK;
    if (variant == 1) r = jmath_xformPolar_getInverse(p.get(), p.get());
    if (variant == 2) {
        jmath_xformLinear similarity;
        jmath_xformLinear_initMatrixTransElements(&similarity, 0.6, -0.8, 0.8, 0.6, 12.5, -7.25);
        Polar source;
        jmath_xformPolar_assignAnnulus(source.get(), &kAnnulus);
        r = jmath_xformPolar_assignCompose(p.get(), source.get(), &similarity);
    }
    if (variant == 3) {
        Polar unset;
        return r < 0 ? r : jmath_xformPtrh_assignPolar(h, unset.get());
    }
    return r < 0 ? r : jmath_xformPtrh_assignPolar(h, p.get());
}

inline int32_t perspectiveInto(jmath_xformPtrh *h, const jmath_matrix3 &m) {
    Perspective p;
    p->matrix = m;
    return jmath_xformPtrh_assignPerspective(h, p.get());
}

// variant: 0 the identity, 1 an affine fit, 2 order 3 in frames, 3 its
// inverse, 4 order 5, 5 order 2 with the caller's own maps switched off.
inline int32_t polyInto(jmath_xformPtrh *h, int variant) {
    const std::vector<jmath_vect> src = gridPoints(6, 5), dst = warped(src);
    const int32_t n = static_cast<int32_t>(src.size());
    if (variant == 0) {
        Poly p;
        return jmath_xformPtrh_assignPoly(h, p.get());
    }
    const int32_t order = variant == 1 ? 1 : variant == 4 ? 5 : variant == 5 ? 2 : 3;
    jmath_xformPoly p;
    int32_t r = jmath_xformPoly_constructPoints(&p, dst.data(), src.data(), n, order);
    if (r < 0) return r;
    if (variant == 3) r = jmath_xformPoly_getInverse(&p, &p);
    if (variant == 5) p.usePostLinear = 0;
    if (r >= 0) r = jmath_xformPtrh_assignPoly(h, &p);
    jmath_xformPoly_destruct(&p);
    return r;
}

// variant: 0 the identity with a smoothness of its own, 1 interpolating,
// 2 smoothed, 3 with inactive points (one of them a NaN target, which is
// never read), 4 after a second update, 5 the inverse.
inline int32_t deformInto(jmath_xformPtrh *h, int variant) {
    const std::vector<jmath_vect> src = gridPoints(5, 4);
    std::vector<jmath_vect> dst = warped(src);
    const int32_t n = static_cast<int32_t>(src.size());
    Deform d;
    int32_t r = JMATH_OK;
    if (variant == 0) {
        d->smoothness = 0.375;
        return jmath_xformPtrh_assignDeform(h, d.get());
    }
    r = jmath_xformDeform_init(d.get(), src.data(), n, variant == 2 ? 0.05 : 0.0);
    if (r < 0) return r;
    std::vector<int32_t> flags(src.size(), 1);
    if (variant == 3) {
        flags[2] = flags[7] = flags[11] = 0;
        dst[7] = jmath_vect{std::nan(""), 4.0};
    }
    r = jmath_xformDeform_update(d.get(), dst.data(), flags.data());
    if (r >= 0 && variant == 4) {
        for (jmath_vect &q : dst) q.x += 0.5 * q.y / 480.0;
        r = jmath_xformDeform_update(d.get(), dst.data(), flags.data());
    }
    if (r >= 0 && variant == 5) r = jmath_xformDeform_getInverse(d.get(), d.get());
    return r < 0 ? r : jmath_xformPtrh_assignDeform(h, d.get());
}

inline std::vector<Case> allCases() {
    const jmath_matrix3 homography{1.02, 0.03, -4.0, -0.02, 0.98, 6.5, 1.5e-5, -2.5e-5, 1.0};
    const jmath_matrix3 singular{1.0, 2.0, 3.0, 2.0, 4.0, 6.0, 0.0, 0.0, 1.0};
    const jmath_matrix3 identity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    return {
        {"PolarForward", JMATH_XFORM_CLASS_POLAR, [](jmath_xformPtrh *h) { return polarInto(h, 0); }},
        {"PolarInverse", JMATH_XFORM_CLASS_POLAR, [](jmath_xformPtrh *h) { return polarInto(h, 1); }},
        {"PolarComposed", JMATH_XFORM_CLASS_POLAR, [](jmath_xformPtrh *h) { return polarInto(h, 2); }},
        {"PolarNotSetUp", JMATH_XFORM_CLASS_POLAR, [](jmath_xformPtrh *h) { return polarInto(h, 3); }},
        {"PerspectiveIdentity", JMATH_XFORM_CLASS_PERSPECTIVE,
         [identity](jmath_xformPtrh *h) { return perspectiveInto(h, identity); }},
        {"PerspectiveHomography", JMATH_XFORM_CLASS_PERSPECTIVE,
         [homography](jmath_xformPtrh *h) { return perspectiveInto(h, homography); }},
        {"PerspectiveSingular", JMATH_XFORM_CLASS_PERSPECTIVE,
         [singular](jmath_xformPtrh *h) { return perspectiveInto(h, singular); }},
        {"PolyIdentity", JMATH_XFORM_CLASS_POLY, [](jmath_xformPtrh *h) { return polyInto(h, 0); }},
        {"PolyAffine", JMATH_XFORM_CLASS_POLY, [](jmath_xformPtrh *h) { return polyInto(h, 1); }},
        {"PolyOrder3WithMaps", JMATH_XFORM_CLASS_POLY, [](jmath_xformPtrh *h) { return polyInto(h, 2); }},
        {"PolyOrder3Inverse", JMATH_XFORM_CLASS_POLY, [](jmath_xformPtrh *h) { return polyInto(h, 3); }},
        {"PolyOrder5", JMATH_XFORM_CLASS_POLY, [](jmath_xformPtrh *h) { return polyInto(h, 4); }},
        {"PolyOrder2OneMapOff", JMATH_XFORM_CLASS_POLY, [](jmath_xformPtrh *h) { return polyInto(h, 5); }},
        {"DeformIdentity", JMATH_XFORM_CLASS_DEFORM, [](jmath_xformPtrh *h) { return deformInto(h, 0); }},
        {"DeformInterpolating", JMATH_XFORM_CLASS_DEFORM, [](jmath_xformPtrh *h) { return deformInto(h, 1); }},
        {"DeformSmoothed", JMATH_XFORM_CLASS_DEFORM, [](jmath_xformPtrh *h) { return deformInto(h, 2); }},
        {"DeformInactivePoints", JMATH_XFORM_CLASS_DEFORM, [](jmath_xformPtrh *h) { return deformInto(h, 3); }},
        {"DeformUpdatedTwice", JMATH_XFORM_CLASS_DEFORM, [](jmath_xformPtrh *h) { return deformInto(h, 4); }},
        {"DeformInverse", JMATH_XFORM_CLASS_DEFORM, [](jmath_xformPtrh *h) { return deformInto(h, 5); }},
    };
}

}  // namespace serialtest
