// What the polynomial tests share: the object keeper, the monomial
// exponents, an independent evaluation by the plain sum, point-pair
// generators and Eigen's least-squares solution of the fit's problem.
#pragma once

#include "keepers.h"

#include <orbnlxf/xformPoly.h>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace polytest {

using Poly = orbtest::Object<jmath_xformPoly, jmath_xformPoly_construct, jmath_xformPoly_destruct>;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fit's own relative rank limit, so that Eigen drops the same directions.
constexpr double kRankLimit = 1e-11;

constexpr int monomials(int order) { return (order + 1) * (order + 2) / 2; }
constexpr int arraySize(int order) { return (order + 1) * (order + 2) + 1; }

// Exponents (a, b) of monomial j = 1 .. 21, x^a y^b, in the library's order.
constexpr int kExponents[22][2] = {{0, 0}, {0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 1}, {3, 0},
                                   {0, 3}, {2, 1}, {1, 2}, {4, 0}, {0, 4}, {2, 2}, {3, 1}, {1, 3},
                                   {5, 0}, {0, 5}, {3, 2}, {2, 3}, {4, 1}, {1, 4}};

inline int degreeOf(int j) { return kExponents[j][0] + kExponents[j][1]; }

// The number j of the monomial x^a y^b.
inline int monomialIndex(int a, int b) {
    for (int j = 1; j < 22; ++j)
        if (kExponents[j][0] == a && kExponents[j][1] == b) return j;
    return 0;
}

inline long double power(long double base, int exponent) {
    long double p = 1.0L;
    for (int i = 0; i < exponent; ++i) p *= base;
    return p;
}

// sum_j c[2j-1+output] x^a y^b in extended precision; `magnitude` receives
// sum_j |c x^a y^b|, the scale of the rounding of any evaluation order.
inline long double plainSum(const double *c, int order, int output, double x, double y,
                            long double *magnitude = nullptr) {
    long double sum = 0.0L, size = 0.0L;
    for (int j = 1; j <= monomials(order); ++j) {
        const long double term = c[2 * j - 1 + output] * power(x, kExponents[j][0]) * power(y, kExponents[j][1]);
        sum += term;
        size += std::fabs(term);
    }
    if (magnitude != nullptr) *magnitude = size;
    return sum;
}

inline jmath_vect mapArray(const double *c, int order, jmath_vect p) {
    jmath_vect q{kNaN, kNaN};
    EXPECT_EQ(jmath_xformPolyMapPoint_(c, order, &p, &q), JMATH_OK);
    return q;
}

inline jmath_vect mapObject(const jmath_xformPoly *poly, jmath_vect p) {
    jmath_vect q{kNaN, kNaN};
    EXPECT_GE(jmath_xformPoly_mapPoint(poly, &p, &q), 0);
    return q;
}

struct Pairs {
    std::vector<jmath_vect> src, dst;
    int count() const { return static_cast<int>(src.size()); }
};

// An object fitted from pairs, destructed when the keeper goes if the fit
// succeeded.
class Fitted {
  public:
    Fitted(const Pairs &p, int order)
        : result_(jmath_xformPoly_constructPoints(&object_, p.dst.data(), p.src.data(), p.count(), order)) {}
    ~Fitted() {
        if (result_ >= 0) jmath_xformPoly_destruct(&object_);
    }
    Fitted(const Fitted &) = delete;
    Fitted &operator=(const Fitted &) = delete;
    int32_t result() const { return result_; }
    jmath_xformPoly *get() { return &object_; }
    const jmath_xformPoly *get() const { return &object_; }
    jmath_xformPoly *operator->() { return &object_; }

  private:
    int32_t result_;
    jmath_xformPoly object_;
};

// A lens-like distortion of a 640 x 480 frame, smooth and invertible there.
inline jmath_vect lens(jmath_vect p) {
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double r2 = (dx * dx + dy * dy) * 1e-6;
    const double k = 1.0 + 0.05 * r2;
    return jmath_vect{320.0 + dx * k + 2e-5 * dx * dy, 240.0 + dy * k - 1e-5 * dx * dx};
}

