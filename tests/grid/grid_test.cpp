// Grid maps against the batch mapping of the same points, formed as
// x0 + i dx, y0 + j dy: bit for bit for every class (the polar inverse's
// angles kept within the vector sine's range, where both take the vector
// functions), the planes as the batch's doubles rounded to float (the
// polynomial and perspective planes within a float ulp of them, with the
// same failing points), on every instruction set compiled in, for odd sizes,
// strides and failing points; the polynomial planes on far-off grids against
// long double.
// Then the refusals, the polar unwrapping's pixel grid against atan2 and
// hypot, and the approximate grid against the exact one.

#include "faults.h"
#include "keepers.h"

#include "deformSupport.h"

#include <orbnlxf/orbnlxf.h>
#include <orbnlxf/orbnlxf.hpp>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

using Polar = orbtest::Object<jmath_xformPolar, jmath_xformPolar_construct, jmath_xformPolar_destruct>;
using Perspective =
    orbtest::Object<jmath_xformPerspective, jmath_xformPerspective_construct, jmath_xformPerspective_destruct>;
using Poly = orbtest::Object<jmath_xformPoly, jmath_xformPoly_construct, jmath_xformPoly_destruct>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// What the planes hold outside the grid and before a call: any write shows.
constexpr float kSentinel = -12345.0f;
// The polar pixel centres against atan2 and hypot of the mapped points: the
// vector sine and cosine are within a few ulps; 1e-12 of the radius leaves
// room for the subtraction of the centre.
constexpr double kUnwrapRelative = 1e-12;
// Half a float ulp at the approximation tests' coordinates (below 1024).
constexpr double kFloatRounding = 1e-4;
// The polynomial and perspective planes: one float ulp of the batch's value,
// plus this fraction of the terms summed (here: the grid's largest image
// coordinate), for values that cancel down towards zero.
constexpr double kPlaneTerms = 0x1p-40;

using GridFn = std::function<int32_t(const jmath_xformGrid *, jmath_vect *, int32_t *)>;
using PlanesFn = std::function<int32_t(const jmath_xformGrid *, float *, float *, int32_t, int32_t *)>;

// One transform: its generic base (for the batch and the generic grid) and
// its class's own grid entry points.
struct Subject {
    std::string name;
    const jmath_xform *base;
    GridFn grid;
    PlanesFn planes;
    bool roundedPlanes;  // planes within a float ulp, not the batch's bits
};

// The objects every table runs over, built once per test.
class Subjects {
  public:
    Subjects() : spline_(deformtest::lensPairs(30, 9), 0.1) {
        // w = 1e-3 x - 2e-3 y + 1 vanishes through (0, 500), a grid point below.
        perspective_->matrix = jmath_matrix3{1.2, 0.1, 30.0, -0.05, 0.9, 12.0, 1e-3, -2e-3, 1.0};
        const jmath_xformPolarAnnulus ring{320.0, 240.0, 60.0, 200.0, 0.3, 2.8, 1, 0};
        jmath_xformPolar_assignAnnulus(forward_.get(), &ring);
        const jmath_xformPolarAnnulus cut{0.0, 0.0, 1.0, 2.0, 3.0, -3.0, 1, 0};
        jmath_xformPolar_assignAnnulus(inverse_.get(), &cut);
        jmath_xformPolar_getInverse(inverse_.get(), inverse_.get());
        for (int32_t order = 1; order <= 5; ++order) {
            std::vector<jmath_vect> src, dst;
            for (int k = 0; k < 40; ++k) {
                const double x = 17.0 * (k % 7) - 50.0, y = 13.0 * (k / 7) - 40.0 + 0.1 * k;
                src.push_back({x, y});
                dst.push_back({x + 0.01 * x * y - 1e-5 * x * x * x, y - 0.02 * x + 1e-4 * y * y});
            }
            jmath_xformPoly fitted;
            jmath_xformPoly_constructPoints(&fitted, dst.data(), src.data(), 40, order);
            jmath_xformPoly_assign(polys_[order - 1].get(), &fitted);
            jmath_xformPoly_destruct(&fitted);
            if (order > 2) {
                polys_[order - 1]->usePreLinear = 1;
                polys_[order - 1]->usePostLinear = order > 3;
                jmath_xformLinear_initMatrixTransElements(&polys_[order - 1]->preLinear, 1.1, 0.2, -0.1, 0.9, 3, -4);
                jmath_xformLinear_initMatrixTransElements(&polys_[order - 1]->postLinear, 0.5, -0.3, 0.25, 1.5, -1, 2);
            }
        }
        jmath_xformLinear linear;
        jmath_xformLinear_initMatrixTransElements(&linear, 2.0, 0.5, -0.25, 1.5, 10.0, -3.0);
        jmath_xformPtrh_assignLinear(linear_.get(), &linear);

        add("Perspective", perspective_.base(), perspective_.get(), jmath_xformPerspective_mapGrid,
            jmath_xformPerspective_mapGridPlanes);
        add("PolarForward", forward_.base(), forward_.get(), jmath_xformPolar_mapGrid, jmath_xformPolar_mapGridPlanes);
        add("PolarInverse", inverse_.base(), inverse_.get(), jmath_xformPolar_mapGrid, jmath_xformPolar_mapGridPlanes);
        add("PolarInvalid", invalid_.base(), invalid_.get(), jmath_xformPolar_mapGrid, jmath_xformPolar_mapGridPlanes);
        for (int32_t order = 1; order <= 5; ++order)
            add("PolyOrder" + std::to_string(order), &polys_[order - 1].get()->base, polys_[order - 1].get(),
                jmath_xformPoly_mapGrid, jmath_xformPoly_mapGridPlanes);
        add("Deform", spline_.base(), spline_.get(), jmath_xformDeform_mapGrid, jmath_xformDeform_mapGridPlanes);
        const jmath_xform *other = linear_.held();
        add("OtherClass", other, other, jmath_xformGrid_map, jmath_xformGrid_mapPlanes);
    }

    const std::vector<Subject> &all() const { return subjects_; }

