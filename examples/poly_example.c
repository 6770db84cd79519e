/*
 * Correcting lens distortion with a polynomial transform of order 3.
 *
 * A calibration target has dots on a 9 x 7 grid at known (ideal) positions;
 * the camera measures each dot a little off, bent by the lens and jittered
 * by the measurement. The fit maps measured points onto ideal ones; its
 * inverse, fitted at the same time, maps ideal positions back into the
 * camera image.
 */
#include <orbnlxf/orbnlxf.h>

#include <stdio.h>

#define COLUMNS 9
#define ROWS 7
#define COUNT (COLUMNS * ROWS)

static int check(int32_t result, const char *what) {
    if (result < 0) printf("%s failed: 0x%08x\n", what, (unsigned)result);
    return result >= 0;
}

/* What the camera reports for an ideal position: a barrel distortion about
 * the image centre, plus a deterministic jitter of a few hundredths of a
 * pixel standing in for measurement noise. */
static jmath_vect measure(jmath_vect ideal, int i) {
    const double dx = ideal.x - 320.0, dy = ideal.y - 240.0;
    const double r2 = (dx * dx + dy * dy) / (400.0 * 400.0);
    const double k = 1.0 - 0.06 * r2;
    jmath_vect m;
    m.x = 320.0 + dx * k + 0.03 * ((i * 37 % 11) - 5) / 5.0;
    m.y = 240.0 + dy * k + 0.03 * ((i * 53 % 13) - 6) / 6.0;
    return m;
}

/* Root mean square distance between two point sets; no libm needed. */
static double rms(const jmath_vect *a, const jmath_vect *b, int n) {
    double sum = 0.0, r = 1.0;
    int i;
    for (i = 0; i < n; ++i) {
        const double ex = a[i].x - b[i].x, ey = a[i].y - b[i].y;
        sum += ex * ex + ey * ey;
    }
    sum /= n;
    /* Newton's iteration for the square root, from 1: plenty of steps for any
     * modest mean. */
    for (i = 0; i < 60; ++i) r = 0.5 * (r + sum / r);
    return r;
}

int main(void) {
    jmath_vect ideal[COUNT], measured[COUNT], corrected[COUNT], backInImage[COUNT];
    jmath_xformPoly correction, toImage;
    jmath_xformPtrhConst handle;
    int i, ok = 1;

    for (i = 0; i < COUNT; ++i) {
        ideal[i].x = 40.0 + 70.0 * (i % COLUMNS);
        ideal[i].y = 30.0 + 70.0 * (i / COLUMNS);
        measured[i] = measure(ideal[i], i);
    }

    /* Destination first: the fit maps measured points onto ideal ones. */
    if (!check(jmath_xformPoly_constructPoints(&correction, ideal, measured, COUNT, 3), "fit")) return 1;
    printf("order %d correction fitted from %d points\n", (int)correction.order, COUNT);

    for (i = 0; ok && i < COUNT; ++i)
        ok = check(jmath_xformPoly_mapPoint(&correction, &measured[i], &corrected[i]), "map");
    if (ok)
        printf("residual to the ideal grid: %.4f px before, %.4f px after\n", rms(measured, ideal, COUNT),
               rms(corrected, ideal, COUNT));

    /* Near the corner dot the correction acts like this affine map. */
    if (ok) {
        jmath_xformLinear local;
        ok = check(jmath_xformPoly_getLinearXform(&correction, &measured[0], &local), "linearise");
        if (ok)
            printf("linear at (%.2f, %.2f): [%.5f %.5f; %.5f %.5f] + (%.3f, %.3f)\n", measured[0].x, measured[0].y,
                   local.matrix.a00, local.matrix.a01, local.matrix.a10, local.matrix.a11, local.tx, local.ty);
    }

    /* The inverse, from the polynomial fitted the other way, predicts where
     * an ideal position shows up in the camera image. */
    if (ok) ok = check(jmath_xformPoly_construct(&toImage), "construct");
    if (ok) {
        ok = check(jmath_xformPoly_getInverse(&correction, &toImage), "inverse");
        for (i = 0; ok && i < COUNT; ++i)
            ok = check(jmath_xformPoly_mapPoint(&toImage, &ideal[i], &backInImage[i]), "map back");
        if (ok) printf("inverse predicts the measured dots to %.4f px\n", rms(backInImage, measured, COUNT));
        jmath_xformPoly_destruct(&toImage);
    }

    /* A shared copy outlives our object; the handle knows its class. */
    if (ok) ok = check(jmath_xformPtrhConst_constructPoly(&handle, &correction), "clone into handle");
    if (ok) {
        int32_t isPoly = 0;
        const jmath_xform *held = NULL;
        jmath_vect q;
        jmath_xformPtrhConst_getIsPoly(&handle, &isPoly);
        jmath_xformPtrhConst_get(&handle, &held);
        ok = check(jmath_xform_mapPoint(held, &measured[COUNT / 2], &q), "map through handle");
        if (ok)
            printf("handle holds a polynomial transform: %s; maps (%.2f, %.2f) to (%.3f, %.3f)\n",
                   isPoly ? "yes" : "no", measured[COUNT / 2].x, measured[COUNT / 2].y, q.x, q.y);
        jmath_xformPtrhConst_destruct(&handle);
    }

    jmath_xformPoly_destruct(&correction);
    return ok ? 0 : 1;
}