// Source points on a jittered grid over the frame, mapped by the lens.
inline Pairs lensPairs(int columns, int rows, unsigned seed = 5) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(-3.0, 3.0);
    Pairs p;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const jmath_vect s{20.0 + 600.0 * c / (columns - 1) + jitter(rng), 20.0 + 440.0 * r / (rows - 1) + jitter(rng)};
            p.src.push_back(s);
            p.dst.push_back(lens(s));
        }
    }
    return p;
}

// The fit's problem solved by Eigen: the design matrix scaled as the fit
// scales it (raw monomials times (1/s)^degree), solved for the minimum-norm
// least-squares solution with the same relative rank limit. Returns the
// solution in the scaled basis, X in column 0 and Y in column 1.
inline Eigen::MatrixXd eigenScaledSolution(const Pairs &p, int order, double *scale) {
    double s = 0.0;
    for (const jmath_vect &q : p.src) s = std::max({s, std::fabs(q.x), std::fabs(q.y)});
    *scale = s;
    const double c = 1.0 / s;
    const int m = p.count(), n = monomials(order);
    Eigen::MatrixXd a(m, n), b(m, 2);
    for (int i = 0; i < m; ++i) {
        for (int j = 1; j <= n; ++j) {
            a(i, j - 1) = static_cast<double>(power(p.src[i].x, kExponents[j][0]) * power(p.src[i].y, kExponents[j][1]) *
                                              power(c, degreeOf(j)));
        }
        b(i, 0) = p.dst[i].x;
        b(i, 1) = p.dst[i].y;
    }
    Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svd.setThreshold(kRankLimit);
    return svd.solve(b);
}

// The frame the fit documents for a point set: the centre of the bounding
// box and the smallest power of two not below the larger half-extent.
struct Frame {
    double cx, cy, scale;
};

inline Frame frameOf(const std::vector<jmath_vect> &points) {
    double xmin = kInf, xmax = -kInf, ymin = kInf, ymax = -kInf;
    for (const jmath_vect &p : points) {
        xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x);
        ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
    }
    const double cx = 0.5 * xmin + 0.5 * xmax, cy = 0.5 * ymin + 0.5 * ymax;
    const double h = std::max({xmax - cx, cx - xmin, ymax - cy, cy - ymin});
    double scale = 1.0;
    while (scale < h) scale *= 2.0;
    while (scale / 2.0 >= h && h > 0.0) scale /= 2.0;
    return Frame{cx, cy, scale};
}

// The fit's problem solved by Eigen in the frames of both point sets: the
// minimum-norm least-squares solution there, with the same rank limit, which
// for a rank-deficient set is the one the fit documents. evaluate() gives
// the solution's value at a raw point in long double.
struct FramedSolution {
    Frame src, dst;
    Eigen::MatrixXd a;  // X in column 0, Y in column 1
    jmath_vect evaluate(jmath_vect p) const {
        const long double u = (p.x - static_cast<long double>(src.cx)) / src.scale;
        const long double v = (p.y - static_cast<long double>(src.cy)) / src.scale;
        long double x = 0.0L, y = 0.0L;
        for (int j = 1; j <= a.rows(); ++j) {
            const long double m = power(u, kExponents[j][0]) * power(v, kExponents[j][1]);
            x += a(j - 1, 0) * m;
            y += a(j - 1, 1) * m;
        }
        return jmath_vect{static_cast<double>(dst.cx + dst.scale * x), static_cast<double>(dst.cy + dst.scale * y)};
    }
};