  private:
    template <class X>
    void add(std::string name, const jmath_xform *base, const X *object,
             int32_t (*grid)(const X *, const jmath_xformGrid *, jmath_vect *, int32_t *),
             int32_t (*planes)(const X *, const jmath_xformGrid *, float *, float *, int32_t, int32_t *)) {
        const bool rounded = name == "Perspective" || name.rfind("Poly", 0) == 0;
        subjects_.push_back(Subject{
            std::move(name), base, [=](const jmath_xformGrid *g, jmath_vect *o, int32_t *f) { return grid(object, g, o, f); },
            [=](const jmath_xformGrid *g, float *x, float *y, int32_t s, int32_t *f) {
                return planes(object, g, x, y, s, f);
            },
            rounded});
    }

    Perspective perspective_;
    Polar forward_, inverse_, invalid_;
    Poly polys_[5];
    deformtest::Spline spline_;
    orbtest::Handle linear_;
    std::vector<Subject> subjects_;
};

struct Batch {
    std::vector<jmath_vect> images;
    int32_t result = 0;
    int32_t failed = -1;
};

Batch batchOf(const jmath_xform *x, const jmath_xformGrid &g) {
    Batch b;
    for (int32_t j = 0; j < g.height; ++j)
        for (int32_t i = 0; i < g.width; ++i)
            b.images.push_back({g.x0 + static_cast<double>(i) * g.dx, g.y0 + static_cast<double>(j) * g.dy});
    b.result = jmath_xformBatch_mapPoints(x, b.images.data(), b.images.data(), static_cast<int32_t>(b.images.size()),
                                          &b.failed);
    return b;
}

bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Two planes of `stride` floats a row, filled with the sentinel.
struct Planes {
    Planes(int32_t rowStride, int32_t height)
        : stride(rowStride), x(static_cast<size_t>(rowStride) * height + 1, kSentinel), y(x) {}
    int32_t stride;
    std::vector<float> x, y;
};

// The distance from the float f to the double b in float ulps of b, beyond
// `slack` (NaN where one is NaN and the other not; 0 where both are).
double floatUlpsBeyond(float f, double b, double slack) {
    if (std::isnan(f) && std::isnan(b)) return 0.0;
    const float fb = static_cast<float>(b);
    const double ulp = std::nextafter(std::fabs(fb), std::numeric_limits<float>::infinity()) - std::fabs(fb);
    const double beyond = std::fabs(static_cast<double>(f) - b) - slack;
    return beyond <= 0.0 ? 0.0 : beyond / ulp;
}

// Planes within one float ulp of the batch's images (plus kPlaneTerms of the
// largest image coordinate), NaN exactly where they are NaN, the padding
// untouched.
void expectPlanesNear(const Planes &p, const jmath_xformGrid &g, const std::vector<jmath_vect> &images) {
    double scale = 0.0;
    for (const jmath_vect &v : images) scale = std::fmax(scale, std::fmax(std::fabs(v.x), std::fabs(v.y)));
    const double slack = kPlaneTerms * scale;
    double worst = 0.0;
    for (int32_t j = 0; j < g.height; ++j) {
        for (int32_t i = 0; i < p.stride; ++i) {
            const size_t k = static_cast<size_t>(j) * p.stride + i;
            if (i >= g.width) {
                EXPECT_EQ(p.x[k], kSentinel);
                EXPECT_EQ(p.y[k], kSentinel);
                continue;
            }
            const jmath_vect &b = images[static_cast<size_t>(j) * g.width + i];
            const double e = std::fmax(floatUlpsBeyond(p.x[k], b.x, slack), floatUlpsBeyond(p.y[k], b.y, slack));
            worst = std::isnan(e) || std::isnan(worst) ? kNaN : std::fmax(worst, e);
        }
    }
    EXPECT_LE(worst, 1.0);
    EXPECT_EQ(p.x.back(), kSentinel);
    EXPECT_EQ(p.y.back(), kSentinel);
}

void expectPlanesHold(const Planes &p, const jmath_xformGrid &g, const std::vector<jmath_vect> &images) {
    int bad = 0;
    for (int32_t j = 0; j < g.height; ++j) {
        for (int32_t i = 0; i < p.stride; ++i) {
            const size_t k = static_cast<size_t>(j) * p.stride + i;
            const bool inside = i < g.width;
            const float ex = inside ? static_cast<float>(images[static_cast<size_t>(j) * g.width + i].x) : kSentinel;
            const float ey = inside ? static_cast<float>(images[static_cast<size_t>(j) * g.width + i].y) : kSentinel;
            if (!sameFloat(p.x[k], ex) || !sameFloat(p.y[k], ey)) {
                if (++bad <= 3) ADD_FAILURE() << "element (" << i << ", " << j << "): " << p.x[k] << ", " << p.y[k];
            }
        }
    }
    EXPECT_EQ(p.x.back(), kSentinel);
    EXPECT_EQ(p.y.back(), kSentinel);
}

// Sizes around the vector widths and the polar inverse's column block, with
// steps of either sign.
const jmath_xformGrid kGrids[] = {
    {-40.0, 480.0, 8.0, 4.0, 1, 1},   {-40.0, 480.0, 8.0, 4.0, 3, 2},    {-40.0, 480.0, 8.0, 4.0, 37, 7},
    {0.25, 1.5, 0.5, -0.75, 16, 3},   {5.0, -3.0, -0.125, 0.5, 17, 2},   {0.0, 0.0, 0.01, 0.01, 1031, 2},
    {-100.0, 0.5, 0.3, 1.0 / 3.0, 1, 9}};

class GridOnTarget : public ::testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

INSTANTIATE_TEST_SUITE_P(Targets, GridOnTarget, ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const auto &p) { return std::string(hwy::TargetName(p.param)); });

