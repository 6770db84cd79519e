// What the deformation tests share: object keepers, point-pair generators,
// probes that tell whether an object still maps as before, and an
// independent smoothing spline solved on Eigen straight from the formulas.
#pragma once

#include "faults.h"
#include "keepers.h"

#include <orbnlxf/xformDeform.h>
#include <orbsys/orbsys.h>
#include <orbsys/orbsys_testing.h>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace deformtest {

using Deform = orbtest::Object<jmath_xformDeform, jmath_xformDeform_construct, jmath_xformDeform_destruct>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Pairs {
    std::vector<jmath_vect> src, dst;
    std::vector<int32_t> flags;  // empty: all active
    int32_t count() const { return static_cast<int32_t>(src.size()); }
    const int32_t *flagData() const { return flags.empty() ? nullptr : flags.data(); }
    bool active(int i) const { return flags.empty() || flags[i] != 0; }
};

// A lens-like distortion of a 640 x 480 frame, smooth and invertible there.
inline jmath_vect lens(jmath_vect p) {
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double k = 1.0 + 0.05 * (dx * dx + dy * dy) * 1e-6;
    return jmath_vect{320.0 + dx * k + 2e-5 * dx * dy, 240.0 + dy * k - 1e-5 * dx * dx};
}

// n control points on a jittered grid over the 640 x 480 frame (rows filled
// in order, so the last row may be partial), carried by the lens plus a
// little noise so that the spline has to bend.
inline Pairs lensPairs(int n, unsigned seed = 7, double noise = 2.0) {
    std::mt19937_64 rng(seed);
    const int columns = std::max(2, static_cast<int>(std::ceil(std::sqrt(n * 640.0 / 480.0))));
    const int rows = std::max(2, (n + columns - 1) / columns);
    const double cw = 600.0 / columns, ch = 440.0 / rows;
    std::uniform_real_distribution<double> jitter(-0.3, 0.3), wobble(-noise, noise);
    Pairs p;
    for (int i = 0; i < n; ++i) {
        const int r = i / columns, c = i % columns;
        const jmath_vect s{20.0 + cw * (c + 0.5 + jitter(rng)), 20.0 + ch * (r + 0.5 + jitter(rng))};
        const jmath_vect d = lens(s);
        p.src.push_back(s);
        p.dst.push_back({d.x + wobble(rng), d.y + wobble(rng)});
    }
    return p;
}

// Marks every k-th point from `first` inactive.
inline void deactivateEvery(Pairs &p, int k, int first = 1) {
    p.flags.assign(p.src.size(), 1);
    for (size_t i = static_cast<size_t>(first); i < p.src.size(); i += static_cast<size_t>(k)) p.flags[i] = 0;
}

// The largest coordinate magnitude of the targets: the scale that rounding
// errors of mapped points are measured against.
inline double coordinateScale(const std::vector<jmath_vect> &points) {
    double s = 0.0;
    for (const jmath_vect &q : points) s = std::max({s, std::fabs(q.x), std::fabs(q.y)});
    return s;
}

// Query points over the frame and a margin around it.
inline std::vector<jmath_vect> probePoints(int count = 40, unsigned seed = 11) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> x(-60.0, 700.0), y(-60.0, 540.0);
    std::vector<jmath_vect> p(static_cast<size_t>(count));
    for (jmath_vect &q : p) q = {x(rng), y(rng)};
    return p;
}

inline jmath_vect mapObject(const jmath_xformDeform *x, jmath_vect p) {
    jmath_vect q{kNaN, kNaN};
    EXPECT_GE(jmath_xformDeform_mapPoint(x, &p, &q), 0);
    return q;
}

inline std::vector<jmath_vect> mapAll(const jmath_xformDeform *x, const std::vector<jmath_vect> &points) {
    std::vector<jmath_vect> out;
    out.reserve(points.size());
    for (const jmath_vect &p : points) out.push_back(mapObject(x, p));
    return out;
}

// Largest coordinate difference; NaN anywhere gives NaN.
inline double maxDifference(const std::vector<jmath_vect> &a, const std::vector<jmath_vect> &b) {
    if (a.size() != b.size()) return kNaN;
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (const double e : {std::fabs(a[i].x - b[i].x), std::fabs(a[i].y - b[i].y)}) {
            if (!(e <= d)) d = e;  // NaN sticks
        }
    }
    return d;
}

// Builds a solved spline in unconstructed storage: the pairs' fit, then the
// pairs' flags when some points are inactive. On failure the storage is left
// unconstructed.
inline int32_t buildSpline(jmath_xformDeform *self, const Pairs &p, double smoothness) {
    int32_t r = jmath_xformDeform_constructPoints(self, p.dst.data(), p.src.data(), p.count(), smoothness);
    if (r < 0 || p.flags.empty()) return r;
    r = jmath_xformDeform_update(self, p.dst.data(), p.flags.data());
    if (r < 0) jmath_xformDeform_destruct(self);
    return r;
}

