// The extension of the Python package orbnlxf: the four transform classes on
// NumPy arrays. The package (python/orbnlxf/) re-exports it; the bindings live
// in one file per topic.
//
// Each Python class owns one C object of its class in its own storage: the
// C record is constructed (or fitted) in place, copied with constructCopy and
// destructed when Python releases the object. Everything a method computes
// comes from the C library; this file only checks and converts arguments,
// releases the GIL around the library's work and turns negative result codes
// into exceptions.
//
// Arrays. A point array is an (N, 2) array of float64 (one (2,) point where a
// single point makes sense). An ndarray must already be float64, C-contiguous
// and aligned: it is handed to the library as it is, never copied, and
// anything else is refused with TypeError (dtype) or ValueError (layout,
// shape) before the library sees it. Other sequences (lists, tuples) of real
// numbers are converted.
//
// Objects are never changed after construction, so several Python threads
// may map through one object at once. A deformation solves itself lazily in
// C; the module solves every deformation it hands out (an inverse) before
// Python sees it, so no Python object is ever an unsolved, shared one.
#include "common.h"

PYBIND11_MODULE(_orbnlxf, m) {
    m.doc() =
        "Nonlinear 2-D transforms on NumPy arrays: Polar, Perspective, Poly and Deform.\n\n"
        "Every fit takes the sources first: Poly.fit(src, dst, 3) carries src[i] onto dst[i].\n"
        "Point arrays are (N, 2) float64, C-contiguous: they are read in place.";
    m.attr("__version__") = ORBNLXF_VERSION_STRING;
    orbpy::defineErrors(m);
    orbpy::bindClasses(m);
    orbpy::bindRobust(m);
    orbpy::bindSerial(m);
    orbpy::bindDeformAuto(m);
    orbpy::bindGrid(m);
}