TEST_P(GridOnTarget, EveryClassGivesTheBatchImagesAsPointsAndPlanes) {
    const Subjects subjects;
    for (const Subject &s : subjects.all()) {
        for (const jmath_xformGrid &g : kGrids) {
            SCOPED_TRACE(testing::Message() << s.name << ", " << g.width << " x " << g.height);
            const Batch b = batchOf(s.base, g);
            std::vector<jmath_vect> points(b.images.size(), jmath_vect{7.0, 7.0}), generic(points);
            int32_t failed = -1, genericFailed = -1;
            EXPECT_EQ(s.grid(&g, points.data(), &failed), b.result);
            EXPECT_EQ(failed, b.failed);
            EXPECT_EQ(std::memcmp(points.data(), b.images.data(), points.size() * sizeof(jmath_vect)), 0);
            EXPECT_EQ(jmath_xformGrid_map(s.base, &g, generic.data(), &genericFailed), b.result);
            EXPECT_EQ(genericFailed, b.failed);
            EXPECT_EQ(std::memcmp(generic.data(), b.images.data(), generic.size() * sizeof(jmath_vect)), 0);
            for (const int32_t pad : {0, 5}) {
                Planes own(g.width + pad, g.height), viaGeneric(g.width + pad, g.height);
                failed = genericFailed = -1;
                EXPECT_EQ(s.planes(&g, own.x.data(), own.y.data(), own.stride, &failed), b.result);
                EXPECT_EQ(failed, b.failed);
                const auto expectPlanes = s.roundedPlanes ? expectPlanesNear : expectPlanesHold;
                expectPlanes(own, g, b.images);
                EXPECT_EQ(jmath_xformGrid_mapPlanes(s.base, &g, viaGeneric.x.data(), viaGeneric.y.data(),
                                                    viaGeneric.stride, &genericFailed),
                          b.result);
                EXPECT_EQ(genericFailed, b.failed);
                expectPlanes(viaGeneric, g, b.images);
            }
        }
    }
}

// Planes wider than a row run and a column tile, taller than a band of
// rows, with strides that keep every row's alignment and strides that move
// it, starting at every alignment a float can have within a vector line
// (and, on planes too large to stay in a cache, at one): the tiles' and
// runs' last columns, the bands' last rows and the claims near the planes'
// end are those of the batch, and nothing outside the grid's elements is
// written.
struct WidePlanes {
    jmath_xformGrid grid;
    bool large;  // 2 x 8.7 MB: one alignment, and the polar inverse only
};
// The last is of an odd height, so that its last band ends on a row left
// without a pair.
const WidePlanes kWidePlanes[] = {{{-1.0, 0.0, 0.002, 0.01, 1040, 35}, false},
                                  {{-1.0, 0.25, 0.002, 0.01, 1031, 33}, false},
                                  {{-1.0, 0.0, 0.002, 0.0005, 1040, 2100}, true},
                                  {{-1.0, 0.25, 0.002, 0.0005, 1031, 2101}, true}};

TEST_P(GridOnTarget, WidePlanesAtEveryAlignmentAreTheBatchImages) {
    const Subjects subjects;
    for (const Subject &s : subjects.all()) {
        if (s.name != "Perspective" && s.name != "PolarInverse") continue;
        for (const WidePlanes &w : kWidePlanes) {
            if (w.large && s.name != "PolarInverse") continue;
            const jmath_xformGrid &g = w.grid;
            const Batch b = batchOf(s.base, g);
            ASSERT_EQ(b.failed, 0);
            for (const int32_t pad : {0, 5, 16}) {
                for (const size_t lead : {0, 1, 4, 7, 12, 15}) {
                    if (w.large && (pad == 16 || lead != 4)) continue;
                    SCOPED_TRACE(testing::Message() << s.name << ", " << g.width << " x " << g.height << ", stride "
                                                    << g.width + pad << ", lead " << lead);
                    Planes p(g.width + pad, g.height);
                    std::vector<float> x(lead + p.x.size(), kSentinel), y(x);
                    int32_t failed = -1;
                    EXPECT_EQ(s.planes(&g, x.data() + lead, y.data() + lead, p.stride, &failed), JMATH_OK);
                    EXPECT_EQ(failed, 0);
                    for (size_t k = 0; k < lead; ++k) {
                        EXPECT_EQ(x[k], kSentinel);
                        EXPECT_EQ(y[k], kSentinel);
                    }
                    std::copy(x.begin() + static_cast<std::ptrdiff_t>(lead), x.end(), p.x.begin());
                    std::copy(y.begin() + static_cast<std::ptrdiff_t>(lead), y.end(), p.y.begin());
                    (s.roundedPlanes ? expectPlanesNear : expectPlanesHold)(p, g, b.images);
                }
            }
        }
    }
}

// The monomials x^a y^b of the coefficient arrays, in their order.
constexpr int kMonomialX[22] = {0, 0, 1, 0, 2, 0, 1, 3, 0, 2, 1, 4, 0, 2, 3, 1, 5, 0, 3, 2, 4, 1};
constexpr int kMonomialY[22] = {0, 0, 0, 1, 0, 2, 1, 0, 3, 1, 2, 0, 4, 2, 1, 3, 0, 5, 2, 3, 1, 4};

// An object's image of (x, y) in long double, with the magnitude of the
// terms it sums (the polynomial's |terms| carried through |post|).
void polyLongDouble(const jmath_xformPoly &p, double x, double y, long double out[2], long double terms[2]) {
    long double u = x, v = y;
    if (p.usePreLinear != 0) {
        const jmath_xformLinear &m = p.preLinear;
        u = (long double)m.matrix.a00 * x + (long double)m.matrix.a01 * y + m.tx;
        v = (long double)m.matrix.a10 * x + (long double)m.matrix.a11 * y + m.ty;
    }
    long double sum[2] = {0, 0}, size[2] = {0, 0};
    for (int j = 1; j <= (p.order + 1) * (p.order + 2) / 2; ++j) {
        const long double monomial = std::pow(u, kMonomialX[j]) * std::pow(v, kMonomialY[j]);
        for (int c = 0; c < 2; ++c) {
            sum[c] += p.coefs[2 * j - 1 + c] * monomial;
            size[c] += std::fabs(p.coefs[2 * j - 1 + c] * monomial);
        }
    }
    if (p.usePostLinear == 0) {
        for (int c = 0; c < 2; ++c) out[c] = sum[c], terms[c] = size[c];
        return;
    }
    const jmath_xformLinear &m = p.postLinear;
    out[0] = m.matrix.a00 * sum[0] + m.matrix.a01 * sum[1] + m.tx;
    out[1] = m.matrix.a10 * sum[0] + m.matrix.a11 * sum[1] + m.ty;
    terms[0] = std::fabs(m.matrix.a00) * size[0] + std::fabs(m.matrix.a01) * size[1] + std::fabs(m.tx);
    terms[1] = std::fabs(m.matrix.a10) * size[0] + std::fabs(m.matrix.a11) * size[1] + std::fabs(m.ty);
}

