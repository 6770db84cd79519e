#include <orbmthl/orbmthl.h>

extern "C" int32_t jmath_double_epsilonEqual(double a, double b, double eps) {
    if (a == b) return 1;  // covers equal infinities, whose difference is NaN
    const double d = a > b ? a - b : b - a;
    return d <= eps ? 1 : 0;
}
