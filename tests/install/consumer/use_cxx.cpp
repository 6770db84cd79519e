// A C++ caller of the installed library: a polynomial fitted to an exact
// quadratic map, reached through a shared handle.
#include <orbnlxf/orbnlxf.h>
#include <orbnlxf/version.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Far above the rounding of an exact order-2 fit to 25 pairs, far below any
// wrong mapping.
constexpr double kMapTol = 1e-8;

jmath_vect quadratic(const jmath_vect &p) {
    return {p.x + 0.01 * p.x * p.y + 3.0, p.y - 0.02 * p.x * p.x + 0.5 * p.x};
}

}  // namespace

int main() {
    std::vector<jmath_vect> src, dst;
    for (int i = 0; i < 25; ++i) {
        src.push_back({10.0 * (i % 5), 7.0 * (i / 5)});
        dst.push_back(quadratic(src.back()));
    }
    jmath_xformPoly poly;
    if (jmath_xformPoly_constructPoints(&poly, dst.data(), src.data(), static_cast<int32_t>(src.size()), 2) < 0)
        return 1;
    jmath_xformPtrh handle;
    const int32_t held = jmath_xformPtrh_constructPoly(&handle, &poly);
    jmath_xformPoly_destruct(&poly);
    if (held < 0) return 2;
    jmath_xform *xform = nullptr;
    if (jmath_xformPtrh_get(&handle, &xform) < 0 || xform == nullptr) return 3;
    const jmath_vect at{13.0, 9.0}, expected = quadratic(at);
    jmath_vect q{0.0, 0.0};
    int32_t isLinear = 1;
    const bool mapped = jmath_xform_mapPoint(xform, &at, &q) >= 0 && jmath_xform_getIsLinear(xform, &isLinear) >= 0;
    jmath_xformPtrh_destruct(&handle);
    const double err = std::hypot(q.x - expected.x, q.y - expected.y);
    if (!mapped || isLinear || !(err <= kMapTol)) {
        std::printf("(13, 9) -> (%g, %g), expected (%g, %g), linear %d\n", q.x, q.y, expected.x, expected.y,
                    static_cast<int>(isLinear));
        return 4;
    }
    int32_t major = -1;
    jmath_xformLibrary_getVersion(&major, nullptr, nullptr);
    std::printf("use_cxx: orbnlxf %d ok\n", static_cast<int>(major));
    return major == ORBNLXF_VERSION_MAJOR ? 0 : 5;
}