// A lens-like warp of orders 3 and 5 fitted around (c, c) for c from 0 to
// 1e5 (the object in its frames: well scaled), and the same polynomial in
// raw coordinates (the terms grow as c^order and cancel): the planes within
// one float ulp plus kPlaneTerms of the terms, of the batch's images and of
// the long double images alike.
TEST_P(GridOnTarget, PolynomialPlanesFarFromTheOriginHoldTheirBound) {
    for (const int32_t order : {3, 5}) {
        for (const double c : {0.0, 3e3, 1e5}) {
            std::vector<jmath_vect> src, dst;
            for (int k = 0; k < 64; ++k) {
                const double x = c + 40.0 * (k % 8) - 150.0, y = c + 37.0 * (k / 8) - 140.0 + 0.3 * (k % 3);
                const double dx = (x - c) / 200.0, dy = (y - c) / 200.0, r = 1.0 + 0.05 * (dx * dx + dy * dy);
                src.push_back({x, y});
                dst.push_back({c + 200.0 * dx * r + 3.0 * dx * dx * dy, c + 200.0 * dy * r - 2.0 * std::pow(dx, order)});
            }
            Poly framed, raw;
            jmath_xformPoly fitted;
            ASSERT_EQ(jmath_xformPoly_constructPoints(&fitted, dst.data(), src.data(), 64, order), JMATH_OK);
            jmath_xformPoly_assign(framed.get(), &fitted);
            jmath_xformPoly_assign(raw.get(), &fitted);
            jmath_xformPoly_destruct(&fitted);
            ASSERT_EQ(jmath_xformPoly_getRawCoefs(framed.get(), raw->coefs), JMATH_OK);
            raw->usePreLinear = raw->usePostLinear = 0;
            const jmath_xformGrid g{c - 151.5, c - 142.25, 2.75, 3.5, 109, 23};
            for (const Poly *p : {&framed, &raw}) {
                SCOPED_TRACE(testing::Message() << "order " << order << ", centre " << c
                                                << (p == &raw ? ", raw" : ", framed"));
                const Batch b = batchOf(p->base(), g);
                Planes planes(g.width, g.height);
                ASSERT_EQ(jmath_xformPoly_mapGridPlanes(p->get(), &g, planes.x.data(), planes.y.data(), g.width,
                                                        nullptr),
                          JMATH_OK);
                double worstBatch = 0.0, worstExact = 0.0;
                for (int32_t j = 0; j < g.height; ++j) {
                    for (int32_t i = 0; i < g.width; ++i) {
                        const size_t k = static_cast<size_t>(j) * g.width + i;
                        long double exact[2], terms[2];
                        polyLongDouble(*p->get(), g.x0 + i * g.dx, g.y0 + j * g.dy, exact, terms);
                        const float planesAt[2] = {planes.x[k], planes.y[k]};
                        const double batchAt[2] = {b.images[k].x, b.images[k].y};
                        for (int a = 0; a < 2; ++a) {
                            const double slack = kPlaneTerms * static_cast<double>(terms[a]);
                            worstBatch = std::fmax(worstBatch, floatUlpsBeyond(planesAt[a], batchAt[a], slack));
                            worstExact = std::fmax(worstExact,
                                                   floatUlpsBeyond(planesAt[a], static_cast<double>(exact[a]), slack));
                            if (std::isnan(planesAt[a])) worstBatch = worstExact = kNaN;
                        }
                    }
                }
                EXPECT_LE(worstBatch, 1.0);
                EXPECT_LE(worstExact, 1.0);
            }
        }
    }
}

// The size of the terms over a grid: each monomial's coefficient times the
// largest magnitudes its variables reach on the grid (at its corners, the
// pre-map being affine), carried through |post|.
void polyGridTerms(const jmath_xformPoly &p, const jmath_xformGrid &g, long double terms[2]) {
    long double reach[2] = {0, 0};
    for (const int32_t i : {0, g.width - 1}) {
        for (const int32_t j : {0, g.height - 1}) {
            const double x = g.x0 + i * g.dx, y = g.y0 + j * g.dy;
            long double u = x, v = y;
            if (p.usePreLinear != 0) {
                const jmath_xformLinear &m = p.preLinear;
                u = (long double)m.matrix.a00 * x + (long double)m.matrix.a01 * y + m.tx;
                v = (long double)m.matrix.a10 * x + (long double)m.matrix.a11 * y + m.ty;
            }
            reach[0] = std::fmax(reach[0], std::fabs(u));
            reach[1] = std::fmax(reach[1], std::fabs(v));
        }
    }
    long double size[2] = {0, 0};
    for (int j = 1; j <= (p.order + 1) * (p.order + 2) / 2; ++j) {
        const long double monomial = std::pow(reach[0], kMonomialX[j]) * std::pow(reach[1], kMonomialY[j]);
        for (int c = 0; c < 2; ++c) size[c] += std::fabs(p.coefs[2 * j - 1 + c] * monomial);
    }
    if (p.usePostLinear == 0) {
        terms[0] = size[0], terms[1] = size[1];
        return;
    }
    const jmath_xformLinear &m = p.postLinear;
    terms[0] = std::fabs(m.matrix.a00) * size[0] + std::fabs(m.matrix.a01) * size[1] + std::fabs(m.tx);
    terms[1] = std::fabs(m.matrix.a10) * size[0] + std::fabs(m.matrix.a11) * size[1] + std::fabs(m.ty);
}

