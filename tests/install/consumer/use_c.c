/* A C caller of the installed library: a homography through a shared handle
 * (the handle calls live in orbmath, the matrix in orbmthc) and the version
 * of the loaded library against the headers'. */
#include <orbnlxf/orbnlxf.h>
#include <orbnlxf/version.h>

#include <math.h>
#include <stdio.h>

/* Far above the rounding of a four-point solve in image coordinates, far
 * below any wrong mapping. */
static const double kMapTol = 1e-9;

int main(void) {
    const jmath_vect p00 = {102.0, 80.0}, p10 = {410.0, 95.0}, p01 = {85.0, 390.0}, p11 = {440.0, 420.0};
    const jmath_vect corner = {1.0, 1.0};
    jmath_xformPerspective h;
    jmath_xformPtrhConst handle;
    const jmath_xform *held = NULL;
    jmath_vect q = {0.0, 0.0};
    int32_t major = -1, minor = -1, patch = -1;
    double err;

    jmath_xformLibrary_getVersion(&major, &minor, &patch);
    if (major != ORBNLXF_VERSION_MAJOR || minor != ORBNLXF_VERSION_MINOR || patch != ORBNLXF_VERSION_PATCH) {
        printf("library %d.%d.%d, headers %s\n", (int)major, (int)minor, (int)patch, ORBNLXF_VERSION_STRING);
        return 1;
    }
    if (jmath_xformPerspective_construct4Points(&h, &p00, &p10, &p01, &p11) < 0) return 2;
    if (jmath_xformPtrhConst_constructPerspective(&handle, &h) < 0) return 3;
    jmath_xformPerspective_destruct(&h);
    if (jmath_xformPtrhConst_get(&handle, &held) < 0 || held == NULL) return 4;
    if (jmath_xform_mapPoint(held, &corner, &q) < 0) return 5;
    jmath_xformPtrhConst_destruct(&handle);
    err = hypot(q.x - p11.x, q.y - p11.y);
    if (!(err <= kMapTol)) {
        printf("(1, 1) -> (%g, %g), expected (%g, %g)\n", q.x, q.y, p11.x, p11.y);
        return 6;
    }
    printf("use_c: orbnlxf %s ok\n", ORBNLXF_VERSION_STRING);
    return 0;
}
