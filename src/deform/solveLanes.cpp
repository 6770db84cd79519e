// The spline's O(n^2) steps in SIMD lanes (the system's kernel values, and
// update's products); see solveLanes.h.
//
// Both are bound by memory or by the logarithm, never by control flow: the
// product reads each row once for both coordinates (four partial sums per
// row, so the adds do not wait on each other), its symmetric form reads one
// triangle and adds each entry to its row and to its mirror's (half the
// memory traffic, which is what bounds it), and the kernel product visits
// each pair of centres once, adding its term to the row it sits in (lane
// sums) and to the mirrored row (a vector read-modify-write of the later
// rows' sums). A row's last pairs, fewer than one vector, run in scalar
// arithmetic: a masked vector overlapping the pairs already done was slower,
// its read-modify-write of the row sums defeating store forwarding.
//
// Windows: nothing here is over-aligned and no vector crosses a call (see
// kernel.cpp).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "deform/solveLanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <cstddef>

#include "deform/kernel.h"
#include "deform/solveLanes.h"

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

// Rows between two moves of the mirrored sums into the results.
constexpr size_t kMirrorBlock = 64;

}  // namespace

void multiplyRowsTwiceLanes(const double *const *rows, int32_t rowCount, int32_t n, const double *tx,
                            const double *ty, double *cx, double *cy) {
    const Df df;
    const size_t lanes = hn::Lanes(df);
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    for (int32_t l = 0; l < rowCount; ++l) {
        const double *row = rows[l];
        Vd ax = hn::Zero(df), ay = hn::Zero(df), bx = hn::Zero(df), by = hn::Zero(df);
        size_t m = 0;
        for (; m + 2 * lanes <= count; m += 2 * lanes) {
            const Vd r0 = hn::LoadU(df, row + m), r1 = hn::LoadU(df, row + m + lanes);
            ax = hn::MulAdd(r0, hn::LoadU(df, tx + m), ax);
            ay = hn::MulAdd(r0, hn::LoadU(df, ty + m), ay);
            bx = hn::MulAdd(r1, hn::LoadU(df, tx + m + lanes), bx);
            by = hn::MulAdd(r1, hn::LoadU(df, ty + m + lanes), by);
        }
        if (m + lanes <= count) {
            const Vd r0 = hn::LoadU(df, row + m);
            ax = hn::MulAdd(r0, hn::LoadU(df, tx + m), ax);
            ay = hn::MulAdd(r0, hn::LoadU(df, ty + m), ay);
            m += lanes;
        }
        double sx = hn::GetLane(hn::SumOfLanes(df, hn::Add(ax, bx)));
        double sy = hn::GetLane(hn::SumOfLanes(df, hn::Add(ay, by)));
        for (; m < count; ++m) {
            sx += row[m] * tx[m];
            sy += row[m] * ty[m];
        }
        cx[l] = sx;
        cy[l] = sy;
    }
}

