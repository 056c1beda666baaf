#include "sim/close_text.hpp"

#include "support/float_text.hpp"

namespace talmoor_sim::engine {
namespace {

// Dropped bars are cut off the front of the text only now and then, so a
// step costs one short formatting and no shift of the whole window.
constexpr std::size_t kCompactAt = 2048;

}  // namespace

void RollingCloseText::start_over(const std::vector<double>& series, std::size_t begin) {
  series_ = &series;
  begin_ = begin;
  end_ = begin;
  text_.clear();
  head_ = 0;
  sizes_.clear();
  sizes_head_ = 0;
}

void RollingCloseText::compact() {
  text_.erase(0, head_);
  head_ = 0;
  sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(sizes_head_));
  sizes_head_ = 0;
}

void RollingCloseText::render(const std::vector<double>& series, std::size_t begin,
                              std::size_t end, std::string& out) {
  if (&series != series_ || begin < begin_ || begin > end_ || end < end_) {
    start_over(series, begin);
  }
  for (; begin_ < begin; ++begin_) head_ += sizes_[sizes_head_++];
  for (; end_ < end; ++end_) {
    const std::size_t before = text_.size();
    support::append_json_number(text_, series[end_]);
    text_ += ',';
    sizes_.push_back(static_cast<unsigned char>(text_.size() - before));
  }
  if (head_ >= kCompactAt) compact();

  const std::size_t items = text_.size() - head_ - 1;  // without the last comma
  out.clear();
  out.reserve(items + 2);
  out += '[';
  out.append(text_, head_, items);
  out += ']';
}

}  // namespace talmoor_sim::engine
