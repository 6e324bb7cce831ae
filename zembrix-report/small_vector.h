// A vector that keeps its first N items in itself and only the rest on the
// heap: most sites have a few contexts and processes, and an array of its
// own per site was one more scattered read for every report's site merged.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace zembrix_report {

template <class T, std::size_t N>
class SmallVector {
public:
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator(const SmallVector* v, std::size_t i) : v_(v), i_(i) {}
    const T& operator*() const { return (*v_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }
    bool operator!=(const const_iterator& other) const { return i_ != other.i_; }

  private:
    const SmallVector* v_;
    std::size_t i_;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return i < N ? first_[i] : (*rest_)[i - N]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push_back(const T& value) {
    if (size_ < N) {
      first_[size_] = value;
    } else {
      if (!rest_) rest_ = std::make_unique<std::vector<T>>();
      rest_->push_back(value);
    }
    ++size_;
  }

private:
  std::array<T, N> first_{};
  std::size_t size_ = 0;
  std::unique_ptr<std::vector<T>> rest_;
};

}  // namespace zembrix_report