// Four rows i .. i + 3 of the symmetric product at once: each vector of the
// mirrored sums is read and written once for all four rows, and the block's
// own 4 x 4 triangle adds straight to the four row sums.
void symmetricFourRows(const double *const *rows, size_t i, size_t count, const double *tx, const double *ty,
                       double *mx, double *my, double *sx, double *sy) {
    const Df df;
    const size_t lanes = hn::Lanes(df);
    const double *r0 = rows[i], *r1 = rows[i + 1], *r2 = rows[i + 2], *r3 = rows[i + 3];
    for (size_t r = 0; r < 4; ++r) {
        const double *row = rows[i + r];
        sx[r] += row[i + r] * tx[i + r];
        sy[r] += row[i + r] * ty[i + r];
        for (size_t c = r + 1; c < 4; ++c) {
            sx[r] += row[i + c] * tx[i + c];
            sy[r] += row[i + c] * ty[i + c];
            sx[c] += row[i + c] * tx[i + r];
            sy[c] += row[i + c] * ty[i + r];
        }
    }
    const Vd x0 = hn::Set(df, tx[i]), x1 = hn::Set(df, tx[i + 1]), x2 = hn::Set(df, tx[i + 2]),
             x3 = hn::Set(df, tx[i + 3]);
    const Vd y0 = hn::Set(df, ty[i]), y1 = hn::Set(df, ty[i + 1]), y2 = hn::Set(df, ty[i + 2]),
             y3 = hn::Set(df, ty[i + 3]);
    Vd ax0 = hn::Zero(df), ax1 = hn::Zero(df), ax2 = hn::Zero(df), ax3 = hn::Zero(df);
    Vd ay0 = hn::Zero(df), ay1 = hn::Zero(df), ay2 = hn::Zero(df), ay3 = hn::Zero(df);
    size_t j = i + 4;
    for (; j + lanes <= count; j += lanes) {
        const Vd tvx = hn::LoadU(df, tx + j), tvy = hn::LoadU(df, ty + j);
        const Vd s0 = hn::LoadU(df, r0 + j), s1 = hn::LoadU(df, r1 + j), s2 = hn::LoadU(df, r2 + j),
                 s3 = hn::LoadU(df, r3 + j);
        ax0 = hn::MulAdd(s0, tvx, ax0);
        ay0 = hn::MulAdd(s0, tvy, ay0);
        ax1 = hn::MulAdd(s1, tvx, ax1);
        ay1 = hn::MulAdd(s1, tvy, ay1);
        ax2 = hn::MulAdd(s2, tvx, ax2);
        ay2 = hn::MulAdd(s2, tvy, ay2);
        ax3 = hn::MulAdd(s3, tvx, ax3);
        ay3 = hn::MulAdd(s3, tvy, ay3);
        const Vd mvx = hn::MulAdd(s3, x3, hn::MulAdd(s2, x2, hn::MulAdd(s1, x1, hn::MulAdd(s0, x0, hn::LoadU(df, mx + j)))));
        const Vd mvy = hn::MulAdd(s3, y3, hn::MulAdd(s2, y2, hn::MulAdd(s1, y1, hn::MulAdd(s0, y0, hn::LoadU(df, my + j)))));
        hn::StoreU(mvx, df, mx + j);
        hn::StoreU(mvy, df, my + j);
    }
    sx[0] += hn::GetLane(hn::SumOfLanes(df, ax0));
    sx[1] += hn::GetLane(hn::SumOfLanes(df, ax1));
    sx[2] += hn::GetLane(hn::SumOfLanes(df, ax2));
    sx[3] += hn::GetLane(hn::SumOfLanes(df, ax3));
    sy[0] += hn::GetLane(hn::SumOfLanes(df, ay0));
    sy[1] += hn::GetLane(hn::SumOfLanes(df, ay1));
    sy[2] += hn::GetLane(hn::SumOfLanes(df, ay2));
    sy[3] += hn::GetLane(hn::SumOfLanes(df, ay3));
    for (; j < count; ++j) {
        const double *blockRows[4] = {r0, r1, r2, r3};
        for (size_t r = 0; r < 4; ++r) {
            const double e = blockRows[r][j];
            sx[r] += e * tx[j];
            sy[r] += e * ty[j];
            mx[j] += e * tx[i + r];
            my[j] += e * ty[i + r];
        }
    }
}

void multiplySymmetricTwiceLanes(const double *const *rows, int32_t n, const double *tx, const double *ty,
                                 double *cx, double *cy, double *mx, double *my) {
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    for (size_t i = 0; i < count; ++i) {
        cx[i] = 0.0;
        cy[i] = 0.0;
        mx[i] = 0.0;
        my[i] = 0.0;
    }
    static_assert(kMirrorBlock % 4 == 0, "row blocks of four do not straddle a move of the mirrored sums");
    size_t i = 0;
    for (; i < count; i += 4) {
        // As in the kernel product below: the mirrored terms wait in
        // (mx, my) for at most kMirrorBlock rows, so that no entry's chain
        // of additions grows with n.
        if (i % kMirrorBlock == 0) {
            for (size_t j = i; j < count; ++j) {
                cx[j] += mx[j];
                cy[j] += my[j];
                mx[j] = 0.0;
                my[j] = 0.0;
            }
        }
        if (i + 4 > count) break;
        double sx[4] = {0.0, 0.0, 0.0, 0.0}, sy[4] = {0.0, 0.0, 0.0, 0.0};
        symmetricFourRows(rows, i, count, tx, ty, mx, my, sx, sy);
        for (size_t r = 0; r < 4; ++r) {
            cx[i + r] += mx[i + r] + sx[r];
            cy[i + r] += my[i + r] + sy[r];
        }
    }
    // The last rows, fewer than four, one at a time.
    for (; i < count; ++i) {
        const double *row = rows[i];
        const double txi = tx[i], tyi = ty[i];
        double sx = row[i] * txi, sy = row[i] * tyi;
        for (size_t j = i + 1; j < count; ++j) {
            sx += row[j] * tx[j];
            sy += row[j] * ty[j];
            mx[j] += row[j] * txi;
            my[j] += row[j] * tyi;
        }
        cx[i] += mx[i] + sx;
        cy[i] += my[i] + sy;
    }
    multiplyRowsTwiceLanes(rows + count, 3, n, tx, ty, cx + count, cy + count);
}

