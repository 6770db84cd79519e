// Raw coefficients of a polynomial between two affine maps:
//
//     R(x, y) = post(P(pre(x, y))),   pre(x, y) = (u, v) = (a x + b y + t, c x + d y + s),
//
// expanded by multiplying out the powers u^p v^q of the two linear forms and
// summing them with P's coefficients, then applying post to the two outputs.
// Far from the origin the raw coefficients are sums of large terms (u^5 of
// u = (x - 1e7) / 512 has a constant of 3e20), so every step runs in
// double-double arithmetic (a pair hi + lo carrying about 106 bits; Dekker's
// products and Knuth's sums, exact in IEEE double arithmetic without fused
// operations, which the build turns off) and each raw coefficient is rounded
// to double once, at the end. Cost: about 30 products of a polynomial by a
// linear form and 21 scaled additions at order 5, a few thousand
// double-double operations, no allocation. NaN and infinities propagate.

#include "poly/polyEval.h"
#include "poly/polyFit.h"

#include <cmath>

namespace {

using orbnlxf::kMaxPolyOrder;
using orbnlxf::kPolyMonomial;
using orbnlxf::polyMonomials;

struct Dd {
    double hi;
    double lo;
};

// a = hi + lo with hi of at most 26 significant bits (Veltkamp), so that
// the products of halves are exact. Values near the top of the range are
// split scaled down by a power of two, where the splitter's product cannot
// overflow.
void split(double a, double &hi, double &lo) {
    constexpr double kSplitter = 134217729.0;  // 2^27 + 1
    constexpr double kSplitLimit = 0x1p995;
    constexpr double kDown = 0x1p-28, kUp = 0x1p28;
    if (std::fabs(a) > kSplitLimit) {
        const double scaled = a * kDown;
        const double t = kSplitter * scaled;
        const double h = t - (t - scaled);
        hi = h * kUp;
        lo = (scaled - h) * kUp;
        return;
    }
    const double t = kSplitter * a;
    hi = t - (t - a);
    lo = a - hi;
}

// s + e = a + b exactly, given |a| >= |b| or a = 0.
Dd quickTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// s + e = a + b exactly.
Dd twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// p + e = a b exactly (barring underflow).
Dd twoProd(double a, double b) {
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

Dd add(Dd a, Dd b) {
    Dd s = twoSum(a.hi, b.hi);
    const Dd t = twoSum(a.lo, b.lo);
    s = quickTwoSum(s.hi, s.lo + t.hi);
    return quickTwoSum(s.hi, s.lo + t.lo);
}

Dd mul(Dd a, Dd b) {
    const Dd p = twoProd(a.hi, b.hi);
    return quickTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

constexpr Dd kZero = {0.0, 0.0};

// A polynomial of degree at most 5 in x and y: c[i][k] is the coefficient
// of x^i y^k (entries with i + k > 5 unused).
struct Poly2 {
    Dd c[kMaxPolyOrder + 1][kMaxPolyOrder + 1];
};

void clear(Poly2 &p) {
    for (auto &row : p.c)
        for (Dd &e : row) e = kZero;
}

// The linear form a x + b y + t.
struct Linear {
    Dd a, b, t;
};

// out = p l, for p of degree at most `degree` < 5 (out may not be p).
void mulLinear(const Poly2 &p, int32_t degree, const Linear &l, Poly2 &out) {
    for (int32_t i = 0; i <= degree + 1; ++i) {
        for (int32_t k = 0; i + k <= degree + 1; ++k) {
            Dd e = i + k <= degree ? mul(p.c[i][k], l.t) : kZero;
            if (i >= 1) e = add(e, mul(p.c[i - 1][k], l.a));
            if (k >= 1) e = add(e, mul(p.c[i][k - 1], l.b));
            out.c[i][k] = e;
        }
    }
}

// sum += f p, over degree at most `degree`.
void addScaled(Poly2 &sum, double f, const Poly2 &p, int32_t degree) {
    if (f == 0.0) return;  // nothing to add; keeps exact zeros exact
    const Dd ff = {f, 0.0};
    for (int32_t i = 0; i <= degree; ++i)
        for (int32_t k = 0; i + k <= degree; ++k) sum.c[i][k] = add(sum.c[i][k], mul(ff, p.c[i][k]));
}

Linear linearOf(double a, double b, double t) { return {{a, 0.0}, {b, 0.0}, {t, 0.0}}; }

}  // namespace

namespace orbnlxf {

void polyExpandRaw(const double *coefs, int32_t order, const jmath_xformLinear *pre, const jmath_xformLinear *post,
                   double *raw) {
    const Linear u = pre != nullptr ? linearOf(pre->matrix.a00, pre->matrix.a01, pre->tx) : linearOf(1.0, 0.0, 0.0);
    const Linear v = pre != nullptr ? linearOf(pre->matrix.a10, pre->matrix.a11, pre->ty) : linearOf(0.0, 1.0, 0.0);

    // Monomial j of P is u^p v^q: walk p up by factors of u, and from each
    // u^p walk q up by factors of v, adding each power with P's coefficients.
    Poly2 sumX, sumY, uPower, term, next;
    clear(sumX);
    clear(sumY);
    clear(uPower);
    uPower.c[0][0] = {1.0, 0.0};
    const int32_t monomials = polyMonomials(order);
    for (int32_t p = 0; p <= order; ++p) {
        term = uPower;
        for (int32_t q = 0; p + q <= order; ++q) {
            const int32_t j = orbnlxf::polyMonomialIndex(p, q);
            addScaled(sumX, coefs[2 * j - 1], term, p + q);
            addScaled(sumY, coefs[2 * j], term, p + q);
            if (p + q < order) {
                mulLinear(term, p + q, v, next);
                term = next;
            }
        }
        if (p < order) {
            mulLinear(uPower, p, u, next);
            uPower = next;
        }
    }

    // post mixes the two outputs: X' = a X + b Y + t, Y' = c X + d Y + s.
    raw[0] = 0.0;
    for (int32_t j = 1; j <= monomials; ++j) {
        const int32_t i = kPolyMonomial[j].x, k = kPolyMonomial[j].y;
        Dd x = sumX.c[i][k], y = sumY.c[i][k];
        if (post != nullptr) {
            const jmath_matrix &m = post->matrix;
            Dd px = add(mul({m.a00, 0.0}, x), mul({m.a01, 0.0}, y));
            Dd py = add(mul({m.a10, 0.0}, x), mul({m.a11, 0.0}, y));
            if (j == 1) {
                px = add(px, {post->tx, 0.0});
                py = add(py, {post->ty, 0.0});
            }
            x = px;
            y = py;
        }
        raw[2 * j - 1] = x.hi + x.lo;
        raw[2 * j] = y.hi + y.lo;
    }
}

}  // namespace orbnlxf
