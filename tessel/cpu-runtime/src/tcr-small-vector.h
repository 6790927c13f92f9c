/*
 * Stores its elements in one contiguous run at data_, which is the object's own inline_ array
 * until reserve has to grow past capacity_ and moves them to the heap. Copies fill through assign,
 * moves go through take, and release returns to the empty inline state. Because data_ can point
 * into the object itself, a raw byte copy of a vector is not a valid vector.
 */
#pragma once
// A vector of trivially copyable values that keeps up to N of them inline. Shapes and strides
// are copied with every tensor value and a decode step makes over a thousand of those: kept
// inline they cost no allocation. Only what the runtime uses of std::vector is provided.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>

namespace tessel::tcr::detail {

template <class T, size_t N>
class SmallVector {
  // Elements are moved with memcpy and memmove, and no destructor is run on them.
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<T*>;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  SmallVector() = default;
  explicit SmallVector(size_t n, T value = T()) { assign(n, value); }
  // The defaulted type drops this overload for types that cannot be dereferenced, so two integers
  // reach the count-and-value form.
  template <class It, class = decltype(*std::declval<It>())>
  SmallVector(It first, It last) {
    assign(first, last);
  }
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      // take overwrites data_ without freeing it, so a heap block must go first.
      release();
      take(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.end());
    return *this;
  }
  ~SmallVector() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void clear() { size_ = 0; }
  // Grows to exactly n and never shrinks. The new block is allocated before anything changes, so a
  // throwing allocation leaves the vector as it was.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    T* bigger = static_cast<T*>(::operator new(n * sizeof(T)));
    if (size_) std::memcpy(bigger, data_, size_ * sizeof(T));
    if (!inline_storage()) ::operator delete(data_);
    data_ = bigger;
    capacity_ = n;
  }
  void resize(size_t n, T value = T()) {
    reserve(n);
    for (size_t i = size_; i < n; ++i) data_[i] = value;
    size_ = n;
  }
  void assign(size_t n, T value) {
    size_ = 0;
    resize(n, value);
  }
  template <class It, class = decltype(*std::declval<It>())>
  void assign(It first, It last) {
    // Counting walks the range once before it is copied, so the iterators must allow a second
    // pass.
    const size_t n = static_cast<size_t>(std::distance(first, last));
    if (n > capacity_) {
      // The source may live in this vector's own storage (v.assign(v.begin() + 1, v.end())).
      SmallVector copy;
      copy.reserve(n);
      for (size_t i = 0; first != last; ++first, ++i) copy.data_[i] = static_cast<T>(*first);
      copy.size_ = n;
      *this = std::move(copy);
      return;
    }
    T tmp[N > 0 ? N : 1];
    // Up to N values are staged in tmp, so a source overlapping this vector is read in full before
    // data_ changes. Longer ones go straight to data_, where a forward range of this vector is
    // read ahead of the writes.
    T* dst = n <= N ? tmp : data_;
    for (size_t i = 0; first != last; ++first, ++i) dst[i] = static_cast<T>(*first);
    if (dst == tmp && n) std::memmove(data_, tmp, n * sizeof(T));
    size_ = n;
  }
  void push_back(T value) {
    // With N = 4, capacity goes 4, 8, 16. value is a copy, so appending one of the vector's own
    // elements survives the move.
    if (size_ == capacity_) reserve(capacity_ * 2);
    data_[size_++] = value;
  }
  void pop_back() { --size_; }
  iterator insert(const_iterator pos, T value) { return insert(pos, &value, &value + 1); }
  iterator insert(const_iterator pos, std::initializer_list<T> values) {
    return insert(pos, values.begin(), values.end());
  }
  template <class It, class = decltype(*std::declval<It>())>
  iterator insert(const_iterator pos, It first, It last) {
    // The index stays valid when reserve moves the elements; pos does not. Inserting {8, 9} at 1
    // in [1, 2, 3] shifts two elements to index 3 and gives [1, 8, 9, 2, 3].
    const size_t at = static_cast<size_t>(pos - data_);
    SmallVector incoming(first, last);  // the source may alias this vector
    const size_t n = incoming.size();
    reserve(size_ + n);
    std::memmove(data_ + at + n, data_ + at, (size_ - at) * sizeof(T));
    if (n) std::memcpy(data_ + at, incoming.data_, n * sizeof(T));
    size_ += n;
    return data_ + at;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t at = static_cast<size_t>(first - data_), n = static_cast<size_t>(last - first);
    // Erasing [1, 3) from [1, 2, 3, 4] moves one tail element to index 1 and leaves [1, 4];
    // capacity stays.
    std::memmove(data_ + at, data_ + at + n, (size_ - at - n) * sizeof(T));
    size_ -= n;
    return data_ + at;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const SmallVector& a, const SmallVector& b) { return !(a == b); }

 private:
  bool inline_storage() const { return data_ == inline_; }
  void release() {
    if (!inline_storage()) ::operator delete(data_);
    data_ = inline_;
    capacity_ = N;
    size_ = 0;
  }
  // Needs this vector to own no heap block. Inline elements have to be copied, while a heap block
  // just changes hands; either way other ends up empty and usable.
  void take(SmallVector& other) {
    if (other.inline_storage()) {
      std::memcpy(inline_, other.inline_, other.size_ * sizeof(T));
      data_ = inline_;
      capacity_ = N;
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = N;
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
  T inline_[N];
};

}  // namespace tessel::tcr::detail