// The kernel value of lanes of squared distances d, 0 below the guard; every
// argument of the logarithm is normal (at least the guard, or 1), so its
// rescaling of subnormals is left out (for normal arguments it changes
// nothing). No fused multiply-add in d, as in the kernel sums: the guard then
// decides on the same distance as the mapping does.
HWY_INLINE Vd kernelLanes(Df df, Vd u, Vd v, Vd cxv, Vd cyv) {
    const Vd du = hn::Sub(u, cxv), dv = hn::Sub(v, cyv);
    const Vd d = hn::Add(hn::Mul(du, du), hn::Mul(dv, dv));
    const auto small = hn::Lt(d, hn::Set(df, kKernelGuard));
    const Vd lg = hn::impl::Log<Df, Vd, false>(df, hn::IfThenElse(small, hn::Set(df, 1.0), d));
    return hn::IfThenZeroElse(small, hn::Mul(d, lg));
}

// d log d in scalar arithmetic, 0 below the guard (the lanes' value before
// the final scale by 1 / ln 2).
inline double kernelScalar(double du, double dv) {
    const double d = du * du + dv * dv;
    return d >= kKernelGuard ? d * std::log(d) : 0.0;
}

// Four rows i .. i + 3 of the kernel product at once: the centres, weights
// and mirrored sums of each vector of columns are loaded and stored once for
// all four, and the pairs within the block add straight to the row sums.
void kernelFourRows(const double *xy, const double *wx, const double *wy, size_t i, size_t count, double *mx,
                    double *my, double *sx, double *sy) {
    const Df df;
    const size_t lanes = hn::Lanes(df);
    for (size_t r = 0; r < 4; ++r) {
        for (size_t c = r + 1; c < 4; ++c) {
            const double k = kernelScalar(xy[2 * (i + r)] - xy[2 * (i + c)], xy[2 * (i + r) + 1] - xy[2 * (i + c) + 1]);
            sx[r] += k * wx[i + c];
            sy[r] += k * wy[i + c];
            sx[c] += k * wx[i + r];
            sy[c] += k * wy[i + r];
        }
    }
    const Vd u0 = hn::Set(df, xy[2 * i]), v0 = hn::Set(df, xy[2 * i + 1]);
    const Vd u1 = hn::Set(df, xy[2 * i + 2]), v1 = hn::Set(df, xy[2 * i + 3]);
    const Vd u2 = hn::Set(df, xy[2 * i + 4]), v2 = hn::Set(df, xy[2 * i + 5]);
    const Vd u3 = hn::Set(df, xy[2 * i + 6]), v3 = hn::Set(df, xy[2 * i + 7]);
    Vd ax0 = hn::Zero(df), ax1 = hn::Zero(df), ax2 = hn::Zero(df), ax3 = hn::Zero(df);
    Vd ay0 = hn::Zero(df), ay1 = hn::Zero(df), ay2 = hn::Zero(df), ay3 = hn::Zero(df);
    size_t j = i + 4;
    for (; j + lanes <= count; j += lanes) {
        Vd cxv, cyv;
        hn::LoadInterleaved2(df, xy + 2 * j, cxv, cyv);
        const Vd wxv = hn::LoadU(df, wx + j), wyv = hn::LoadU(df, wy + j);
        const Vd k0 = kernelLanes(df, u0, v0, cxv, cyv), k1 = kernelLanes(df, u1, v1, cxv, cyv);
        const Vd k2 = kernelLanes(df, u2, v2, cxv, cyv), k3 = kernelLanes(df, u3, v3, cxv, cyv);
        ax0 = hn::MulAdd(k0, wxv, ax0);
        ay0 = hn::MulAdd(k0, wyv, ay0);
        ax1 = hn::MulAdd(k1, wxv, ax1);
        ay1 = hn::MulAdd(k1, wyv, ay1);
        ax2 = hn::MulAdd(k2, wxv, ax2);
        ay2 = hn::MulAdd(k2, wyv, ay2);
        ax3 = hn::MulAdd(k3, wxv, ax3);
        ay3 = hn::MulAdd(k3, wyv, ay3);
        Vd mvx = hn::LoadU(df, mx + j), mvy = hn::LoadU(df, my + j);
        mvx = hn::MulAdd(k0, hn::Set(df, wx[i]), mvx);
        mvy = hn::MulAdd(k0, hn::Set(df, wy[i]), mvy);
        mvx = hn::MulAdd(k1, hn::Set(df, wx[i + 1]), mvx);
        mvy = hn::MulAdd(k1, hn::Set(df, wy[i + 1]), mvy);
        mvx = hn::MulAdd(k2, hn::Set(df, wx[i + 2]), mvx);
        mvy = hn::MulAdd(k2, hn::Set(df, wy[i + 2]), mvy);
        mvx = hn::MulAdd(k3, hn::Set(df, wx[i + 3]), mvx);
        mvy = hn::MulAdd(k3, hn::Set(df, wy[i + 3]), mvy);
        hn::StoreU(mvx, df, mx + j);
        hn::StoreU(mvy, df, my + j);
    }
    sx[0] += hn::GetLane(hn::SumOfLanes(df, ax0));
    sx[1] += hn::GetLane(hn::SumOfLanes(df, ax1));
    sx[2] += hn::GetLane(hn::SumOfLanes(df, ax2));
    sx[3] += hn::GetLane(hn::SumOfLanes(df, ax3));
    sy[0] += hn::GetLane(hn::SumOfLanes(df, ay0));
    sy[1] += hn::GetLane(hn::SumOfLanes(df, ay1));
    sy[2] += hn::GetLane(hn::SumOfLanes(df, ay2));
    sy[3] += hn::GetLane(hn::SumOfLanes(df, ay3));
    for (; j < count; ++j) {
        for (size_t r = 0; r < 4; ++r) {
            const double k = kernelScalar(xy[2 * (i + r)] - xy[2 * j], xy[2 * (i + r) + 1] - xy[2 * j + 1]);
            sx[r] += k * wx[j];
            sy[r] += k * wy[j];
            mx[j] += k * wx[i + r];
            my[j] += k * wy[i + r];
        }
    }
}