// Long rows: the planes advance along a row by sums that are formed afresh
// every few hundred columns (fewer on narrower instruction sets), so rows
// just short of, at and just beyond such lengths, an odd one and a padded
// stride; the rows cross x = 0, where the first coordinate cancels. Every
// order, framed and with pre- and post-maps, and a pure power of x on a grid
// from x = 0.5: within one float ulp plus kPlaneTerms of the terms over the
// grid, of the long double images and of the batch's, the padding untouched.
TEST_P(GridOnTarget, PolynomialPlanesHoldTheirBoundAlongLongRows) {
    for (int32_t order = 2; order <= 5; ++order) {
        std::vector<jmath_vect> src, dst;
        for (int k = 0; k < 64; ++k) {
            const double x = -800.0 + 240.0 * (k % 8) + 3.0 * (k / 8), y = -30.0 + 9.0 * (k / 8) + 0.7 * (k % 5);
            const double dx = x / 900.0, dy = y / 900.0, r = 1.0 + 0.04 * (dx * dx + dy * dy);
            src.push_back({x, y});
            dst.push_back({900.0 * dx * r + 2.0 * dx * dx * dy, 900.0 * dy * r - 5.0 * std::pow(dx, order)});
        }
        Poly poly, power;
        jmath_xformPoly fitted;
        ASSERT_EQ(jmath_xformPoly_constructPoints(&fitted, dst.data(), src.data(), 64, order), JMATH_OK);
        jmath_xformPoly_assign(poly.get(), &fitted);
        jmath_xformPoly_assign(power.get(), &fitted);
        jmath_xformPoly_destruct(&fitted);
        if (order % 2 == 1) {
            poly->usePreLinear = poly->usePostLinear = 1;
            jmath_xformLinear_initMatrixTransElements(&poly->preLinear, 1.1, 0.02, -0.01, 0.9, 3, -4);
            jmath_xformLinear_initMatrixTransElements(&poly->postLinear, 0.5, -0.03, 0.025, 1.5, -1, 2);
        }
        // (1e-3 x^order, y): at x near 0 its one term is tiny, while about the
        // grid's centre the expansion's terms are as large as at the far end.
        power->usePreLinear = power->usePostLinear = 0;
        for (int32_t k = 1; k < (order + 1) * (order + 2) + 1; ++k) power->coefs[k] = 0.0;
        power->coefs[2 * (order * (order + 1) / 2 + 1) - 1] = 1e-3;
        power->coefs[2 * 3] = 1.0;
        for (const Poly *object : {&poly, &power}) {
            for (const int32_t width : {255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 2063}) {
                SCOPED_TRACE(testing::Message() << "order " << order << ", width " << width
                                                << (object == &power ? ", power" : ", fitted"));
                const jmath_xformGrid g{object == &power ? 0.5 : -700.3, -2.5, 1545.0 / width, 1.25, width, 2};
                const Batch b = batchOf(object->base(), g);
                Planes planes(width + 3, g.height);
                ASSERT_EQ(jmath_xformPoly_mapGridPlanes(object->get(), &g, planes.x.data(), planes.y.data(),
                                                        planes.stride, nullptr),
                          JMATH_OK);
                long double terms[2];
                polyGridTerms(*object->get(), g, terms);
                double worstBatch = 0.0, worstExact = 0.0;
                for (int32_t j = 0; j < g.height; ++j) {
                    for (int32_t i = 0; i < width; ++i) {
                        const size_t k = static_cast<size_t>(j) * planes.stride + i;
                        long double exact[2], unused[2];
                        polyLongDouble(*object->get(), g.x0 + i * g.dx, g.y0 + j * g.dy, exact, unused);
                        const float planesAt[2] = {planes.x[k], planes.y[k]};
                        const jmath_vect &at = b.images[static_cast<size_t>(j) * width + i];
                        const double batchAt[2] = {at.x, at.y};
                        for (int a = 0; a < 2; ++a) {
                            const double slack = kPlaneTerms * static_cast<double>(terms[a]);
                            worstBatch = std::fmax(worstBatch, floatUlpsBeyond(planesAt[a], batchAt[a], slack));
                            worstExact = std::fmax(
                                worstExact, floatUlpsBeyond(planesAt[a], static_cast<double>(exact[a]), slack));
                            if (std::isnan(planesAt[a])) worstBatch = worstExact = kNaN;
                        }
                    }
                    for (int32_t i = width; i < planes.stride; ++i) {
                        EXPECT_EQ(planes.x[static_cast<size_t>(j) * planes.stride + i], kSentinel);
                        EXPECT_EQ(planes.y[static_cast<size_t>(j) * planes.stride + i], kSentinel);
                    }
                }
                EXPECT_LE(worstBatch, 1.0);
                EXPECT_LE(worstExact, 1.0);
            }
        }
    }
}

// The grids above do reach the failure rules: the perspective one crosses
// its vanishing line, the invalid polar object fails everywhere.
TEST(GridFailures, FailingPointsAreNaNWithTheirCodeAndCount) {
    const Subjects subjects;
    const jmath_xformGrid g = kGrids[2];
    for (const Subject &s : subjects.all()) {
        if (s.name != "Perspective" && s.name != "PolarInvalid") continue;
        SCOPED_TRACE(s.name);
        std::vector<jmath_vect> points(static_cast<size_t>(g.width) * g.height);
        int32_t failed = -1;
        const int32_t result = s.grid(&g, points.data(), &failed);
        int32_t nans = 0;
        for (const jmath_vect &p : points) nans += std::isnan(p.x) && std::isnan(p.y);
        EXPECT_GT(failed, 0);
        EXPECT_EQ(nans, failed);
        EXPECT_EQ(result, s.name == "Perspective" ? JMATH_ERR_DEGENERATE : JMATH_ERR_SINGULAR);
        if (s.name == "PolarInvalid") {
            EXPECT_EQ(failed, g.width * g.height);
        }
    }
}

// ---- Refusals ----------------------------------------------------------------

struct BadRequest {
    const char *name;
    jmath_xformGrid grid;
    int32_t strideLess;  // the plane stride below the width by this much
    bool nullOutput;
    int32_t code;
};
const BadRequest kBadRequests[] = {
    {"ZeroWidth", {0, 0, 1, 1, 0, 4}, 0, false, JMATH_ERR_BAD_ARGUMENT},
    {"NegativeHeight", {0, 0, 1, 1, 4, -1}, 0, false, JMATH_ERR_BAD_ARGUMENT},
    {"TooManyPoints", {0, 0, 1, 1, 65536, 65536}, 0, false, JMATH_ERR_BAD_ARGUMENT},
    {"NaNOrigin", {kNaN, 0, 1, 1, 4, 4}, 0, false, JMATH_ERR_BAD_ARGUMENT},
    {"InfiniteOriginY", {0, -kInf, 1, 1, 4, 4}, 0, false, JMATH_ERR_BAD_ARGUMENT},
    {"InfiniteStep", {0, 0, kInf, 1, 4, 4}, 0, false, JMATH_ERR_BAD_ARGUMENT},
    {"NaNStepY", {0, 0, 1, kNaN, 4, 4}, 0, false, JMATH_ERR_BAD_ARGUMENT},
    {"StrideBelowWidth", {0, 0, 1, 1, 4, 4}, 1, false, JMATH_ERR_BAD_ARGUMENT},
    {"NullOutput", {0, 0, 1, 1, 4, 4}, 0, true, JMATH_ERR_NULL_ARGUMENT},
};

