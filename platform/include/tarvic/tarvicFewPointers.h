// FewPointers is a short sequence of shared pointers, in the order its holder keeps, for
// holders that nearly always hold exactly one: a channel and its request object. The first
// pointer is kept in place, and a vector is made only when a second one comes, so the usual
// case costs no allocation (a vector of one costs a 32-byte block for every idle channel).
// When it is down to one again the vector goes. Null pointers are never kept: inserting one
// does nothing.
// Ownership: a value member of its holder. Threads: not thread-safe; its holder guards it.
#ifndef TARVIC_TARVICFEWPOINTERS_H
#define TARVIC_TARVICFEWPOINTERS_H

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tarvic {

template <typename T>
class FewPointers {
 public:
  typedef std::shared_ptr<T> value_type;
  typedef value_type* iterator;

  FewPointers() = default;
  FewPointers(const FewPointers&) = delete;
  FewPointers& operator=(const FewPointers&) = delete;
  FewPointers(FewPointers&& other) noexcept { swap(other); }
  FewPointers& operator=(FewPointers&& other) noexcept {
    FewPointers(std::move(other)).swap(*this);
    return *this;
  }

  // Invalidated by insert and erase, as a vector's are.
  iterator begin() { return many_ ? many_->data() : &one_; }
  iterator end() { return many_ ? many_->data() + many_->size() : &one_ + (one_ ? 1 : 0); }
  bool empty() const { return many_ ? many_->empty() : !one_; }
  std::size_t size() const { return many_ ? many_->size() : (one_ ? 1 : 0); }

  // Inserts value before at; returns where it now is (end() when value is null).
  iterator insert(iterator at, value_type value) {
    if (!value)
      return end();
    if (many_)
      return &*many_->insert(many_->begin() + (at - begin()), std::move(value));
    if (!one_) {
      one_ = std::move(value);
      return &one_;
    }
    // The second one: both move into a vector, value before one_ when at is one_.
    const bool first = at == &one_;
    std::unique_ptr<std::vector<value_type>> many(new std::vector<value_type>);
    many->reserve(2);
    if (first) {
      many->push_back(std::move(value));
      many->push_back(std::move(one_));
    } else {
      many->push_back(std::move(one_));
      many->push_back(std::move(value));
    }
    one_.reset();
    many_ = std::move(many);
    return many_->data() + (first ? 0 : 1);
  }

  // Removes the element at; returns the position after it.
  iterator erase(iterator at) {
    if (!many_) {
      one_.reset();
      return &one_;
    }
    const std::ptrdiff_t index = at - many_->data();
    many_->erase(many_->begin() + index);
    if (many_->size() > 1)
      return many_->data() + index;
    // Down to one (or none): back in place, and the vector goes.
    std::unique_ptr<std::vector<value_type>> many = std::move(many_);
    if (!many->empty())
      one_ = std::move(many->front());
    return begin() + index;
  }

  void clear() {
    one_.reset();
    many_.reset();
  }

  void swap(FewPointers& other) noexcept {
    one_.swap(other.one_);
    many_.swap(other.many_);
  }

 private:
  value_type one_;  // the only element while many_ is null, else null
  std::unique_ptr<std::vector<value_type>> many_;
};

}  // namespace tarvic

#endif  // TARVIC_TARVICFEWPOINTERS_H