void kernelMatrixProductLanes(const jmath_vect *centres, const double *wx, const double *wy, int32_t n, double *kx,
                              double *ky, double *mx, double *my) {
    const Df df;
    const size_t lanes = hn::Lanes(df);
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    const double *xy = reinterpret_cast<const double *>(centres);
    for (size_t i = 0; i < count; ++i) {
        kx[i] = 0.0;
        ky[i] = 0.0;
        mx[i] = 0.0;
        my[i] = 0.0;
    }
    static_assert(kMirrorBlock % 4 == 0, "row blocks of four do not straddle a move of the mirrored sums");
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        // The mirrored terms go to (mx, my) and move to (kx, ky) every
        // kMirrorBlock rows: each entry then adds about n / kMirrorBlock +
        // kMirrorBlock terms in a chain instead of n, as accurate as the
        // row sums' lanes.
        if (i % kMirrorBlock == 0) {
            for (size_t j = i; j < count; ++j) {
                kx[j] += mx[j];
                ky[j] += my[j];
                mx[j] = 0.0;
                my[j] = 0.0;
            }
        }
        double sx[4] = {0.0, 0.0, 0.0, 0.0}, sy[4] = {0.0, 0.0, 0.0, 0.0};
        kernelFourRows(xy, wx, wy, i, count, mx, my, sx, sy);
        for (size_t r = 0; r < 4; ++r) {
            kx[i + r] += mx[i + r] + sx[r];
            ky[i + r] += my[i + r] + sy[r];
        }
    }
    // The last rows, fewer than four, one at a time (no move of the mirrored
    // sums falls among them).
    for (; i < count; ++i) {
        const double ui = xy[2 * i], vi = xy[2 * i + 1], wxi = wx[i], wyi = wy[i];
        const Vd u = hn::Set(df, ui), v = hn::Set(df, vi), vwx = hn::Set(df, wxi), vwy = hn::Set(df, wyi);
        Vd ax = hn::Zero(df), ay = hn::Zero(df);
        size_t j = i + 1;
        for (; j + lanes <= count; j += lanes) {
            Vd cxv, cyv;
            hn::LoadInterleaved2(df, xy + 2 * j, cxv, cyv);
            const Vd k = kernelLanes(df, u, v, cxv, cyv);
            ax = hn::MulAdd(k, hn::LoadU(df, wx + j), ax);
            ay = hn::MulAdd(k, hn::LoadU(df, wy + j), ay);
            hn::StoreU(hn::MulAdd(k, vwx, hn::LoadU(df, mx + j)), df, mx + j);
            hn::StoreU(hn::MulAdd(k, vwy, hn::LoadU(df, my + j)), df, my + j);
        }
        double sx = hn::GetLane(hn::SumOfLanes(df, ax)), sy = hn::GetLane(hn::SumOfLanes(df, ay));
        for (; j < count; ++j) {
            const double k = kernelScalar(ui - xy[2 * j], vi - xy[2 * j + 1]);
            sx += k * wx[j];
            sy += k * wy[j];
            mx[j] += k * wxi;
            my[j] += k * wyi;
        }
        kx[i] += mx[i] + sx;
        ky[i] += my[i] + sy;
    }
    for (size_t l = 0; l < count; ++l) {
        kx[l] *= kInvLn2;
        ky[l] *= kInvLn2;
    }
}