TEST(GridRefusals, BadRequestsWriteNothing) {
    const Subjects subjects;
    for (const Subject &s : subjects.all()) {
        for (const BadRequest &r : kBadRequests) {
            SCOPED_TRACE(testing::Message() << s.name << ", " << r.name);
            std::vector<jmath_vect> points(64, jmath_vect{7.0, 7.0});
            std::vector<float> x(64, kSentinel), y(64, kSentinel);
            int32_t failed = -5;
            if (r.strideLess == 0) {
                EXPECT_EQ(s.grid(&r.grid, r.nullOutput ? nullptr : points.data(), &failed), r.code);
                EXPECT_EQ(jmath_xformGrid_map(s.base, &r.grid, r.nullOutput ? nullptr : points.data(), &failed), r.code);
            }
            const int32_t stride = (r.grid.width > 0 ? r.grid.width : 1) - r.strideLess;
            EXPECT_EQ(s.planes(&r.grid, x.data(), r.nullOutput ? nullptr : y.data(), stride, &failed), r.code);
            EXPECT_EQ(jmath_xformGrid_mapPlanes(s.base, &r.grid, r.nullOutput ? nullptr : x.data(), y.data(), stride,
                                                &failed),
                      r.code);
            double maxError = -1.0;
            EXPECT_EQ(jmath_xformGrid_mapApprox(s.base, &r.grid, 0.1, x.data(), r.nullOutput ? nullptr : y.data(),
                                                stride, &maxError, &failed),
                      r.code);
            EXPECT_EQ(failed, -5);
            EXPECT_EQ(maxError, -1.0);
            for (size_t k = 0; k < 64; ++k) {
                EXPECT_EQ(points[k].x, 7.0);
                EXPECT_EQ(x[k], kSentinel);
                EXPECT_EQ(y[k], kSentinel);
            }
        }
        int32_t failed = -5;
        jmath_vect p;
        float f;
        EXPECT_EQ(s.grid(nullptr, &p, &failed), JMATH_ERR_NULL_ARGUMENT);
        EXPECT_EQ(s.planes(nullptr, &f, &f, 1, &failed), JMATH_ERR_NULL_ARGUMENT);
        EXPECT_EQ(failed, -5);
    }
    const jmath_xformGrid g{0, 0, 1, 1, 1, 1};
    jmath_vect p;
    float f;
    EXPECT_EQ(jmath_xformGrid_map(nullptr, &g, &p, nullptr), JMATH_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_xformGrid_mapPlanes(nullptr, &g, &f, &f, 1, nullptr), JMATH_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_xformGrid_mapApprox(nullptr, &g, 0.1, &f, &f, 1, nullptr, nullptr), JMATH_ERR_NULL_ARGUMENT);
}

TEST(GridRefusals, ToleranceMustBeFiniteAndPositive) {
    Perspective h;
    const jmath_xformGrid g{0, 0, 1, 1, 4, 4};
    for (const double tolerance : {0.0, -0.0, -1.0, kNaN, kInf}) {
        SCOPED_TRACE(tolerance);
        std::vector<float> x(16, kSentinel), y(16, kSentinel);
        int32_t failed = -5;
        EXPECT_EQ(jmath_xformGrid_mapApprox(h.base(), &g, tolerance, x.data(), y.data(), 4, nullptr, &failed),
                  JMATH_ERR_BAD_ARGUMENT);
        EXPECT_EQ(failed, -5);
        for (size_t k = 0; k < 16; ++k) EXPECT_EQ(x[k], kSentinel);
    }
}

// ---- The polar unwrapping ------------------------------------------------------

// Each annulus in both angle directions: pixel centres at half steps, so that
// the outer pixel edges meet the sector's ends and circles; the image point
// of each pixel centre at the angle and radius that says, by atan2 and
// hypot; the same planes from a forward object as from its inverse.
TEST(GridUnwrap, PixelsCoverTheSectorExactly) {
    const jmath_xformPolarAnnulus rings[] = {{320.0, 240.0, 60.0, 200.0, 0.3, 2.8, 1, 0},
                                             {320.0, 240.0, 60.0, 200.0, 0.3, 2.8, 0, 0},
                                             {-50.0, 1e3, 10.0, 400.0, 3.0, -3.0, 1, 0}};
    const int32_t width = 67, height = 13;
    for (const jmath_xformPolarAnnulus &ring : rings) {
        SCOPED_TRACE(testing::Message() << ring.startAngle << " to " << ring.endAngle << ", " << ring.isAngleIncreasing);
        Polar forward, inverse;
        ASSERT_GE(jmath_xformPolar_assignAnnulus(forward.get(), &ring), 0);
        ASSERT_GE(jmath_xformPolar_getInverse(forward.get(), inverse.get()), 0);
        jmath_xformGrid g;
        ASSERT_EQ(jmath_xformPolar_getUnwrapGrid(forward.get(), width, height, &g), JMATH_OK);
        const double r = forward->outerRadius, arc = r * (forward->endAngle - forward->startAngle);
        const double depth = r - forward->innerRadius;
        EXPECT_EQ(g.width, width);
        EXPECT_EQ(g.height, height);
        EXPECT_NEAR(g.x0 - 0.5 * g.dx, 0.0, 1e-12 * std::fabs(arc));
        EXPECT_NEAR(g.x0 + (width - 0.5) * g.dx, arc, 1e-12 * std::fabs(arc));
        EXPECT_NEAR(g.y0 - 0.5 * g.dy, 0.0, 1e-12 * depth);
        EXPECT_NEAR(g.y0 + (height - 0.5) * g.dy, depth, 1e-12 * depth);

        Planes fromForward(width, height), fromInverse(width, height);
        int32_t failed = -1;
        ASSERT_EQ(jmath_xformPolar_mapUnwrapGrid(forward.get(), width, height, fromForward.x.data(),
                                                 fromForward.y.data(), width, &failed),
                  JMATH_OK);
        EXPECT_EQ(failed, 0);
        ASSERT_EQ(jmath_xformPolar_mapUnwrapGrid(inverse.get(), width, height, fromInverse.x.data(),
                                                 fromInverse.y.data(), width, nullptr),
                  JMATH_OK);
        EXPECT_EQ(fromForward.x, fromInverse.x);
        EXPECT_EQ(fromForward.y, fromInverse.y);

        std::vector<jmath_vect> points(static_cast<size_t>(width) * height);
        ASSERT_EQ(jmath_xformPolar_mapGrid(inverse.get(), &g, points.data(), nullptr), JMATH_OK);
        for (const int32_t i : {0, width / 2, width - 1}) {
            for (const int32_t j : {0, height - 1}) {
                const jmath_vect p = points[static_cast<size_t>(j) * width + i];
                const double angle = forward->startAngle + (i + 0.5) * (forward->endAngle - forward->startAngle) / width;
                const double rho = r - (j + 0.5) * depth / height;
                const double da = std::remainder(std::atan2(p.y - forward->centerY, p.x - forward->centerX) - angle,
                                                 2.0 * std::numbers::pi);
                EXPECT_LE(std::fabs(da) * rho, kUnwrapRelative * r) << i << ", " << j;
                EXPECT_LE(std::fabs(std::hypot(p.x - forward->centerX, p.y - forward->centerY) - rho),
                          kUnwrapRelative * r)
                    << i << ", " << j;
            }
        }
    }
}

