/*
 * Undoing lens distortion with a thin-plate-spline deformation.
 *
 * A 6 x 6 grid of calibration dots is seen through a lens with barrel
 * distortion. The spline through the 36 measured dots carries each exactly
 * onto its ideal position and bends smoothly in between. Two fits follow:
 * a coarse grid of control points fitted to a few hundred scattered
 * measurements, and one fitted to the edges of a checkerboard, where each
 * edge point is known only to lie on its grid line.
 */
#include <orbnlxf/orbnlxf.h>

#include <math.h>
#include <stdio.h>

#define GRID 6
#define COUNT (GRID * GRID)
#define CTRL 5
#define CTRL_COUNT (CTRL * CTRL)
#define PAIRS 300
#define LINES_X 8
#define LINES_Y 6
#define PER_LINE 12
#define SAMPLES ((LINES_X + LINES_Y) * PER_LINE)

static const double kPi = 3.14159265358979323846;

static int check(int32_t result, const char *what) {
    if (result < 0) printf("%s failed: 0x%08x\n", what, (unsigned)result);
    return result >= 0;
}

/* Where the camera sees an ideal position: barrel distortion about the
 * centre of a 640 x 480 image. */
static jmath_vect measure(jmath_vect ideal) {
    const double dx = ideal.x - 320.0, dy = ideal.y - 240.0;
    const double k = 1.0 - 0.08 * (dx * dx + dy * dy) / (400.0 * 400.0);
    jmath_vect m;
    m.x = 320.0 + dx * k;
    m.y = 240.0 + dy * k;
    return m;
}

static double dist(jmath_vect a, jmath_vect b) { return hypot(a.x - b.x, a.y - b.y); }

/* A small deterministic generator in [0, 1): scattered positions, noise. */
static double uniform(unsigned *state) {
    *state = *state * 1664525u + 1013904223u;
    return (*state >> 8) / 16777216.0;
}

