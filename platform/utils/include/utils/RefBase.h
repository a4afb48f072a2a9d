// Reference counting of the platform's shared objects: an object derived (virtually) from
// RefBase lives while strong references (sp) hold it; weak references (wp) outlive it and can
// be promoted back to a strong one while it lives. Counts are atomic, so references may be
// taken and dropped on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace android {

class RefBase {
 public:
  // The weak side of an object: outlives it while weak references remain.
  class weakref_type {
   public:
    RefBase* refBase() const { return base_; }
    void incWeak(const void* id);
    void decWeak(const void* id);
    // Takes a strong reference if the object still lives; false once it has gone.
    bool attemptIncStrong(const void* id);
    int32_t getWeakCount() const { return weak_.load(std::memory_order_relaxed); }

   private:
    friend class RefBase;
    explicit weakref_type(RefBase* base) : base_(base) {}
    RefBase* base_;
    std::atomic<int32_t> strong_;
    std::atomic<int32_t> weak_{1};  // the object's own, dropped when it is destroyed
  };

  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  // Strong references now (0 before the first).
  int32_t getStrongCount() const;
  weakref_type* createWeak(const void* id) const;
  weakref_type* getWeakRefs() const { return refs_; }

 protected:
  RefBase();
  virtual ~RefBase();
  // Called once, when the first strong reference is taken.
  virtual void onFirstRef() {}
  // Called when the last strong reference goes, just before the object is destroyed.
  virtual void onLastStrongRef(const void* /*id*/) {}

  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

 private:
  weakref_type* const refs_;
};

// A strong reference.
template <typename T>
class sp {
 public:
  sp() = default;
  sp(T* other) : ptr_(other) {  // NOLINT: implicit, as the platform's
    if (ptr_) ptr_->incStrong(this);
  }
  sp(const sp& other) : sp(other.ptr_) {}
  sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) : sp(other.get()) {}  // NOLINT
  ~sp() { clear(); }

  sp& operator=(const sp& other) { return *this = other.ptr_; }
  sp& operator=(sp&& other) noexcept {
    if (this != &other) {
      clear();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  sp& operator=(T* other) {
    if (other) other->incStrong(this);
    T* old = std::exchange(ptr_, other);
    if (old) old->decStrong(this);
    return *this;
  }

  void clear() {
    if (T* old = std::exchange(ptr_, nullptr)) old->decStrong(this);
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(const sp& other) const { return ptr_ == other.ptr_; }
  bool operator==(const T* other) const { return ptr_ == other; }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }

  // Adopts a reference already taken (by wp::promote).
  static sp adopt(T* counted) {
    sp s;
    s.ptr_ = counted;
    return s;
  }

 private:
  T* ptr_ = nullptr;
};

// A weak reference: does not keep the object alive; promote() gives a strong one, or an empty
// one once the object has gone.
template <typename T>
class wp {
 public:
  wp() = default;
  wp(T* other) : ptr_(other), refs_(other ? other->createWeak(this) : nullptr) {}  // NOLINT
  wp(const sp<T>& other) : wp(other.get()) {}  // NOLINT
  wp(const wp& other) : ptr_(other.ptr_), refs_(other.refs_) {
    if (refs_) refs_->incWeak(this);
  }
  ~wp() { clear(); }
  wp& operator=(const wp& other) {
    if (other.refs_) other.refs_->incWeak(this);
    clear();
    ptr_ = other.ptr_;
    refs_ = other.refs_;
    return *this;
  }

  sp<T> promote() const {
    if (refs_ && refs_->attemptIncStrong(this)) return sp<T>::adopt(ptr_);
    return sp<T>();
  }
  void clear() {
    if (refs_) refs_->decWeak(this);
    refs_ = nullptr;
    ptr_ = nullptr;
  }
  T* unsafe_get() const { return ptr_; }

 private:
  T* ptr_ = nullptr;
  RefBase::weakref_type* refs_ = nullptr;
};

}  // namespace android