// A spline built by buildSpline, destructed when the keeper goes if the
// build succeeded.
class Spline {
  public:
    Spline(const Pairs &p, double smoothness) : result_(buildSpline(&object_, p, smoothness)) {}
    ~Spline() {
        if (result_ >= 0) jmath_xformDeform_destruct(&object_);
    }
    Spline(const Spline &) = delete;
    Spline &operator=(const Spline &) = delete;
    int32_t result() const { return result_; }
    jmath_xformDeform *get() { return &object_; }
    const jmath_xformDeform *get() const { return &object_; }
    jmath_xformDeform *operator->() { return &object_; }
    const jmath_xformDeform *operator->() const { return &object_; }
    const jmath_xform *base() const { return &object_.base; }

  private:
    jmath_xformDeform object_;
    int32_t result_;
};

// Drops everything but the defining data, as an inverse holds it: the
// object must then be solved again by its next use. Frees only, so it adds
// no fault site.
inline void makeUnsolved(jmath_xformDeform *x) {
    jsys_memory_free_internal(&x->normTargetPoints);
    jsys_memory_free_internal(&x->normControlPoints);
    jsys_memory_free_internal(&x->xCoeffs);
    jsys_memory_free_internal(&x->yCoeffs);
    jmath_xformDeform_deallocateMatrix_(&x->solvedColumns);
    x->isSolved = 0;
}

// What an object means: its defining data, its state and what it maps the
// probes to (through a copy when it is unsolved, so that looking does not
// solve it).
struct Meaning {
    int32_t numPoints = 0, isSolved = 0;
    double smoothness = 0.0;
    std::vector<jmath_vect> control, target;
    std::vector<int32_t> flags;
    std::vector<jmath_vect> mapped;

    static Meaning of(const jmath_xformDeform *x, const std::vector<jmath_vect> &probes) {
        Meaning m;
        m.numPoints = x->numPoints;
        m.isSolved = x->isSolved;
        m.smoothness = x->smoothness;
        const size_t n = static_cast<size_t>(std::max(0, x->numPoints));
        if (n > 0 && x->controlPoints != nullptr) m.control.assign(x->controlPoints, x->controlPoints + n);
        if (n > 0 && x->targetPoints != nullptr) m.target.assign(x->targetPoints, x->targetPoints + n);
        if (n > 0 && x->activeFlags != nullptr) m.flags.assign(x->activeFlags, x->activeFlags + n);
        if (x->isSolved) {
            m.mapped = mapAll(x, probes);
        } else {
            jmath_xformDeform copy;
            EXPECT_GE(jmath_xformDeform_constructCopy(&copy, x), 0);
            m.mapped = mapAll(&copy, probes);
            jmath_xformDeform_destruct(&copy);
        }
        return m;
    }

    static bool samePoints(const std::vector<jmath_vect> &a, const std::vector<jmath_vect> &b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!(a[i].x == b[i].x && a[i].y == b[i].y)) return false;
        }
        return true;
    }

    // Exact agreement; defining data compared only where the object has them.
    void expectSame(const Meaning &now, const char *what) const {
        EXPECT_EQ(now.numPoints, numPoints) << what;
        EXPECT_EQ(now.isSolved, isSolved) << what;
        EXPECT_EQ(now.smoothness, smoothness) << what;
        EXPECT_TRUE(samePoints(now.control, control)) << what << ": control points changed";
        EXPECT_TRUE(samePoints(now.target, target)) << what << ": targets changed";
        EXPECT_EQ(now.flags, flags) << what;
        EXPECT_TRUE(samePoints(now.mapped, mapped)) << what << ": maps differently";
    }
};

// The allocation-failure loop over `call` applied to a fresh copy of
// `original` (copying is part of each run, so its own sites are failed too).
// After every failing call the copy must still be exactly what it was: same
// state, defining data and mapped probes. Returns the number of fault sites
// of the call alone, so that a test can tell an exercised loop from an empty
// one.
inline int64_t expectFailuresLeaveTheObject(const jmath_xformDeform *original,
                                            const std::function<int32_t(jmath_xformDeform *)> &call) {
    const std::vector<jmath_vect> probes = probePoints(12, 29);
    Meaning before;
    int64_t callSites = 0;
    {
        jmath_xformDeform copy;  // a copy of an identity keeps its own smoothness
        EXPECT_GE(jmath_xformDeform_constructCopy(&copy, original), 0);
        before = Meaning::of(&copy, probes);
        const int64_t sites = jsys_testing_faultSites();
        EXPECT_GE(call(&copy), 0) << "the clean call";
        callSites = jsys_testing_faultSites() - sites;
        jmath_xformDeform_destruct(&copy);
    }
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformDeform x;
        int32_t r = jmath_xformDeform_constructCopy(&x, original);
        if (r < 0) return r;
        r = call(&x);
        if (r < 0) {
            jsys_testing_clearFaults();  // looking may allocate (a copy of an unsolved object)
            before.expectSame(Meaning::of(&x, probes), "after a failed call");
        }
        jmath_xformDeform_destruct(&x);
        return r;
    });
    return callSites;
}

