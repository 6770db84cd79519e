/*
 * Unwrapping a ring of an image with the polar transform.
 *
 * A ring around (320, 240) between radii 60 and 100, over the upper half
 * turn, becomes a strip whose x runs along the outer circle (arc length) and
 * whose y runs inward from it.
 */
#include <orbnlxf/orbnlxf.h>

#include <stdio.h>

static int check(int32_t result, const char *what) {
    if (result < 0) {
        printf("%s failed: 0x%08x\n", what, (unsigned)result);
        return 0;
    }
    return 1;
}

int main(void) {
    const double pi = 3.141592653589793;
    jmath_xformPolarAnnulus ring = {320.0, 240.0, 60.0, 100.0, 0.0, pi, 1, 0};
    jmath_xformPolar unwrap, wrap;
    jmath_xformPtrhConst handle;
    const jmath_vect points[3] = {{420.0, 240.0}, {320.0, 320.0}, {250.0, 310.0}};
    int ok = 1;
    int i;

    /* Objects live in our storage: construct, use, destruct. */
    if (!check(jmath_xformPolar_construct(&unwrap), "construct")) return 1;
    jmath_xformPolar_assignAnnulus(&unwrap, &ring);

    /* The inverse maps strip coordinates back into the image. */
    ok = ok && check(jmath_xformPolar_constructCopy(&wrap, &unwrap), "copy");
    if (!ok) return 1;
    ok = ok && check(jmath_xformPolar_getInverse(&unwrap, &wrap), "inverse");

    printf("image point        -> unwrapped            -> back\n");
    for (i = 0; ok && i < 3; ++i) {
        jmath_vect u, back;
        ok = check(jmath_xformPolar_mapPoint(&unwrap, &points[i], &u), "map") &&
             check(jmath_xformPolar_mapPoint(&wrap, &u, &back), "map back");
        if (ok)
            printf("(%7.2f, %7.2f) -> (%8.3f, %7.3f) -> (%7.2f, %7.2f)\n", points[i].x, points[i].y, u.x, u.y,
                   back.x, back.y);
    }

    /* Near a point the transform acts like a rotation onto the strip. */
    if (ok) {
        jmath_xformLinear local;
        ok = check(jmath_xformPolar_getLinearXform(&unwrap, &points[2], &local), "linearise");
        if (ok)
            printf("linear at (250, 310): [%.3f %.3f; %.3f %.3f] + (%.3f, %.3f)\n", local.matrix.a00,
                   local.matrix.a01, local.matrix.a10, local.matrix.a11, local.tx, local.ty);
    }

    /* A pixel of the strip 20 below the outer edge covers 0.8 pixels of image. */
    if (ok) {
        const jmath_vect at = {50.0, 20.0};
        double area = 0.0;
        ok = check(jmath_xformPolar_mapArea(&unwrap, &at, 1.0, &area), "area");
        if (ok) printf("unit area at depth 20 -> image area %.3f\n", area);
    }

    /* A window of the strip, as the ring sector it came from. */
    if (ok) {
        const jmath_xformPolarRect window = {0, 10, 157, 20};
        jmath_xformPolarAnnulus sector;
        ok = check(jmath_xformPolar_mapRectToAnnulus(&unwrap, &window, &sector), "rectangle");
        if (ok)
            printf("strip window (0, 10, 157, 20) -> radii %.1f..%.1f, angles %.4f..%.4f\n", sector.innerRadius,
                   sector.outerRadius, sector.startAngle, sector.endAngle);
    }

    /* Unwrapping a whole image: one call maps every pixel of the strip (arc
     * length by depth, 314 x 40) to the image point it samples. */
    if (ok) {
        enum { kWidth = 314, kHeight = 40 };
        static jmath_vect grid[kWidth * kHeight];
        int32_t failed = -1;
        int x, y;
        for (y = 0; y < kHeight; ++y)
            for (x = 0; x < kWidth; ++x) {
                grid[y * kWidth + x].x = x;
                grid[y * kWidth + x].y = y;
            }
        ok = check(jmath_xformPolar_mapPoints(&wrap, grid, grid, kWidth * kHeight, &failed), "unwrap grid");
        if (ok)
            printf("strip grid %dx%d -> image; %d points failed; pixel (157, 20) samples (%.2f, %.2f)\n", kWidth,
                   kHeight, (int)failed, grid[20 * kWidth + 157].x, grid[20 * kWidth + 157].y);
    }

    /* A shared copy outlives our object; the handle knows its class. */
    if (ok) ok = check(jmath_xformPtrhConst_constructPolar(&handle, &unwrap), "clone into handle");
    if (ok) {
        int32_t isPolar = 0;
        const jmath_xform *held = NULL;
        jmath_vect u;
        jmath_xformPtrhConst_getIsPolar(&handle, &isPolar);
        jmath_xformPtrhConst_get(&handle, &held);
        ok = check(jmath_xform_mapPoint(held, &points[0], &u), "map through handle");
        if (ok) printf("handle holds a polar transform: %s; maps (420, 240) to (%.3f, %.3f)\n",
                       isPolar ? "yes" : "no", u.x, u.y);
        jmath_xformPtrhConst_destruct(&handle);
    }

    jmath_xformPolar_destruct(&wrap);
    jmath_xformPolar_destruct(&unwrap);
    return ok ? 0 : 1;
}
