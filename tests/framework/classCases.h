// One small description per class for the class contract suite: how to
// build a valid object (and, where the class has one, an object without an
// inverse), its type name, its identity test and handle entry points, where
// it maps from, and what its inverse in a handle must give back.
//
// Every case provides:
//   Object, kTypeName, isClass, handleAssign, constHandleAssign,
//   handleConstruct, constHandleConstruct, construct, copy, destruct,
//   getInverse                    the class's own entry points
//   build(Object *)               a valid object in unconstructed storage;
//                                 the storage stays unconstructed on failure
//   buildUninvertible(Object *)  where the class has objects without an
//                                 inverse: one of them
//   kInverseIsSameClass           whether the inverse in a handle is an
//                                 object of the class
//   probes()                      points the object maps
//   roundTrip(const Object *)     (image, point) pairs the inverse carries back
//   kRoundTrip                    absolute tolerance of that, with its reason
//   state(const Object *), kBuiltState
//                                 1 for an object ready to map; a deformation
//                                 may be unsolved (0) until its first use,
//                                 but never one a handle slot hands out
#pragma once

#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformPerspective.h>
#include <orbnlxf/xformPolar.h>
#include <orbnlxf/xformPoly.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace contract {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
    jmath_vect image;  // where the inverse starts
    jmath_vect point;  // where it must land
};

// Each point with its image under x.
inline std::vector<Sample> mappedSamples(const jmath_xform *x, const std::vector<jmath_vect> &points) {
    std::vector<Sample> samples;
    for (const jmath_vect &p : points) {
        jmath_vect q{kNaN, kNaN};
        jmath_xform_mapPoint(x, &p, &q);  // a failure leaves NaN, which no tolerance accepts
        samples.push_back({q, p});
    }
    return samples;
}

// A lens-like distortion of a 640 x 480 frame, smooth and invertible there.
inline jmath_vect lens(jmath_vect p) {
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double k = 1.0 + 0.05 * (dx * dx + dy * dy) * 1e-6;
    return jmath_vect{320.0 + dx * k + 2e-5 * dx * dy, 240.0 + dy * k - 1e-5 * dx * dx};
}

// Source points on a jittered grid over the frame.
inline std::vector<jmath_vect> jitteredGrid(int columns, int rows, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(-3.0, 3.0);
    std::vector<jmath_vect> points;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            points.push_back(
                {20.0 + 600.0 * c / (columns - 1) + jitter(rng), 20.0 + 440.0 * r / (rows - 1) + jitter(rng)});
        }
    }
    return points;
}

// ---- Polar ------------------------------------------------------------------

struct PolarCase {
    using Object = jmath_xformPolar;
    static constexpr const char16_t *kTypeName = u"jmath_xformPolar";
    static constexpr auto isClass = jmath_xformPtrhConst_getIsPolar;
    static constexpr auto handleAssign = jmath_xformPtrh_assignPolar;
    static constexpr auto constHandleAssign = jmath_xformPtrhConst_assignPolar;
    static constexpr auto handleConstruct = jmath_xformPtrh_constructPolar;
    static constexpr auto constHandleConstruct = jmath_xformPtrhConst_constructPolar;
    static constexpr auto construct = jmath_xformPolar_construct;
    static constexpr auto copy = jmath_xformPolar_constructCopy;
    static constexpr auto destruct = jmath_xformPolar_destruct;
    static constexpr auto getInverse = jmath_xformPolar_getInverse;
    static constexpr bool kInverseIsSameClass = true;
    static constexpr int32_t kBuiltState = 1;
    // Angle and radius and back at coordinates near 100: a few roundings of
    // atan2, hypot, sin and cos.
    static constexpr double kRoundTrip = 1e-12;

    static constexpr jmath_xformPolarAnnulus kAnnulus{100.0, 50.0, 20.0, 80.0, 0.25, 2.5, 1, 1};

    static int32_t build(Object *x) {
        int32_t r = construct(x);
        if (r < 0) return r;
        r = jmath_xformPolar_assignAnnulus(x, &kAnnulus);
        if (r < 0) destruct(x);
        return r;
    }
    // Never set up: no radius to invert.
    static int32_t buildUninvertible(Object *x) { return construct(x); }
    // Inside the sector.
    static std::vector<jmath_vect> probes() {
        std::vector<jmath_vect> points;
        for (const double radius : {30.0, 50.0, 70.0}) {
            for (const double angle : {0.5, 1.2, 2.0}) {
                points.push_back(
                    {kAnnulus.centerX + radius * std::cos(angle), kAnnulus.centerY + radius * std::sin(angle)});
            }
        }
        return points;
    }
    static std::vector<Sample> roundTrip(const Object *x) { return mappedSamples(&x->base, probes()); }
    static int32_t state(const Object *) { return 1; }
};

// ---- Perspective ------------------------------------------------------------

