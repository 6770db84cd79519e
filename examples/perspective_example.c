/*
 * A homography from four point pairs: the corners of the unit square go onto
 * the corners of a tilted document seen by a camera.
 */
#include <orbnlxf/orbnlxf.h>

#include <math.h>
#include <stdio.h>

static int check(int32_t result, const char *what) {
    if (result < 0) printf("%s failed: 0x%08x\n", what, (unsigned)result);
    return result >= 0;
}

int main(void) {
    /* Images of (0,0), (1,0), (0,1) and (1,1), in that order. */
    const jmath_vect p00 = {102.0, 80.0}, p10 = {410.0, 95.0}, p01 = {85.0, 390.0}, p11 = {440.0, 420.0};
    const jmath_vect inside = {0.25, 0.75};
    jmath_xformPerspective h, inverse;
    jmath_xformPerspectivePtrhConst handle;
    jmath_vect q, back;
    jmath_xformLinear local;
    int32_t isLinear = 0;
    int ok;

    /* A fitting constructor builds the object itself. */
    if (!check(jmath_xformPerspective_construct4Points(&h, &p00, &p10, &p01, &p11), "four points")) return 1;
    printf("H = [%9.4f %9.4f %9.4f]\n    [%9.4f %9.4f %9.4f]\n    [%9.6f %9.6f %9.4f]\n", h.matrix.m00,
           h.matrix.m01, h.matrix.m02, h.matrix.m10, h.matrix.m11, h.matrix.m12, h.matrix.m20, h.matrix.m21,
           h.matrix.m22);

    ok = check(jmath_xformPerspective_mapPoint(&h, &inside, &q), "map");
    if (ok) printf("(0.25, 0.75) -> (%.3f, %.3f)\n", q.x, q.y);

    ok = ok && check(jmath_xformPerspective_getIsLinear(&h, &isLinear), "linearity");
    if (ok) printf("affine: %s\n", isLinear ? "yes" : "no");

    /* The local affine approximation: its matrix is the Jacobian at the point. */
    ok = ok && check(jmath_xformPerspective_getLinearXform(&h, &inside, &local), "linearise");
    if (ok)
        printf("linear at (0.25, 0.75): [%.2f %.2f; %.2f %.2f] + (%.2f, %.2f)\n", local.matrix.a00,
               local.matrix.a01, local.matrix.a10, local.matrix.a11, local.tx, local.ty);

    /* The inverse takes image points back into the square. */
    if (ok && check(jmath_xformPerspective_construct(&inverse), "construct")) {
        ok = check(jmath_xformPerspective_getInverse(&h, &inverse), "inverse") &&
             check(jmath_xformPerspective_mapPoint(&inverse, &q, &back), "map back");
        if (ok) printf("back: (%.6f, %.6f)\n", back.x, back.y);
        jmath_xformPerspective_destruct(&inverse);
    }

    /* A shared read-only copy, typed to the class. */
    if (ok && check(jmath_xformPerspectivePtrhConst_constructClone(&handle, &h), "clone")) {
        const jmath_xformPerspective *held = NULL;
        jmath_xformPerspectivePtrhConst_getXformPerspective(&handle, &held);
        ok = check(jmath_xformPerspective_mapPoint(held, &inside, &q), "map through handle");
        if (ok) printf("the handle's copy maps (0.25, 0.75) -> (%.3f, %.3f)\n", q.x, q.y);
        jmath_xformPerspectivePtrhConst_destruct(&handle);
    }

    jmath_xformPerspective_destruct(&h);

    /* Many measured pairs with noise: the least-squares fit, refined. */
    if (ok) {
        enum { kPairs = 36 };
        jmath_vect src[kPairs], dst[kPairs];
        jmath_xformPerspective fit;
        unsigned seed = 12345u;
        int i;
        for (i = 0; i < kPairs; ++i) {
            double noiseX, noiseY;
            src[i].x = 40.0 + 100.0 * (i % 6);
            src[i].y = 30.0 + 80.0 * (i / 6);
            /* a tilt of the plane, plus up to half a pixel of noise */
            seed = seed * 1103515245u + 12345u;
            noiseX = ((seed >> 16) % 1000) / 1000.0 - 0.5;
            seed = seed * 1103515245u + 12345u;
            noiseY = ((seed >> 16) % 1000) / 1000.0 - 0.5;
            dst[i].x = (1.1 * src[i].x + 0.1 * src[i].y + 20.0) / (0.0002 * src[i].x + 1.0) + noiseX;
            dst[i].y = (0.9 * src[i].y - 0.05 * src[i].x + 15.0) / (0.0002 * src[i].x + 1.0) + noiseY;
        }
        /* Destinations first, then sources. */
        ok = check(jmath_xformPerspective_constructPoints(&fit, dst, src, kPairs), "fit");
        if (ok) {
            double sum = 0.0;
            for (i = 0; i < kPairs && ok; ++i) {
                jmath_vect mapped;
                ok = check(jmath_xformPerspective_mapPoint(&fit, &src[i], &mapped), "map fitted");
                sum += (mapped.x - dst[i].x) * (mapped.x - dst[i].x) + (mapped.y - dst[i].y) * (mapped.y - dst[i].y);
            }
            if (ok) printf("fit from %d noisy pairs: rms transfer error %.3f px\n", kPairs, sqrt(sum / kPairs));
            jmath_xformPerspective_destruct(&fit);
        }
    }
    return ok ? 0 : 1;
}
