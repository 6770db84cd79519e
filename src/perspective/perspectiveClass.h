// The perspective class as the framework sees it, shared by the object's own
// file and the fitting constructors (which build through constructObject with
// the fit as their set-up step).
#pragma once

#include "framework/cleanup.h"
#include "framework/xformClass.h"

#include <orbnlxf/xformPerspective.h>

namespace orbnlxf {

struct PerspectiveClass {
    using Object = jmath_xformPerspective;
    static const jmath_char16 *const typeName;
    static const jmath_xformOps xformOps;
    static const jstd_sharedOps sharedOps;
    static const jmath_interfaceOps interfaceOps;
    static int32_t construct(Object *self) { return jmath_xformPerspective_construct(self); }
    static int32_t constructCopy(Object *self, const Object *source) {
        return jmath_xformPerspective_constructCopy(self, source);
    }
    static int32_t destruct(Object *self) { return jmath_xformPerspective_destruct(self); }
};

}  // namespace orbnlxf