struct PerspectiveCase {
    using Object = jmath_xformPerspective;
    static constexpr const char16_t *kTypeName = u"jmath_xformPerspective";
    static constexpr auto isClass = jmath_xformPtrhConst_getIsPerspective;
    static constexpr auto handleAssign = jmath_xformPtrh_assignPerspective;
    static constexpr auto constHandleAssign = jmath_xformPtrhConst_assignPerspective;
    static constexpr auto handleConstruct = jmath_xformPtrh_constructPerspective;
    static constexpr auto constHandleConstruct = jmath_xformPtrhConst_constructPerspective;
    static constexpr auto construct = jmath_xformPerspective_construct;
    static constexpr auto copy = jmath_xformPerspective_constructCopy;
    static constexpr auto destruct = jmath_xformPerspective_destruct;
    static constexpr auto getInverse = jmath_xformPerspective_getInverse;
    // Through a local object of its own and orbmath's clone.
    static constexpr bool kInverseIsSameClass = true;
    static constexpr int32_t kBuiltState = 1;
    // The homography and its inverse at unit scale: a few roundings of 3 x 3
    // products and one division.
    static constexpr double kRoundTrip = 1e-14;

    static constexpr jmath_matrix3 kH{2.0, 0.5, 1.0, -0.25, 1.5, 3.0, 0.01, -0.02, 1.0};

    static int32_t build(Object *x) {
        const int32_t r = construct(x);
        if (r >= 0) x->matrix = kH;
        return r;
    }
    // Rank 1: the first two columns vanish.
    static int32_t buildUninvertible(Object *x) {
        const int32_t r = construct(x);
        if (r >= 0) x->matrix = jmath_matrix3{0, 0, 2, 0, 0, 3, 0, 0, 1};
        return r;
    }
    // Well away from the line the homography sends to infinity.
    static std::vector<jmath_vect> probes() {
        std::vector<jmath_vect> points;
        for (const double x : {-0.7, 0.3, 1.1}) {
            for (const double y : {-0.4, 0.2, 0.9}) points.push_back({x, y});
        }
        return points;
    }
    static std::vector<Sample> roundTrip(const Object *x) { return mappedSamples(&x->base, probes()); }
    static int32_t state(const Object *) { return 1; }
};

// ---- Polynomial -------------------------------------------------------------

// An order-1 object's inverse in a handle is an orbmath linear transform;
// higher orders put a polynomial object there.
template <int32_t Order>
struct PolyCase {
    using Object = jmath_xformPoly;
    static constexpr const char16_t *kTypeName = u"jmath_xformPoly";
    static constexpr auto isClass = jmath_xformPtrhConst_getIsPoly;
    static constexpr auto handleAssign = jmath_xformPtrh_assignPoly;
    static constexpr auto constHandleAssign = jmath_xformPtrhConst_assignPoly;
    static constexpr auto handleConstruct = jmath_xformPtrh_constructPoly;
    static constexpr auto constHandleConstruct = jmath_xformPtrhConst_constructPoly;
    static constexpr auto construct = jmath_xformPoly_construct;
    static constexpr auto copy = jmath_xformPoly_constructCopy;
    static constexpr auto destruct = jmath_xformPoly_destruct;
    static constexpr auto getInverse = jmath_xformPoly_getInverse;
    static constexpr bool kInverseIsSameClass = Order != 1;
    static constexpr int32_t kBuiltState = 1;
    // An affine map and its inverse compose to the identity within rounding;
    // a higher-order inverse is a separate fit, so forward and back land
    // within the two fits' errors of the lens.
    static constexpr double kRoundTrip = Order == 1 ? 1e-11 : 0.05;

    static std::vector<jmath_vect> probes() { return jitteredGrid(6, 5, 5); }

    static int32_t build(Object *x) {
        const std::vector<jmath_vect> src = probes();
        std::vector<jmath_vect> dst;
        for (const jmath_vect &p : src) dst.push_back(lens(p));
        return jmath_xformPoly_constructPoints(x, dst.data(), src.data(), static_cast<int32_t>(src.size()), Order);
    }
    // A singular pre-map on the identity polynomial.
    static int32_t buildUninvertible(Object *x) {
        const int32_t r = construct(x);
        if (r >= 0) jmath_xformLinear_initMatrixTransElements(&x->preLinear, 1.0, 2.0, 2.0, 4.0, 0.0, 0.0);
        return r;
    }
    static std::vector<Sample> roundTrip(const Object *x) { return mappedSamples(&x->base, probes()); }
    static int32_t state(const Object *) { return 1; }
};

using PolyAffineCase = PolyCase<1>;
using PolyCubicCase = PolyCase<3>;

// ---- Deformation ------------------------------------------------------------