// row[j] = K(|(ui, vi) - q_j|^2) for first <= j < n.
void kernelRowFrom(const jmath_vect *centres, int32_t n, double ui, double vi, size_t first, double *row) {
    const Df df;
    const size_t lanes = hn::Lanes(df);
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    const double *xy = reinterpret_cast<const double *>(centres);
    const Vd u = hn::Set(df, ui), v = hn::Set(df, vi), guard = hn::Set(df, kKernelGuard), one = hn::Set(df, 1.0);
    const Vd scale = hn::Set(df, kInvLn2);
    size_t j = first;
    for (; j + lanes <= count; j += lanes) {
        Vd cxv, cyv;
        hn::LoadInterleaved2(df, xy + 2 * j, cxv, cyv);
        const Vd du = hn::Sub(u, cxv), dv = hn::Sub(v, cyv);
        const Vd d = hn::Add(hn::Mul(du, du), hn::Mul(dv, dv));
        const auto small = hn::Lt(d, guard);
        const Vd lg = hn::impl::Log<Df, Vd, false>(df, hn::IfThenElse(small, one, d));
        hn::StoreU(hn::Mul(hn::IfThenZeroElse(small, hn::Mul(d, lg)), scale), df, row + j);
    }
    for (; j < count; ++j) {
        const double du = ui - xy[2 * j], dv = vi - xy[2 * j + 1];
        row[j] = tpsKernel(du * du + dv * dv);
    }
}