TEST(GridUnwrap, RefusesBadSizesAndInvalidObjects) {
    Polar valid, invalid;
    const jmath_xformPolarAnnulus ring{0.0, 0.0, 1.0, 2.0, 0.0, 1.0, 1, 0};
    ASSERT_GE(jmath_xformPolar_assignAnnulus(valid.get(), &ring), 0);
    jmath_xformGrid g{1, 2, 3, 4, 5, 6};
    const jmath_xformGrid before = g;
    EXPECT_EQ(jmath_xformPolar_getUnwrapGrid(valid.get(), 0, 4, &g), JMATH_ERR_BAD_ARGUMENT);
    EXPECT_EQ(jmath_xformPolar_getUnwrapGrid(valid.get(), 4, -2, &g), JMATH_ERR_BAD_ARGUMENT);
    EXPECT_EQ(jmath_xformPolar_getUnwrapGrid(invalid.get(), 4, 4, &g), JMATH_ERR_SINGULAR);
    EXPECT_EQ(jmath_xformPolar_getUnwrapGrid(valid.get(), 4, 4, nullptr), JMATH_ERR_NULL_ARGUMENT);
    EXPECT_EQ(std::memcmp(&g, &before, sizeof g), 0);
    std::vector<float> x(16, kSentinel), y(16, kSentinel);
    EXPECT_EQ(jmath_xformPolar_mapUnwrapGrid(valid.get(), 4, 4, x.data(), y.data(), 3, nullptr), JMATH_ERR_BAD_ARGUMENT);
    EXPECT_EQ(jmath_xformPolar_mapUnwrapGrid(invalid.get(), 4, 4, x.data(), y.data(), 4, nullptr), JMATH_ERR_SINGULAR);
    for (size_t k = 0; k < 16; ++k) EXPECT_EQ(x[k], kSentinel);
}

// ---- The approximate grid -------------------------------------------------------

// Smooth maps of destination units near one pixel a step: every corner of
// the lattice exact, the reported error within the tolerance, and (what
// these smooth maps give, beyond the guarantee at the check points) the
// true error over the whole grid within it too.
TEST(GridApprox, WithinTheToleranceOfTheExactMap) {
    deformtest::Spline spline(deformtest::lensPairs(60, 3, 0.5), 0.05), bumpy(deformtest::lensPairs(60, 3, 4.0), 0.05);
    ASSERT_GE(spline.result(), 0);
    ASSERT_GE(bumpy.result(), 0);
    Perspective h;
    h->matrix = jmath_matrix3{1.1, 0.05, 8.0, -0.03, 0.95, 4.0, 2e-4, -1e-4, 1.0};
    Polar unwrap;
    const jmath_xformPolarAnnulus ring{320.0, 240.0, 30.0, 220.0, -3.0, 3.0, 1, 0};
    jmath_xformPolar_assignAnnulus(unwrap.get(), &ring);
    jmath_xformPolar_getInverse(unwrap.get(), unwrap.get());
    // rough: bumps of 4 units between control points 70 apart, finer than a
    // cell of 32 steps of 1.6 or 6.4 units; only the check points are held
    // there.
    struct Case {
        const char *name;
        const jmath_xform *base;
        jmath_xformGrid grid;
        bool rough;
    };
    const Case cases[] = {
        {"Deform", spline.base(), {3.0, 5.0, 1.6, 1.2, 200, 197}, false},
        {"DeformRough", bumpy.base(), {3.0, 5.0, 1.6, 1.2, 200, 197}, true},
        {"DeformRougher", bumpy.base(), {3.0, 5.0, 6.4, 4.8, 100, 97}, true},
        {"DeformOdd", spline.base(), {0.0, 0.0, 1.0, 1.0, 33, 1}, false},
        {"DeformOnePoint", spline.base(), {100.0, 100.0, 1.0, 1.0, 1, 1}, false},
        {"Perspective", h.base(), {0.0, 0.0, 1.0, 1.0, 130, 70}, false},
        {"PolarInverse", unwrap.base(), {0.0, 0.0, 10.0, 1.0, 131, 150}, false},
    };
    for (const Case &c : cases) {
        for (const double tolerance : {0.5, 0.05, 0.005}) {
            SCOPED_TRACE(testing::Message() << c.name << ", tolerance " << tolerance);
            const jmath_xformGrid &g = c.grid;
            const Batch exact = batchOf(c.base, g);
            ASSERT_EQ(exact.failed, 0);
            const int32_t stride = g.width + 3;
            Planes p(stride, g.height);
            double maxError = -1.0;
            int32_t failed = -1;
            ASSERT_EQ(jmath_xformGrid_mapApprox(c.base, &g, tolerance, p.x.data(), p.y.data(), stride, &maxError,
                                                &failed),
                      JMATH_OK);
            EXPECT_EQ(failed, 0);
            EXPECT_GE(maxError, 0.0);
            EXPECT_LE(maxError, 0.5 * tolerance);
            double worst = 0.0;
            for (int32_t j = 0; j < g.height; ++j) {
                for (int32_t i = 0; i < g.width; ++i) {
                    const jmath_vect e = exact.images[static_cast<size_t>(j) * g.width + i];
                    const size_t k = static_cast<size_t>(j) * stride + i;
                    const double err = std::hypot(p.x[k] - e.x, p.y[k] - e.y);
                    worst = std::max(worst, std::isnan(err) ? kInf : err);
                    const bool corner = (i % 32 == 0 || i == g.width - 1) && (j % 32 == 0 || j == g.height - 1);
                    if (corner) {
                        EXPECT_EQ(p.x[k], static_cast<float>(e.x)) << i << ", " << j;
                        EXPECT_EQ(p.y[k], static_cast<float>(e.y)) << i << ", " << j;
                    }
                }
                EXPECT_EQ(p.x[static_cast<size_t>(j) * stride + g.width], kSentinel);
            }
            // The float planes' own rounding comes on top of the interpolation.
            if (!c.rough) {
                EXPECT_LE(worst, tolerance + kFloatRounding);
            }
        }
    }
}

