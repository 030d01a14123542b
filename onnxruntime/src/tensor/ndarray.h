/*
 * Describes numeric buffers by shape and stride, with one type that owns its elements and one that
 * borrows them. A view holds a bare pointer, so it is usable only while the buffer behind it
 * lives. It finds an element by summing index times stride; taking a sub-view or lane just moves
 * the pointer and drops axes. Softmax uses those lanes to treat rows and columns alike.
 */
#pragma once
// Dense owned arrays (inputs, softmax results) and strided views (outputs read in place).
#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::ort {

// An empty shape gives 1, the single element of a scalar; a zero dimension gives 0.
inline std::size_t element_count(std::span<const std::size_t> shape) noexcept {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Works back from the last axis, each stride being the product of the dimensions after it: {2, 3,
// 4} gives {12, 4, 1}.
inline std::vector<std::ptrdiff_t> row_major_strides(std::span<const std::size_t> shape) {
  std::vector<std::ptrdiff_t> strides(shape.size());
  std::ptrdiff_t s = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= static_cast<std::ptrdiff_t>(shape[i]);
  }
  return strides;
}

// An n-dimensional view: data pointer, shape and strides counted in elements.
template <class T>
class ArrayView {
 public:
  ArrayView() = default;
  ArrayView(T* data, std::vector<std::size_t> shape)
      : data_(data), shape_(std::move(shape)), strides_(row_major_strides(shape_)) {}
  ArrayView(T* data, std::vector<std::size_t> shape, std::vector<std::ptrdiff_t> strides)
      : data_(data), shape_(std::move(shape)), strides_(std::move(strides)) {
    // Only the ranks are compared; the caller answers for the strides staying inside the buffer.
    if (strides_.size() != shape_.size()) throw std::invalid_argument("ArrayView: shape and strides differ in rank");
  }

  T* data() const noexcept { return data_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  const std::vector<std::size_t>& shape() const noexcept { return shape_; }
  const std::vector<std::ptrdiff_t>& strides() const noexcept { return strides_; }
  std::size_t size() const noexcept { return element_count(shape_); }
  bool empty() const noexcept { return size() == 0; }

  // Bounds-checked element access.
  T& at(std::initializer_list<std::size_t> index) const {
    return at(std::span<const std::size_t>(index.begin(), index.size()));
  }
  // The rank is checked first so the loop cannot index past shape_. In a dense {2, 3} view, {1, 2}
  // gives 1*3 + 2*1 = 5.
  T& at(std::span<const std::size_t> index) const {
    if (index.size() != shape_.size()) throw std::out_of_range("ArrayView::at: wrong number of indices");
    std::ptrdiff_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
      if (index[i] >= shape_[i]) throw std::out_of_range("ArrayView::at: index out of bounds");
      offset += static_cast<std::ptrdiff_t>(index[i]) * strides_[i];
    }
    return data_[offset];
  }

  // The sub-view at position i of `axis`, with that axis removed.
  ArrayView index_axis(std::size_t axis, std::size_t i) const {
    check_axis(axis);
    if (i >= shape_[axis]) throw std::out_of_range("ArrayView::index_axis: index out of bounds");
    auto shape = shape_;
    auto strides = strides_;
    // Fixing axis 1 at 2 in a dense {2, 3} view moves the pointer by 2 and leaves shape {2} with
    // stride {3}: elements 2 and 5.
    T* data = data_ + static_cast<std::ptrdiff_t>(i) * strides_[axis];
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
    strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(axis));
    return ArrayView(data, std::move(shape), std::move(strides));
  }

  // Lanes along `axis`: one 1-D view per position of the other axes, in their row-major order.
  std::size_t lane_count(std::size_t axis) const {
    check_axis(axis);
    // Shape {2, 3, 4} along axis 1 gives 2*4 = 8. A 1-D view gives 1, even when its axis has
    // length zero.
    std::size_t n = 1;
    for (std::size_t i = 0; i < shape_.size(); ++i) {
      if (i != axis) n *= shape_[i];
    }
    return n;
  }
  ArrayView lane(std::size_t axis, std::size_t k) const {
    check_axis(axis);
    // A zero length among the other axes makes the count 0, so this throws before the loop could
    // divide by zero.
    if (k >= lane_count(axis)) throw std::out_of_range("ArrayView::lane: lane index out of bounds");
    std::ptrdiff_t offset = 0;
    // Splits k into indices, last axis first. For dense {2, 3, 4}, axis 1 and k = 5: 5 % 4 = 1,
    // then 5 / 4 = 1 is the index on axis 0, so the lane starts at 1*1 + 1*12 = 13 and steps by 4.
    for (std::size_t i = shape_.size(); i-- > 0;) {
      if (i == axis) continue;
      offset += static_cast<std::ptrdiff_t>(k % shape_[i]) * strides_[i];
      k /= shape_[i];
    }
    return ArrayView(data_ + offset, {shape_[axis]}, {strides_[axis]});
  }

  // Dense row-major layout: elements can be read straight from data().
  bool is_standard_layout() const noexcept { return strides_ == row_major_strides(shape_) || size() <= 1; }

  // The elements in row-major order.
  std::vector<std::remove_const_t<T>> to_vector() const {
    std::vector<std::remove_const_t<T>> out;
    out.reserve(size());
    if (is_standard_layout()) {
      out.assign(data_, data_ + size());
      return out;
    }
    if (size() == 0) return out;
    std::vector<std::size_t> index(shape_.size(), 0);
    for (std::size_t n = size(); n-- > 0;) {
      std::ptrdiff_t offset = 0;
      for (std::size_t i = 0; i < index.size(); ++i) offset += static_cast<std::ptrdiff_t>(index[i]) * strides_[i];
      out.push_back(data_[offset]);
      // Advances the index like an odometer: an axis that reaches its length returns to 0 and
      // carries into the one before it.
      for (std::size_t i = index.size(); i-- > 0;) {
        if (++index[i] < shape_[i]) break;
        index[i] = 0;
      }
    }
    return out;
  }

  // Lets a writable view be passed where a read-only one is expected, as when softmax is given the
  // view of a non-const array. Both refer to the same buffer.
  operator ArrayView<const T>() const { return ArrayView<const T>(data_, shape_, strides_); }

 private:
  // Must run before axis indexes shape_ or strides_, since operator[] does no check. A rank-0 view
  // has no valid axis.
  void check_axis(std::size_t axis) const {
    if (axis >= shape_.size()) {
      throw std::out_of_range("axis " + std::to_string(axis) + " out of range for rank " +
                              std::to_string(shape_.size()));
    }
  }

  T* data_ = nullptr;
  std::vector<std::size_t> shape_;
  // Must stay declared after shape_: members initialise in declaration order, and the dense
  // constructor computes the strides from shape_.
  std::vector<std::ptrdiff_t> strides_;
};

