// The CSV loader on arbitrary bytes: a data set or a message, and the same
// one whether the bytes come as a text or as a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/data.hpp"

namespace {

// What load_csv_file says of `bytes`, read back from an anonymous file.
auto load_as_file(std::string_view bytes) {
  const int fd = memfd_create("csv", 0);
  if (fd < 0) __builtin_trap();
  if (!bytes.empty() &&
      write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    __builtin_trap();
  }
  auto loaded = talmoor_sim::data::load_csv_file("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return loaded;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = talmoor_sim::data::load_csv(text);
  // A loaded data set always has at least two dates shared by every symbol.
  if (loaded.ok() && loaded.value().dates.size() < 2) __builtin_trap();

  auto from_file = load_as_file(text);
  // A file the reader refuses is not a text at all; any other file loads
  // exactly as its text (after a byte-order mark) does.
  if (!from_file.ok() && starts_with(from_file.error(), "cannot read ")) return 0;
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  auto expected = text.size() == size ? std::move(loaded) : talmoor_sim::data::load_csv(text);
  if (from_file.ok() != expected.ok()) __builtin_trap();
  if (from_file.ok() ? talmoor_sim::data::to_json(from_file.value()) !=
                           talmoor_sim::data::to_json(expected.value())
                     : from_file.error() != expected.error()) {
    __builtin_trap();
  }
  return 0;
}
