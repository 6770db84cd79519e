// The spline's internal routines, shared by the object, the solver and the
// least-squares fits. Nothing here is exported.
#pragma once

#include <orbnlxf/xformDeform.h>

#include <cstdint>

namespace orbnlxf {

// The values of the record's isSolved: solved (every derived field valid, the
// identity included), unsolved (only the defining data valid: solved on first
// use), and between init and the update that must follow it (the system is
// inverted but there are no targets yet: nothing can be mapped).
constexpr int32_t kDeformUnsolved = 0;
constexpr int32_t kDeformSolved = 1;
constexpr int32_t kDeformAwaitingTargets = 2;

// An isotropic normalisation: p' = (p - centre) * scale.
struct DeformFrame {
    double scale;
    double centerX;
    double centerY;
};

// True when every coordinate of the k points is finite.
bool allFinite(const jmath_vect *points, int32_t k);
// True when each of the count values is finite.
bool allFiniteValues(const double *values, int64_t count);
// A numerical step that met a non-finite value although its inputs were
// checked finite: the points are too far apart for any double frame, which
// the caller is told as JMATH_ERR_BAD_POINTS. Other codes pass unchanged.
int32_t unrepresentable(int32_t result);
// JMATH_ERR_NEGATIVE_SMOOTHNESS for a negative or NaN smoothness,
// JMATH_ERR_BAD_POINTS for an infinite one (no weight at all), else 0.
int32_t checkSmoothness(double smoothness);

// Moves the k points (k >= 1) so that their centroid is the origin and their
// mean distance from it sqrt 2, and returns that map. Points that all
// coincide (mean distance below 1e-11, or NaN) become the origin with scale
// sqrt 2.
int32_t xformDeform_normalizePoints(jmath_vect *points, int32_t k, DeformFrame *frame);
// The same over the points whose flag is nonzero; the others are left as
// they are. At least one flag must be set.
int32_t xformDeform_normalizeActivePoints(jmath_vect *points, const int32_t *flags, int32_t k, DeformFrame *frame);

// L becomes the (n + 3) x (n + 3) spline system of the n points q with lambda
// on the diagonal: kernel values off it, then the columns (q.x, q.y, 1) and
// their transpose, and a zero 3 x 3 corner.
int32_t xformDeform_buildSystemMat(const jmath_vect *q, int32_t n, jmath_nmmatrix *L, double smoothness);

// What jmath_xformDeform_initKeepingSystem does with the caller's system
// matrix: build it (kBuild: *system constructed by the caller), reuse it
// (kReuse: *system already holds the system of these very points from such
// a call, and only its diagonal is set) or, for the last init of those
// points, take it over (kConsume: as kReuse, but the inversion runs in its
// storage, which self keeps, and *system ends empty).
enum class KeptSystemUse { kBuild, kReuse, kConsume };

// jmath_xformDeform_init, with the system matrix kept by the caller for a
// later init of the same points at another smoothness, as use says (a null
// system with kBuild: jmath_xformDeform_init itself). The
// inverse is the one init gives, to the bit. On failure self is unchanged
// and *system undefined (not to be reused again).
int32_t xformDeform_initKeepingSystem(jmath_xformDeform *self, const jmath_vect *controlPoints, int32_t count,
                                      double smoothness, jmath_nmmatrix *system, KeptSystemUse use);

// Solves an unsolved object in place (init and update from its defining
// data); a solved one is left alone, and one between init and update gives
// JMATH_ERR_SINGULAR (a transform that cannot be used) without any work. On
// failure the object is unchanged. The handle slots solve what they hand
// out through here.
int32_t xformDeform_solve(jmath_xformDeform *self);

// The same for the operations that take their object as const (mapping,
// the linearity test, linearisation, the batch): the one place where a const
// object is written, and only when it is unsolved. That is sound because an
// unsolved object only ever comes from a call that wrote it through a
// non-const pointer (getInverse, assign, constructCopy), so it is never an
// object defined const; its first use is what the public header says must
// not be shared between threads.
int32_t xformDeform_ensureSolved(const jmath_xformDeform *self);

}  // namespace orbnlxf
