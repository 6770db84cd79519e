// Synthetic correspondences for the robust fits: sources uniform over a
// square, destinations through a known map plus Gaussian noise, and a
// planted fraction of pairs, at random positions, replaced by uniform
// outliers; with the independent references the tests judge the fits by.
#pragma once

#include <orbnlxf/xformRobust.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace orbtest {

struct Planted {
    std::vector<jmath_vect> src, dst;
    std::vector<uint8_t> outlier;  // 1 where the pair was replaced

    int32_t count() const { return static_cast<int32_t>(src.size()); }
    // The pairs that were not replaced: what the gold standard fits.
    void inliers(std::vector<jmath_vect> *s, std::vector<jmath_vect> *d) const {
        for (size_t i = 0; i < src.size(); ++i)
            if (!outlier[i]) {
                s->push_back(src[i]);
                d->push_back(dst[i]);
            }
    }
};

using PointMap = std::function<jmath_vect(const jmath_vect &)>;

// Sources uniform in [0, side]^2; a fraction of the pairs, chosen at random
// positions, get destinations uniform over the same square.
inline Planted plant(const PointMap &map, int32_t count, double outlierFraction, double noise, uint64_t seed,
                     double side = 1000.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, side);
    std::normal_distribution<double> gauss(0.0, 1.0);
    Planted p;
    const int32_t outliers = static_cast<int32_t>(std::lround(outlierFraction * count));
    p.outlier.assign(static_cast<size_t>(count), 0);
    for (int32_t i = 0; i < outliers; ++i) p.outlier[static_cast<size_t>(i)] = 1;
    std::shuffle(p.outlier.begin(), p.outlier.end(), rng);
    for (int32_t i = 0; i < count; ++i) {
        const jmath_vect s{uniform(rng), uniform(rng)};
        jmath_vect d = map(s);
        d.x += noise * gauss(rng);
        d.y += noise * gauss(rng);
        if (p.outlier[static_cast<size_t>(i)]) d = jmath_vect{uniform(rng), uniform(rng)};
        p.src.push_back(s);
        p.dst.push_back(d);
    }
    return p;
}

// Mean distance between two maps over the given points.
inline double meanDistance(const PointMap &a, const PointMap &b, const std::vector<jmath_vect> &at) {
    double sum = 0.0;
    for (const jmath_vect &p : at) {
        const jmath_vect u = a(p), v = b(p);
        sum += std::hypot(u.x - v.x, u.y - v.y);
    }
    return sum / static_cast<double>(at.size());
}

// Precision and recall of a mask against the planted inliers.
struct MaskQuality {
    double precision, recall;
};

inline MaskQuality judgeMask(const std::vector<uint8_t> &mask, const Planted &p) {
    double truePositive = 0.0, claimed = 0.0, actual = 0.0;
    for (size_t i = 0; i < mask.size(); ++i) {
        claimed += mask[i] != 0;
        actual += p.outlier[i] == 0;
        truePositive += mask[i] != 0 && p.outlier[i] == 0;
    }
    return MaskQuality{claimed > 0.0 ? truePositive / claimed : 0.0, actual > 0.0 ? truePositive / actual : 0.0};
}

// The pairs with every coordinate times 2^exponent. The scaling is exact,
// and the fits' normalised frames take it out again, so a fit's distances
// and threshold scale by the same power.
inline Planted scaled(Planted p, int exponent) {
    for (std::vector<jmath_vect> *side : {&p.src, &p.dst})
        for (jmath_vect &v : *side) v = jmath_vect{std::ldexp(v.x, exponent), std::ldexp(v.y, exponent)};
    return p;
}

// Beyond 2^512 a squared distance leaves the double range: the scale at
// which a fit's statistics must still come out finite.
constexpr int kFarExponent = 540;
// The caller-unit recount and refit round differently at the two scales.
constexpr double kScaledAgreement = 1e-9;  // relative

inline jmath_xformRobustOptions robustOptions(uint64_t seed = 0, int32_t flags = 0) {
    jmath_xformRobustOptions o;
    jmath_xformRobustOptions_init(&o);
    o.seed = seed;
    o.flags = flags;
    return o;
}

}  // namespace orbtest
