#pragma once
// Large NumPy result arrays over recycled memory. A fresh allocation of a
// few hundred kilobytes is fresh pages from the kernel, and pool threads that
// then write it fault in parallel, which the kernel serialises; a buffer that
// an earlier result gave back is already mapped. A buffer is reused only
// after the array that held it is gone, so callers may keep every result.

#include <pybind11/numpy.h>

#include <vector>

namespace bindings {

// A new C-contiguous float64 array of `shape`; its contents are undefined.
pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> recycled_f64_array(const std::vector<pybind11::ssize_t>& shape);

}  // namespace bindings
