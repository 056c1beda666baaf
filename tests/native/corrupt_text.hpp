#pragma once
// For the tests that hold a fast reader to the general one on random texts.

#include <cstddef>
#include <string>

#include "support/splitmix64.hpp"

// Now and then (one text in eight) drops or doubles one byte: the small
// damage a reader must refuse, or read exactly as the general reader does.
inline void corrupt_sometimes(std::string& text, support::SplitMix64& rng) {
  if (rng.next() % 8 != 0) return;
  const std::size_t at = rng.next() % text.size();
  if (rng.next() % 2 == 0) {
    text.erase(at, 1);
  } else {
    text.insert(at, 1, text[at]);
  }
}
