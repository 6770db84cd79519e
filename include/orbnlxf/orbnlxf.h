/* orbnlxf: nonlinear 2-D coordinate transforms. Includes every public header. */
#ifndef ORBNLXF_ORBNLXF_H
#define ORBNLXF_ORBNLXF_H

#include <orbnlxf/xformHandles.h>
#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformDeformAuto.h>
#include <orbnlxf/xformErrors.h>
#include <orbnlxf/xformPerspective.h>
#include <orbnlxf/xformPolar.h>
#include <orbnlxf/xformPoly.h>
#include <orbnlxf/xformResiduals.h>
#include <orbnlxf/xformRobust.h>
#include <orbnlxf/xformSerial.h>
#include <orbnlxf/version.h>

#endif /* ORBNLXF_ORBNLXF_H */
