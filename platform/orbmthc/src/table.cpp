// This level's table of dense kernels (see levels.h).

#include "levels.h"

namespace orbmthc {
namespace ORBMTHC_LEVEL {

#define ORBMTHC_TABLE_ENTRY(name, params, args) entry::jmath_nmmatrix_##name,
extern const orbmthc_levelKernels kKernels = {ORBMTHC_DISPATCHED_KERNELS(ORBMTHC_TABLE_ENTRY)};
#undef ORBMTHC_TABLE_ENTRY

}  // namespace ORBMTHC_LEVEL
}  // namespace orbmthc
