/* orbnlxf: nonlinear 2-D coordinate transforms. Includes every public header. */
#ifndef ORBNLXF_ORBNLXF_H
#define ORBNLXF_ORBNLXF_H

#include <orbnlxf/xformHandles.h>
#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformPerspective.h>
#include <orbnlxf/xformPolar.h>
#include <orbnlxf/xformPoly.h>

#endif /* ORBNLXF_ORBNLXF_H */