// Four vectors u at a time, each output's entries loaded and stored once per
// four (in turn per output: the four vectors' stretch stays in the first
// cache levels for the others). The differences keep their order in r.
void subtractProductsLanes(const double *u, int64_t stride, int32_t count, const double *f, int32_t columns,
                           int64_t length, double *g) {
    const Df df;
    const size_t lanes = hn::Lanes(df);
    const size_t len = length > 0 ? static_cast<size_t>(length) : 0;
    const size_t step = static_cast<size_t>(stride);
    int32_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const double *c0 = u + static_cast<size_t>(r) * step, *c1 = c0 + step, *c2 = c1 + step, *c3 = c2 + step;
        for (int32_t j = 0; j < columns; ++j) {
            const double *fj = f + static_cast<size_t>(j) * static_cast<size_t>(count) + static_cast<size_t>(r);
            double *gj = g + static_cast<size_t>(j) * len;
            const double s0 = fj[0], s1 = fj[1], s2 = fj[2], s3 = fj[3];
            const Vd f0 = hn::Set(df, s0), f1 = hn::Set(df, s1), f2 = hn::Set(df, s2), f3 = hn::Set(df, s3);
            size_t l = 0;
            for (; l + lanes <= len; l += lanes) {
                Vd a = hn::LoadU(df, gj + l);
                a = hn::Sub(a, hn::Mul(f0, hn::LoadU(df, c0 + l)));
                a = hn::Sub(a, hn::Mul(f1, hn::LoadU(df, c1 + l)));
                a = hn::Sub(a, hn::Mul(f2, hn::LoadU(df, c2 + l)));
                a = hn::Sub(a, hn::Mul(f3, hn::LoadU(df, c3 + l)));
                hn::StoreU(a, df, gj + l);
            }
            for (; l < len; ++l) {
                double a = gj[l];
                a -= s0 * c0[l];
                a -= s1 * c1[l];
                a -= s2 * c2[l];
                a -= s3 * c3[l];
                gj[l] = a;
            }
        }
    }
    for (; r < count; ++r) {
        const double *c0 = u + static_cast<size_t>(r) * step;
        for (int32_t j = 0; j < columns; ++j) {
            const double s0 = f[static_cast<size_t>(j) * static_cast<size_t>(count) + static_cast<size_t>(r)];
            double *gj = g + static_cast<size_t>(j) * len;
            const Vd f0 = hn::Set(df, s0);
            size_t l = 0;
            for (; l + lanes <= len; l += lanes) {
                hn::StoreU(hn::Sub(hn::LoadU(df, gj + l), hn::Mul(f0, hn::LoadU(df, c0 + l))), df, gj + l);
            }
            for (; l < len; ++l) gj[l] -= s0 * c0[l];
        }
    }
}

void kernelRowRightLanes(const jmath_vect *centres, int32_t n, int32_t i, double *row) {
    const size_t self = static_cast<size_t>(i);
    kernelRowFrom(centres, n, centres[self].x, centres[self].y, self + 1, row);
}

void kernelRowLanes(const jmath_vect *centres, int32_t n, double u, double v, double *row) {
    kernelRowFrom(centres, n, u, v, 0, row);
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {

HWY_EXPORT(multiplyRowsTwiceLanes);
HWY_EXPORT(multiplySymmetricTwiceLanes);
HWY_EXPORT(kernelMatrixProductLanes);
HWY_EXPORT(kernelRowRightLanes);
HWY_EXPORT(subtractProductsLanes);
HWY_EXPORT(kernelRowLanes);

void subtractProducts(const double *u, int64_t stride, int32_t count, const double *f, int32_t columns,
                      int64_t length, double *g) {
    HWY_DYNAMIC_DISPATCH(subtractProductsLanes)(u, stride, count, f, columns, length, g);
}

void kernelRowRight(const jmath_vect *centres, int32_t n, int32_t i, double *row) {
    HWY_DYNAMIC_DISPATCH(kernelRowRightLanes)(centres, n, i, row);
}

void kernelRow(const jmath_vect *centres, int32_t n, double u, double v, double *row) {
    HWY_DYNAMIC_DISPATCH(kernelRowLanes)(centres, n, u, v, row);
}

void multiplyRowsTwice(const double *const *rows, int32_t rowCount, int32_t n, const double *tx, const double *ty,
                       double *cx, double *cy) {
    HWY_DYNAMIC_DISPATCH(multiplyRowsTwiceLanes)(rows, rowCount, n, tx, ty, cx, cy);
}

void multiplySymmetricTwice(const double *const *rows, int32_t n, const double *tx, const double *ty, double *cx,
                            double *cy, double *mx, double *my) {
    HWY_DYNAMIC_DISPATCH(multiplySymmetricTwiceLanes)(rows, n, tx, ty, cx, cy, mx, my);
}

void kernelMatrixProduct(const jmath_vect *centres, const double *wx, const double *wy, int32_t n, double *kx,
                         double *ky, double *mx, double *my) {
    HWY_DYNAMIC_DISPATCH(kernelMatrixProductLanes)(centres, wx, wy, n, kx, ky, mx, my);
}

}  // namespace orbnlxf
#endif  // HWY_ONCE
