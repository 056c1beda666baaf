#include "bindings/array_buffers.hpp"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace bindings {
namespace {

namespace py = pybind11;

// Smaller arrays come from the allocator as usual: it keeps them mapped.
constexpr std::size_t kRecycleFrom = 32 * 1024;
// What the cache may hold while no array uses it.
constexpr std::size_t kMaxCachedBuffers = 8;
constexpr std::size_t kMaxCachedBytes = std::size_t{64} << 20;
// The buffer's size is kept in front of the data, which stays this aligned.
constexpr std::size_t kHeader = 64;

class BufferCache {
 public:
  void* take(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t k = 0; k < free_.size(); ++k) {
        if (free_[k].first != bytes) continue;
        void* data = free_[k].second;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(k));
        cached_bytes_ -= bytes;
        return data;
      }
    }
    void* block = std::aligned_alloc(kHeader, kHeader + bytes);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = bytes;
    return static_cast<char*>(block) + kHeader;
  }

  void give_back(void* data) {
    void* block = static_cast<char*>(data) - kHeader;
    const std::size_t bytes = *static_cast<std::size_t*>(block);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < kMaxCachedBuffers && cached_bytes_ + bytes <= kMaxCachedBytes) {
        free_.emplace_back(bytes, data);
        cached_bytes_ += bytes;
        return;
      }
    }
    std::free(block);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, void*>> free_;
  std::size_t cached_bytes_ = 0;
};

// Never destroyed: arrays may outlive static destruction at exit.
BufferCache& cache() {
  static BufferCache* instance = new BufferCache;
  return *instance;
}

}  // namespace

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

F64Array recycled_f64_array(const std::vector<py::ssize_t>& shape) {
  std::size_t count = 1;
  for (py::ssize_t extent : shape) count *= static_cast<std::size_t>(extent);
  const std::size_t bytes = count * sizeof(double);
  if (bytes < kRecycleFrom) return F64Array(shape);
  void* data = cache().take(bytes);
  py::capsule owner(data, [](void* p) { cache().give_back(p); });
  return F64Array(shape, static_cast<double*>(data), owner);
}

}  // namespace bindings
