#pragma once
// A rolling JSON rendering of one close series' recent window. From one step
// to the next an observation's window moves by one bar, so only the newest
// close needs formatting; the text of the others is reused. The rendering is
// exactly what the JSON writer makes of the same numbers.

#include <cstddef>
#include <string>
#include <vector>

namespace talmoor_sim::engine {

class RollingCloseText {
 public:
  // Replaces `out` with the JSON array of series[begin, end), begin < end.
  // Any window works; one that does not overlap the last, or moves back,
  // starts the rendering over.
  void render(const std::vector<double>& series, std::size_t begin, std::size_t end,
              std::string& out);

 private:
  void start_over(const std::vector<double>& series, std::size_t begin);
  void compact();

  const std::vector<double>* series_ = nullptr;
  std::size_t begin_ = 0;  // bars [begin_, end_) are rendered
  std::size_t end_ = 0;
  std::string text_;       // each bar's number followed by ','; bar begin_ starts at head_
  std::size_t head_ = 0;
  std::vector<unsigned char> sizes_;  // each bar's rendered size, comma included
  std::size_t sizes_head_ = 0;        // the entry of bar begin_
};

}  // namespace talmoor_sim::engine
