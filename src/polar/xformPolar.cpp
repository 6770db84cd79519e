// The polar transform: annulus unwrapping and its inverse.

#include "framework/batch.h"
#include "framework/cleanup.h"
#include "framework/thresholds.h"
#include "framework/xformClass.h"

#include <hwy/highway.h>

#include "polar/polarEval.h"

#include <orbnlxf/xformPolar.h>

#include <cmath>
#include <numbers>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::releaseAs;

// One full turn; the end angle is brought into the turn after the start.
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Largest difference between the x and y scales of a linear transform that a
// composition still treats as one uniform scale (absolute: the scales of a
// unit-sized matrix).
constexpr double kUniformScaleTolerance = orbnlxf::kRoundingLevel;

const jmath_char16 kPolarTypenameString[] = u"jmath_xformPolar";

struct PolarClass {
    using Object = jmath_xformPolar;
    static const jmath_char16 *const typeName;
    static const jmath_xformOps xformOps;
    static const jstd_sharedOps sharedOps;
    static const jmath_interfaceOps interfaceOps;
    static int32_t construct(Object *xform) { return jmath_xformPolar_construct(xform); }
    static int32_t constructCopy(Object *xform, const Object *source) {
        return jmath_xformPolar_constructCopy(xform, source);
    }
    static int32_t destruct(Object *xform) { return jmath_xformPolar_destruct(xform); }
    static int32_t getInverse(const Object *xform, Object *inverse) { return jmath_xformPolar_getInverse(xform, inverse); }
};

bool isValid(const jmath_xformPolar *xform) { return orbnlxf::polarIsValid(xform); }

// At most one correction: an end at or before the start gains a turn, one
// more than a turn beyond it loses one. NaN differences gain a turn.
double endInTurnAfter(double startAngle, double endAngle) {
    const double d = endAngle - startAngle;
    if (!(d > 0.0)) return endAngle + kTwoPi;
    if (d > kTwoPi) return endAngle - kTwoPi;
    return endAngle;
}

// The table's linearity answer needs no valid object: a polar transform is
// never linear.
int32_t isLinearSlot(const jmath_xform *, int32_t *isLinear) {
    *isLinear = 0;
    return JMATH_OK;
}

}  // namespace

const jmath_char16 *const PolarClass::typeName = kPolarTypenameString;

const jstd_sharedOps PolarClass::sharedOps = {
    .deleteShared = orbnlxf::deleteSlot<PolarClass>,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};

const jmath_xformOps PolarClass::xformOps = {
    .mapPoint = orbnlxf::mapPointSlot<PolarClass, jmath_xformPolar_mapPoint>,
    .isLinear = isLinearSlot,
    .linearize = orbnlxf::linearizeSlot<PolarClass, jmath_xformPolar_getLinearXform>,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = orbnlxf::inverseSlot<PolarClass>,
    .cloneIntoHandle = orbnlxf::cloneSlot<PolarClass>,
};

const jmath_interfaceOps PolarClass::interfaceOps = {
    .queryInterfaceByTypename = orbnlxf::queryByTypename<PolarClass>,
    .getTypename = orbnlxf::typenameSlot<PolarClass>,
};