int main(void) {
    jmath_vect ideal[COUNT], measured[COUNT], ctrl[CTRL_COUNT], fitted[CTRL_COUNT];
    jmath_vect src[PAIRS], dst[PAIRS], linePts[SAMPLES], samples[SAMPLES];
    double angles[SAMPLES], weights[SAMPLES];
    jmath_xformDeform warp, back, fit, edges;
    jmath_xformPtrh handle;
    unsigned seed = 7u;
    double worst = 0.0, mean = 0.0, sum = 0.0;
    int i, ok = 1;

    for (i = 0; i < COUNT; ++i) {
        ideal[i].x = 70.0 + 100.0 * (i % GRID);
        ideal[i].y = 40.0 + 80.0 * (i / GRID);
        measured[i] = measure(ideal[i]);
    }
    /* Destination first: the warp maps measured dots onto ideal ones. */
    if (!check(jmath_xformDeform_constructPoints(&warp, ideal, measured, COUNT, 0.0), "construct")) return 1;
    printf("spline through %d measured dots, smoothness 0\n", COUNT);

    /* Between the dots the warp is an interpolation: check it half-way. */
    for (i = 0; ok && i < 4; ++i) {
        const jmath_vect want = {120.0 + 100.0 * i, 80.0 + 80.0 * i};
        const jmath_vect seen = measure(want);
        jmath_vect got;
        ok = check(jmath_xformDeform_mapPoint(&warp, &seen, &got), "map");
        if (ok)
            printf("  (%7.2f, %7.2f) -> (%7.2f, %7.2f), ideal (%6.1f, %6.1f), error %.4f px\n", seen.x, seen.y,
                   got.x, got.y, want.x, want.y, dist(got, want));
    }

    if (ok) {
        jmath_xformLinear local;
        ok = check(jmath_xformDeform_getLinearXform(&warp, &measured[0], &local), "linearise");
        if (ok)
            printf("linear at the corner dot: [%.5f %.5f; %.5f %.5f] + (%.3f, %.3f)\n", local.matrix.a00,
                   local.matrix.a01, local.matrix.a10, local.matrix.a11, local.tx, local.ty);
    }

    /* The inverse is the spline through the reversed pairs, solved on first
     * use; between the dots it only approximates the true inverse. */
    if (ok) ok = check(jmath_xformDeform_construct(&back), "construct inverse");
    if (ok) {
        ok = check(jmath_xformDeform_getInverse(&warp, &back), "inverse");
        for (i = 0; ok && i < 200; ++i) {
            const jmath_vect p = {40.0 + 560.0 * uniform(&seed), 30.0 + 420.0 * uniform(&seed)};
            jmath_vect q, r;
            ok = check(jmath_xformDeform_mapPoint(&warp, &p, &q), "map") &&
                 check(jmath_xformDeform_mapPoint(&back, &q, &r), "map back");
            if (ok && dist(p, r) > worst) worst = dist(p, r);
        }
        if (ok) printf("round trip through the inverse: worst error %.4f px over 200 points\n", worst);
        jmath_xformDeform_destruct(&back);
    }

    if (ok) ok = check(jmath_xformPtrh_constructDeform(&handle, &warp), "clone into handle");
    if (ok) {
        jmath_xform *held = NULL;
        jmath_vect q;
        jmath_xformPtrh_get(&handle, &held);
        ok = check(jmath_xform_mapPoint(held, &measured[COUNT / 2], &q), "map through handle");
        if (ok)
            printf("through a shared handle: (%.2f, %.2f) -> (%.2f, %.2f)\n", measured[COUNT / 2].x,
                   measured[COUNT / 2].y, q.x, q.y);
        jmath_xformPtrh_destruct(&handle);
    }
    jmath_xformDeform_destruct(&warp);

    /* Fit: 25 control points on a regular grid of the camera image, their
     * targets chosen so that 300 noisy scattered measurements land as close
     * as they can to their ideal positions. */
    for (i = 0; i < CTRL_COUNT; ++i) {
        ctrl[i].x = 20.0 + 150.0 * (i % CTRL);
        ctrl[i].y = 20.0 + 110.0 * (i / CTRL);
    }
    for (i = 0; i < PAIRS; ++i) {
        dst[i].x = 20.0 + 600.0 * uniform(&seed);
        dst[i].y = 20.0 + 440.0 * uniform(&seed);
        src[i] = measure(dst[i]);
        src[i].x += 0.1 * (uniform(&seed) - 0.5);
        src[i].y += 0.1 * (uniform(&seed) - 0.5);
    }
    if (ok)
        ok = check(jmath_xformDeform_lsFitPoints(ctrl, CTRL_COUNT, src, dst, PAIRS, &mean, fitted), "fit pairs");
    if (ok && check(jmath_xformDeform_constructPoints(&fit, fitted, ctrl, CTRL_COUNT, 0.0), "construct fit")) {
        for (i = 0; ok && i < PAIRS; ++i) {
            jmath_vect q;
            ok = check(jmath_xformDeform_mapPoint(&fit, &src[i], &q), "map");
            sum += dist(q, dst[i]);
        }
        if (ok)
            printf("%d control points fitted to %d pairs: mean residual %.4f px (mapped: %.4f px)\n", CTRL_COUNT,
                   PAIRS, mean, sum / PAIRS);
        jmath_xformDeform_destruct(&fit);
    } else {
        ok = 0;
    }

    /* Fit to lines: checkerboard edges at x = 40 + 80 i and y = 60 + 60 j, each
     * edge point measured through the lens and known only to lie on its
     * line. A vertical line has normal angle 0, a horizontal one pi / 2. */
    for (i = 0; i < SAMPLES; ++i) {
        const int line = i / PER_LINE, k = i % PER_LINE;
        jmath_vect on;
        if (line < LINES_X) {
            on.x = 40.0 + 80.0 * line;
            on.y = 30.0 + 420.0 * k / (PER_LINE - 1);
            angles[i] = 0.0;
        } else {
            on.x = 30.0 + 580.0 * k / (PER_LINE - 1);
            on.y = 60.0 + 60.0 * (line - LINES_X);
            angles[i] = kPi / 2.0;
        }
        linePts[i] = on;
        samples[i] = measure(on);
        weights[i] = 1.0;
    }
    if (ok)
        ok = check(jmath_xformDeform_constructLSPt2Line(&edges, ctrl, CTRL_COUNT, linePts, angles, samples, weights,
                                                        SAMPLES, 0.0),
                   "fit lines");
    if (ok) {
        sum = 0.0;
        for (i = 0; ok && i < SAMPLES; ++i) {
            jmath_vect q;
            double off;
            ok = check(jmath_xformDeform_mapPoint(&edges, &samples[i], &q), "map");
            off = cos(angles[i]) * (q.x - linePts[i].x) + sin(angles[i]) * (q.y - linePts[i].y);
            sum += off * off;
        }
        if (ok)
            printf("%d control points fitted to %d edge points on %d lines: RMS distance %.4f px\n", CTRL_COUNT,
                   SAMPLES, LINES_X + LINES_Y, sqrt(sum / SAMPLES));
        jmath_xformDeform_destruct(&edges);
    }
    return ok ? 0 : 1;
}