// The pairs of the deformation cases: the lens with a little noise so that
// the spline has to bend, every sixth point inactive.
struct DeformPairs {
    std::vector<jmath_vect> src = jitteredGrid(6, 5, 52), dst;
    std::vector<int32_t> flags;
    DeformPairs() {
        std::mt19937_64 rng(53);
        std::uniform_real_distribution<double> wobble(-2.0, 2.0);
        for (size_t i = 0; i < src.size(); ++i) {
            const jmath_vect d = lens(src[i]);
            dst.push_back({d.x + wobble(rng), d.y + wobble(rng)});
            flags.push_back(i % 6 == 1 ? 0 : 1);
        }
    }
    int32_t count() const { return static_cast<int32_t>(src.size()); }
};

// The solved spline with the given smoothness carrying from onto to.
inline int32_t buildSpline(jmath_xformDeform *x, const std::vector<jmath_vect> &from, const std::vector<jmath_vect> &to,
                           const std::vector<int32_t> &flags, double smoothness) {
    int32_t r =
        jmath_xformDeform_constructPoints(x, to.data(), from.data(), static_cast<int32_t>(from.size()), smoothness);
    if (r < 0) return r;
    r = jmath_xformDeform_update(x, to.data(), flags.data());
    if (r < 0) jmath_xformDeform_destruct(x);
    return r;
}

// Solved: the interpolating spline through the pairs. Unsolved: a smoothing
// one, made as the inverse of the spline through the reversed pairs, which
// holds only its defining data until its first use; being unsolved, every
// copy of it must carry the smoothness to map as it does.
template <bool Solved>
struct DeformCase {
    using Object = jmath_xformDeform;
    static constexpr const char16_t *kTypeName = u"jmath_xformDeform";
    static constexpr auto isClass = jmath_xformPtrhConst_getIsDeform;
    static constexpr auto handleAssign = jmath_xformPtrh_assignDeform;
    static constexpr auto constHandleAssign = jmath_xformPtrhConst_assignDeform;
    static constexpr auto handleConstruct = jmath_xformPtrh_constructDeform;
    static constexpr auto constHandleConstruct = jmath_xformPtrhConst_constructDeform;
    static constexpr auto construct = jmath_xformDeform_construct;
    static constexpr auto copy = jmath_xformDeform_constructCopy;
    static constexpr auto destruct = jmath_xformDeform_destruct;
    static constexpr auto getInverse = jmath_xformDeform_getInverse;
    static constexpr bool kInverseIsSameClass = true;
    static constexpr int32_t kBuiltState = Solved ? 1 : 0;
    static constexpr double kSmoothness = Solved ? 0.0 : 0.05;
    // Two solves of the same spline system, or an interpolation and its
    // reversal: rounding level beside the coordinate scale of the 640 x 480
    // frame.
    static constexpr double kRoundTrip = 1e-10 * 640.0;

    static int32_t build(Object *x) {
        const DeformPairs p;
        if (Solved) return buildSpline(x, p.src, p.dst, p.flags, kSmoothness);
        Object reversed;
        int32_t r = buildSpline(&reversed, p.dst, p.src, p.flags, kSmoothness);
        if (r < 0) return r;
        r = construct(x);
        if (r >= 0) {
            r = getInverse(&reversed, x);
            if (r < 0) destruct(x);
        }
        destruct(&reversed);
        return r;
    }
    // Over the frame and a margin around it.
    static std::vector<jmath_vect> probes() {
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> x(-60.0, 700.0), y(-60.0, 540.0);
        std::vector<jmath_vect> points(15);
        for (jmath_vect &q : points) q = {x(rng), y(rng)};
        return points;
    }
    // Without smoothing the inverse carries each active target back onto its
    // control point. With it, the inverse is the smoothing spline through the
    // reversed active pairs, here solved directly, at the active targets and
    // the probes. The object is not consulted.
    static std::vector<Sample> roundTrip(const Object *) {
        const DeformPairs p;
        std::vector<Sample> samples;
        if constexpr (kSmoothness == 0.0) {
            for (int32_t i = 0; i < p.count(); ++i) {
                if (p.flags[i] != 0) samples.push_back({p.dst[i], p.src[i]});
            }
            return samples;
        }
        std::vector<jmath_vect> images = probes(), from, to;
        for (int32_t i = 0; i < p.count(); ++i) {
            if (p.flags[i] == 0) continue;
            images.push_back(p.dst[i]);
            from.push_back(p.dst[i]);
            to.push_back(p.src[i]);
        }
        Object reversed;
        const std::vector<int32_t> allActive(from.size(), 1);
        if (buildSpline(&reversed, from, to, allActive, kSmoothness) < 0) return {};  // no samples fail the test
        for (const jmath_vect &q : images) {
            jmath_vect back{kNaN, kNaN};
            jmath_xformDeform_mapPoint(&reversed, &q, &back);
            samples.push_back({q, back});
        }
        destruct(&reversed);
        return samples;
    }
    static int32_t state(const Object *x) { return x->isSolved; }
};

using DeformSolvedCase = DeformCase<true>;
using DeformUnsolvedCase = DeformCase<false>;

}  // namespace contract