// A grid across a homography's vanishing line: the failing points the
// checks meet are cut down to, written as NaN and counted, with their code.
TEST(GridApprox, FailingPointsAreWrittenAsNaNAndCounted) {
    Perspective h;
    h->matrix = jmath_matrix3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0};  // w = x: fails on x = 0
    const jmath_xformGrid g{-20.0, 0.0, 1.0, 1.0, 41, 37};
    Planes p(g.width, g.height);
    int32_t failed = -1;
    const int32_t result =
        jmath_xformGrid_mapApprox(h.base(), &g, 0.01, p.x.data(), p.y.data(), g.width, nullptr, &failed);
    int32_t nans = 0;
    for (int32_t k = 0; k < g.width * g.height; ++k) nans += std::isnan(p.x[k]) && std::isnan(p.y[k]);
    EXPECT_EQ(failed, g.height);  // the column x = 0
    EXPECT_EQ(nans, failed);
    EXPECT_EQ(result, JMATH_ERR_DEGENERATE);
    for (int32_t j = 0; j < g.height; ++j) EXPECT_TRUE(std::isnan(p.x[static_cast<size_t>(j) * g.width + 20]));
}

TEST(GridApprox, UnsolvedDeformationIsSolvedOnceAndAllocationFailuresLeaveNothing) {
    const deformtest::Pairs pairs = deformtest::lensPairs(20, 5);
    const jmath_xformGrid g{0.0, 0.0, 10.0, 10.0, 40, 30};
    Planes solvedPlanes(g.width, g.height);
    deformtest::Spline solved(pairs, 0.1);
    ASSERT_GE(solved.result(), 0);
    ASSERT_EQ(jmath_xformGrid_mapApprox(solved.base(), &g, 0.05, solvedPlanes.x.data(), solvedPlanes.y.data(), g.width,
                                        nullptr, nullptr),
              JMATH_OK);
    orbtest::expectAllocationFailuresHandled([&] {
        deformtest::Spline spline(pairs, 0.1);
        if (spline.result() < 0) return spline.result();
        deformtest::makeUnsolved(spline.get());
        Planes p(g.width, g.height);
        const int32_t r =
            jmath_xformGrid_mapApprox(spline.base(), &g, 0.05, p.x.data(), p.y.data(), g.width, nullptr, nullptr);
        if (r >= 0) {
            EXPECT_EQ(p.x, solvedPlanes.x);
            EXPECT_EQ(p.y, solvedPlanes.y);
        }
        return r;
    });
}

// ---- The C++ face ----------------------------------------------------------------

// The spans are checked against the grid before the library is called; what
// fits gives the C function's planes.
TEST(GridCpp, SpansAreCheckedAndGiveTheCPlanes) {
    orbnlxf::Perspective h;
    h.c().matrix = jmath_matrix3{1.1, 0.05, 8.0, -0.03, 0.95, 4.0, 2e-4, -1e-4, 1.0};
    const orbnlxf::Grid g{0.5, 1.5, 2.0, 3.0, 19, 4};
    const int32_t stride = 21;
    Planes c(stride, g.height), cpp(stride, g.height);
    ASSERT_EQ(jmath_xformPerspective_mapGridPlanes(&h.c(), &g, c.x.data(), c.y.data(), stride, nullptr), JMATH_OK);
    // The planes' last row needs only the width.
    const size_t need = static_cast<size_t>(g.height - 1) * stride + static_cast<size_t>(g.width);
    EXPECT_EQ(h.tryMap(g, orbnlxf::Span<float>(cpp.x.data(), need), orbnlxf::Span<float>(cpp.y.data(), need), stride),
              JMATH_OK);
    EXPECT_EQ(cpp.x, c.x);
    EXPECT_EQ(cpp.y, c.y);
    Planes untouched(stride, g.height);
    EXPECT_EQ(h.tryMap(g, orbnlxf::Span<float>(untouched.x.data(), need - 1),
                       orbnlxf::Span<float>(untouched.y.data(), need), stride),
              JMATH_ERR_BAD_SHAPE);
    std::vector<jmath_vect> points(static_cast<size_t>(g.width) * g.height - 1);
    EXPECT_EQ(h.tryMap(g, orbnlxf::Span<jmath_vect>(points.data(), points.size())), JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(untouched.x, std::vector<float>(untouched.x.size(), kSentinel));
    double maxError = -1.0;
    EXPECT_EQ(h.tryMapApprox(g, 0.1, orbnlxf::Span<float>(cpp.x.data(), need), orbnlxf::Span<float>(cpp.y.data(), need),
                             stride, &maxError),
              JMATH_OK);
    EXPECT_LE(maxError, 0.05);
    orbnlxf::Polar polar = orbnlxf::Polar::fromAnnulus(jmath_xformPolarAnnulus{0.0, 0.0, 1.0, 2.0, 0.0, 1.0, 1, 0});
    std::vector<float> ux(12), uy(12);
    EXPECT_EQ(polar.tryMapUnwrap(4, 3, orbnlxf::Span<float>(ux.data(), 12), orbnlxf::Span<float>(uy.data(), 12)),
              JMATH_OK);
    EXPECT_EQ(polar.tryMapUnwrap(4, 3, orbnlxf::Span<float>(ux.data(), 11), orbnlxf::Span<float>(uy.data(), 12)),
              JMATH_ERR_BAD_SHAPE);
}

}  // namespace