// An owned, dense, row-major array.
template <class T>
class Array {
 public:
  Array() = default;
  // Zero-filled.
  explicit Array(std::vector<std::size_t> shape) : shape_(std::move(shape)), data_(element_count(shape_)) {}
  Array(std::vector<std::size_t> shape, std::vector<T> data) : shape_(std::move(shape)), data_(std::move(data)) {
    // view() derives its strides from the shape alone, so a mismatch here would let a view reach
    // past data_.
    if (data_.size() != element_count(shape_)) {
      throw std::invalid_argument("Array: " + std::to_string(data_.size()) + " elements do not fill the shape");
    }
  }

  const std::vector<std::size_t>& shape() const noexcept { return shape_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  std::size_t size() const noexcept { return data_.size(); }
  T* data() noexcept { return data_.data(); }
  const T* data() const noexcept { return data_.data(); }
  const std::vector<T>& values() const noexcept { return data_; }

  ArrayView<T> view() { return ArrayView<T>(data_.data(), shape_); }
  ArrayView<const T> view() const { return ArrayView<const T>(data_.data(), shape_); }

 private:
  std::vector<std::size_t> shape_;
  // Declared after shape_ because the zero-filling constructor takes its size from shape_.
  std::vector<T> data_;
};

// Softmax along `axis`, each lane shifted by its maximum first so large logits cannot overflow.
// Throws std::out_of_range for an axis beyond the rank.
Array<float> softmax(const ArrayView<const float>& input, std::size_t axis);

}  // namespace tavrin::ort