extern "C" {

int32_t jmath_xformPolar_construct(jmath_xformPolar *xform) {
    return orbnlxf::constructObject<PolarClass>(xform, [](jmath_xformPolar *x) {
        x->annulus = jmath_xformPolarAnnulus{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1, 1};
        x->startAngle = 0.0;
        x->endAngle = 0.0;
        x->innerRadius = 0.0;
        x->outerRadius = 0.0;
        x->centerX = 0.0;
        x->centerY = 0.0;
        x->isInitialized = 0;
        x->isInverse = 0;
        return JMATH_OK;
    });
}

int32_t jmath_xformPolar_constructCopy(jmath_xformPolar *xform, const jmath_xformPolar *source) {
    return orbnlxf::constructCopyObject<PolarClass, jmath_xformPolar_assign>(xform, source);
}

int32_t jmath_xformPolar_destruct(jmath_xformPolar *xform) { return jmath_xform_destruct(&xform->base); }

int32_t jmath_xformPolar_assign(jmath_xformPolar *xform, const jmath_xformPolar *source) {
    return orbnlxf::assignObject<PolarClass>(
        xform, source, [](jmath_xformPolar *x, const jmath_xformPolar *s, int32_t baseResult) {
            x->annulus = s->annulus;
            x->startAngle = s->startAngle;
            x->endAngle = s->endAngle;
            x->innerRadius = s->innerRadius;
            x->outerRadius = s->outerRadius;
            x->centerX = s->centerX;
            x->centerY = s->centerY;
            x->isInitialized = s->isInitialized;
            x->isInverse = s->isInverse;
            return baseResult;
        });
}

int32_t jmath_xformPolar_assignAnnulus(jmath_xformPolar *xform, const jmath_xformPolarAnnulus *annulus) {
    const jmath_xformPolarAnnulus a = *annulus;
    xform->annulus = a;
    // A decreasing annulus is held as the increasing one over the same angles.
    xform->startAngle = a.isAngleIncreasing != 0 ? a.startAngle : a.endAngle;
    xform->endAngle = a.isAngleIncreasing != 0 ? a.endAngle : a.startAngle;
    xform->innerRadius = a.innerRadius;
    xform->outerRadius = a.outerRadius;
    xform->centerX = a.centerX;
    xform->centerY = a.centerY;
    xform->endAngle = endInTurnAfter(xform->startAngle, xform->endAngle);
    xform->isInitialized = 1;
    xform->isInverse = 0;
    return JMATH_OK;
}

// The formula of polarEval.h, shared with the batch, on one point (the
// static target's copy, with the C library's arc tangent, sine and cosine).
// NaN coordinates give NaN results; the input is read whole before the
// output is written, so in and out may be one point.
int32_t jmath_xformPolar_mapPoint(const jmath_xformPolar *xform, const jmath_vect *in, jmath_vect *out) {
    namespace lanes = orbnlxf::HWY_NAMESPACE;
    if (!isValid(xform)) return JMATH_ERR_SINGULAR;
    const lanes::PolarFields<double> f{xform->centerX, xform->centerY, xform->outerRadius, xform->startAngle};
    double x, y;
    if (xform->isInverse == 0)
        lanes::polarForward(lanes::ScalarLanes{}, f, in->x, in->y, x, y);
    else
        lanes::polarInverse(lanes::ScalarLanes{}, f, in->x, in->y, x, y);
    out->x = x;
    out->y = y;
    return JMATH_OK;
}

int32_t jmath_xformPolar_getIsLinear(const jmath_xformPolar *xform, int32_t *isLinear) {
    if (!isValid(xform)) return JMATH_ERR_SINGULAR;
    *isLinear = 0;
    return JMATH_OK;
}

int32_t jmath_xformPolar_getInverse(const jmath_xformPolar *xform, jmath_xformPolar *inverse) {
    if (!isValid(xform)) return JMATH_ERR_SINGULAR;
    // Read before the assign: xform and inverse may be one object.
    const int32_t flipped = xform->isInverse == 0 ? 1 : 0;
    const int32_t result = jmath_xformPolar_assign(inverse, xform);
    if (result < 0) return result;
    inverse->isInverse = flipped;
    return result;
}

// Callers rely on this form: the translation is the mapped point itself, and
// the matrix the rotation by the image angle of `at` (identity when inverse).
int32_t jmath_xformPolar_getLinearXform(const jmath_xformPolar *xform, const jmath_vect *at,
                                        jmath_xformLinear *linear) {
    if (!isValid(xform)) return JMATH_ERR_SINGULAR;
    int32_t result = jmath_xformLinear_initIdentity(linear);
    if (result < 0) return result;
    jmath_vect mapped;
    result = jmath_xformPolar_mapPoint(xform, at, &mapped);
    if (result < 0) return result;
    linear->tx = mapped.x;
    linear->ty = mapped.y;
    if (xform->isInverse != 0) return result;
    const double theta = std::atan2(at->y - xform->centerY, at->x - xform->centerX);
    return jmath_matrix_initRotationScale(&linear->matrix, &theta, &theta, 1.0, 1.0);
}

// area * s^2 * (R - y) / R with s = assigned outer radius / working R: the
// image area at unwrapped depth y, in the frame of the assigned annulus.
int32_t jmath_xformPolar_mapArea(const jmath_xformPolar *xform, const jmath_vect *at, double area,
                                 double *mappedArea) {
    if (!isValid(xform)) return JMATH_ERR_SINGULAR;
    const double r = xform->outerRadius;
    const double s = xform->annulus.outerRadius / r;
    *mappedArea = area * s * s * (r - at->y) / r;
    return JMATH_OK;
}

int32_t jmath_xformPolar_mapRectToAnnulus(const jmath_xformPolar *xform, const jmath_xformPolarRect *rect,
                                          jmath_xformPolarAnnulus *annulus) {
    if (xform->isInverse != 0) return JMATH_ERR_UNSUPPORTED;
    if (!isValid(xform)) return JMATH_ERR_SINGULAR;
    const jmath_xformPolarAnnulus stored = xform->annulus;
    const double r0 = stored.outerRadius;
    const double a0 = stored.startAngle;
    const double k = r0 / xform->outerRadius;
    const double x = rect->x, y = rect->y, width = rect->width, height = rect->height;
    jmath_xformPolarAnnulus result = stored;
    result.outerRadius = r0 - y * k;
    result.innerRadius = r0 - (y + height) * k;
    if (stored.isAngleIncreasing != 0) {
        result.startAngle = a0 + x * k / r0;
        result.endAngle = a0 + (x + width) * k / r0;
    } else {
        result.startAngle = a0 - x * k / r0;
        result.endAngle = a0 - (x + width) * k / r0;
    }
    *annulus = result;
    return JMATH_OK;
}

int32_t jmath_xformPolar_assignCompose(jmath_xformPolar *xform, const jmath_xformPolar *source,
                                       const jmath_xformLinear *linear) {
    CleanupList<1> cleanup;
    int32_t result = JMATH_OK;
    if (source->isInitialized == 0) return cleanup.finish(JMATH_ERR_SINGULAR);
    int32_t isIdentity = 0;
    result = jmath_xformLinear_getIsIdentity(linear, &isIdentity);
    if (result < 0) return cleanup.finish(result);
    if (isIdentity != 0) return cleanup.finish(jmath_xformPolar_assign(xform, source));

    // Built on a local copy so that xform stays as it was on any failure.
    jmath_xformPolar local;
    result = jmath_xformPolar_constructCopy(&local, source);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &local, releaseAs<jmath_xformPolar, jmath_xformPolar_destruct>);

    // The translation is mapped through source before it moves the centre.
    const jmath_vect translation{linear->tx, linear->ty};
    jmath_vect p;
    result = jmath_xformPolar_mapPoint(source, &translation, &p);
    if (result < 0) return cleanup.finish(result);
    local.centerX += p.x;
    local.centerY += p.y;

    double rotation = 0.0;
    result = jmath_matrix_getRotation(&linear->matrix, &rotation);
    if (result < 0) return cleanup.finish(result);
    local.startAngle += rotation;
    local.endAngle += rotation;

    double xScale = 0.0, yScale = 0.0;
    result = jmath_matrix_getXScale(&linear->matrix, &xScale);
    if (result >= 0) result = jmath_matrix_getYScale(&linear->matrix, &yScale);
    if (result < 0) return cleanup.finish(result);
    if (!(std::fabs(xScale - yScale) <= kUniformScaleTolerance)) return cleanup.finish(JMATH_ERR_NONUNIFORM_SCALE);

    local.innerRadius *= xScale;
    local.outerRadius *= xScale;
    local.endAngle = endInTurnAfter(local.startAngle, local.endAngle);
    // Finite inputs near the top of the double range can push a radius or
    // the centre beyond it: such a result could map nothing, so it is
    // refused rather than handed over.
    if (!isValid(&local)) return cleanup.finish(JMATH_ERR_SINGULAR);
    result = jmath_xformPolar_assign(xform, &local);
    return cleanup.finish(result);
}

}  // extern "C"

const jmath_xformPolar *orbnlxf::polarObjectOf(const jmath_xform *xform) {
    return xform->xformOps == &PolarClass::xformOps ? orbnlxf::asObject<PolarClass>(xform) : nullptr;
}

extern "C" {

int32_t jmath_xformPtrh_constructPolar(jmath_xformPtrh *handle, const jmath_xformPolar *xform) {
    return orbnlxf::handleConstruct<PolarClass>(handle, xform);
}

int32_t jmath_xformPtrh_assignPolar(jmath_xformPtrh *handle, const jmath_xformPolar *xform) {
    return orbnlxf::handleAssign<PolarClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_constructPolar(jmath_xformPtrhConst *handle, const jmath_xformPolar *xform) {
    return orbnlxf::constHandleConstruct<PolarClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_assignPolar(jmath_xformPtrhConst *handle, const jmath_xformPolar *xform) {
    return orbnlxf::constHandleAssign<PolarClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_getIsPolar(const jmath_xformPtrhConst *handle, int32_t *isPolar) {
    return orbnlxf::holdsClass<PolarClass>(handle, isPolar);
}

}  // extern "C"