// ---- Independent reference ------------------------------------------------------------

// The smoothing thin-plate spline of the active pairs, solved directly: both
// isotropic frames (input: all control points; output: active targets), the
// (m + 3)^2 system of the m active points with lambda on the diagonal and
// the three side conditions, Eigen's full-pivoting LU, and evaluation with
// std::log summed in index order.
class ReferenceSpline {
  public:
    ReferenceSpline(const Pairs &p, double smoothness) {
        const int n = p.count();
        std::vector<jmath_vect> all(p.src), act, tgt;
        in_ = frameOf(all);
        for (int i = 0; i < n; ++i) {
            if (!p.active(i)) continue;
            act.push_back(toFrame(in_, p.src[i]));
            tgt.push_back(p.dst[i]);
        }
        out_ = frameOf(tgt);
        const int m = static_cast<int>(act.size());
        Eigen::MatrixXd l = Eigen::MatrixXd::Zero(m + 3, m + 3);
        Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(m + 3, 2);
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) {
                const double dx = act[i].x - act[j].x, dy = act[i].y - act[j].y;
                l(i, j) = i == j ? smoothness : kernel(dx * dx + dy * dy);
            }
            l(i, m) = l(m, i) = act[i].x;
            l(i, m + 1) = l(m + 1, i) = act[i].y;
            l(i, m + 2) = l(m + 2, i) = 1.0;
            const jmath_vect t = toFrame(out_, tgt[i]);
            rhs(i, 0) = t.x;
            rhs(i, 1) = t.y;
        }
        coefs_ = l.fullPivLu().solve(rhs);
        centres_ = act;
    }

    jmath_vect map(jmath_vect p) const {
        const jmath_vect q = toFrame(in_, p);
        const int m = static_cast<int>(centres_.size());
        double x = coefs_(m + 2, 0) + coefs_(m, 0) * q.x + coefs_(m + 1, 0) * q.y;
        double y = coefs_(m + 2, 1) + coefs_(m, 1) * q.x + coefs_(m + 1, 1) * q.y;
        for (int i = 0; i < m; ++i) {
            const double dx = q.x - centres_[i].x, dy = q.y - centres_[i].y;
            const double k = kernel(dx * dx + dy * dy);
            x += coefs_(i, 0) * k;
            y += coefs_(i, 1) * k;
        }
        return {x / out_.scale + out_.cx, y / out_.scale + out_.cy};
    }

  private:
    struct Frame {
        double scale, cx, cy;
    };
    static double kernel(double d) { return d >= 1e-15 ? d * std::log(d) / std::log(2.0) : 0.0; }
    static Frame frameOf(const std::vector<jmath_vect> &pts) {
        double sx = 0.0, sy = 0.0;
        for (const jmath_vect &q : pts) {
            sx += q.x;
            sy += q.y;
        }
        const double k = static_cast<double>(pts.size());
        const double cx = sx / k, cy = sy / k;
        double md = 0.0;
        for (const jmath_vect &q : pts) md += std::hypot(q.x - cx, q.y - cy);
        md /= k;
        if (!(md >= 1e-11)) md = 1.0;
        return {std::sqrt(2.0) / md, cx, cy};
    }
    static jmath_vect toFrame(const Frame &f, jmath_vect p) { return {(p.x - f.cx) * f.scale, (p.y - f.cy) * f.scale}; }

    Frame in_{}, out_{};
    std::vector<jmath_vect> centres_;
    Eigen::MatrixXd coefs_;
};

// The least-squares affine map of the active pairs (exact through three).
inline jmath_xformLinear affineFit(const Pairs &p) {
    std::vector<int> rows;
    for (int i = 0; i < p.count(); ++i) {
        if (p.active(i)) rows.push_back(i);
    }
    Eigen::MatrixXd a(static_cast<Eigen::Index>(rows.size()), 3), b(static_cast<Eigen::Index>(rows.size()), 2);
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto k = static_cast<Eigen::Index>(r);
        a(k, 0) = p.src[rows[r]].x;
        a(k, 1) = p.src[rows[r]].y;
        a(k, 2) = 1.0;
        b(k, 0) = p.dst[rows[r]].x;
        b(k, 1) = p.dst[rows[r]].y;
    }
    const Eigen::MatrixXd c = a.colPivHouseholderQr().solve(b);
    jmath_xformLinear l;
    jmath_xformLinear_initMatrixTransElements(&l, c(0, 0), c(1, 0), c(0, 1), c(1, 1), c(2, 0), c(2, 1));
    return l;
}

inline jmath_vect through(const jmath_xformLinear &l, jmath_vect p) {
    jmath_vect q{kNaN, kNaN};
    jmath_xformLinear_mapPoint(&l, &p, &q);
    return q;
}

}  // namespace deformtest