inline FramedSolution eigenFramedSolution(const Pairs &p, int order) {
    FramedSolution f{frameOf(p.src), frameOf(p.dst), {}};
    const int m = p.count(), n = monomials(order);
    Eigen::MatrixXd a(m, n), b(m, 2);
    for (int i = 0; i < m; ++i) {
        const double u = (p.src[i].x - f.src.cx) / f.src.scale, v = (p.src[i].y - f.src.cy) / f.src.scale;
        for (int j = 1; j <= n; ++j)
            a(i, j - 1) = static_cast<double>(power(u, kExponents[j][0]) * power(v, kExponents[j][1]));
        b(i, 0) = (p.dst[i].x - f.dst.cx) / f.dst.scale;
        b(i, 1) = (p.dst[i].y - f.dst.cy) / f.dst.scale;
    }
    Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svd.setThreshold(kRankLimit);
    f.a = svd.solve(b);
    return f;
}

// The largest difference between a raw coefficient array and a framed
// solution over a grid spanning the source frame's square (off the data
// too, where the minimum-norm choice shows), relative to the largest value
// there.
inline double relativeFramedDifference(const double *coefs, int order, const FramedSolution &reference) {
    constexpr int kSteps = 8;
    double difference = 0.0, size = 0.0;
    for (int i = 0; i <= kSteps; ++i) {
        for (int k = 0; k <= kSteps; ++k) {
            const jmath_vect p{reference.src.cx + reference.src.scale * (2.0 * i / kSteps - 1.0),
                               reference.src.cy + reference.src.scale * (2.0 * k / kSteps - 1.0)};
            const jmath_vect r = reference.evaluate(p);
            const double x = static_cast<double>(plainSum(coefs, order, 0, p.x, p.y));
            const double y = static_cast<double>(plainSum(coefs, order, 1, p.x, p.y));
            for (const double d : {std::fabs(x - r.x), std::fabs(y - r.y)}) {
                if (!(d <= difference)) difference = d;  // NaN sticks
            }
            size = std::max({size, std::fabs(r.x), std::fabs(r.y)});
        }
    }
    return difference / size;
}

// The object as a caller who keeps raw arrays holds it: the arrays replaced
// by the raw coefficients of the transform and of its inverse, the
// derivative arrays recomputed, both flags 0. At coordinates of a few
// hundred it maps as the framed object does to within rounding.
inline void unframe(jmath_xformPoly *x) {
    ASSERT_GE(x->order, 2);
    const int size = arraySize(x->order);
    std::vector<double> forward(size), reverse(size);
    ASSERT_EQ(jmath_xformPoly_getRawCoefs(x, forward.data()), JMATH_OK);
    jmath_xformPoly inverse;
    ASSERT_EQ(jmath_xformPoly_construct(&inverse), JMATH_OK);
    const int32_t r = jmath_xformPoly_getInverse(x, &inverse);
    if (r >= 0) {
        EXPECT_EQ(jmath_xformPoly_getRawCoefs(&inverse, reverse.data()), JMATH_OK);
    }
    jmath_xformPoly_destruct(&inverse);
    ASSERT_GE(r, 0);
    std::copy(forward.begin(), forward.end(), x->coefs);
    std::copy(reverse.begin(), reverse.end(), x->coefs + x->invOffset);
    ASSERT_EQ(jmath_xformPolyDerivs_(x->coefs, x->order, x->coefs + x->dxOffset, x->coefs + x->dyOffset), JMATH_OK);
    x->usePreLinear = 0;
    x->usePostLinear = 0;
    jmath_xformLinear_initIdentity(&x->preLinear);
    jmath_xformLinear_initIdentity(&x->postLinear);
}

// Largest difference between a coefficient array, taken into the scaled
// basis (coefficient times s^degree), and a scaled solution, relative to the
// solution's largest entry.
inline double relativeScaledDifference(const double *coefs, const Eigen::MatrixXd &scaled, int order, double s) {
    double difference = 0.0, size = 0.0;
    for (int j = 1; j <= monomials(order); ++j) {
        const double sd = static_cast<double>(power(s, degreeOf(j)));
        for (int output = 0; output < 2; ++output) {
            const double d = std::fabs(coefs[2 * j - 1 + output] * sd - scaled(j - 1, output));
            if (!(d <= difference)) difference = d;  // NaN sticks
            size = std::max(size, std::fabs(scaled(j - 1, output)));
        }
    }
    return difference / size;
}

}  // namespace polytest
