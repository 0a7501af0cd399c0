#pragma once
// Small COM helpers shared by the WinRT central and the stand-in runtime:
// an owning interface pointer and a base for objects of our own (delegates,
// buffers, the stand-in's runtime objects). Any thread may use them; the
// reference count is atomic, as the Windows Runtime calls from its pool.
#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include <inspectable.h>
#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

namespace lofthaven::com {

// Owns one reference to a COM interface.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a reference the caller already owns.
  static Ref adopt(T* raw) {
    Ref ref;
    ref.p_ = raw;
    return ref;
  }
  // Adds a reference of its own.
  static Ref share(T* raw) {
    if (raw != nullptr) {
      raw->AddRef();
    }
    return adopt(raw);
  }
  Ref(const Ref& other) : p_{other.p_} {
    if (p_ != nullptr) {
      p_->AddRef();
    }
  }
  Ref(Ref&& other) noexcept : p_{std::exchange(other.p_, nullptr)} {}
  // From an object to one of its interfaces.
  template <typename U>
  requires(!std::is_same_v<U, T> && std::is_convertible_v<U*, T*>) Ref(Ref<U> other) : p_{other.detach()} {}
  Ref& operator=(const Ref& other) {
    if (this != &other) {
      Ref copy{other};
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref taken{std::move(other)};
    std::swap(p_, taken.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() noexcept {
    if (auto* p = std::exchange(p_, nullptr)) {
      p->Release();
    }
  }
  [[nodiscard]] T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  T* detach() { return std::exchange(p_, nullptr); }

  // QueryInterface; empty when the object does not offer U.
  template <typename U>
  [[nodiscard]] Ref<U> as() const {
    Ref<U> out;
    if (p_ != nullptr) {
      p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out.put()));
    }
    return out;
  }

 private:
  T* p_ = nullptr;
};

// The interfaces an object answers QueryInterface with, besides IUnknown.
// IInspectable is answered when one of them derives from it.
//
// COM interfaces have no virtual destructor by design: an object is only ever
// destroyed by its own Release(), through Object's virtual destructor, never
// through an interface pointer. The warning about those bases says nothing here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename... Interfaces>
// Its destructor is protected and virtual: only Release() destroys it.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class Object : public Interfaces... {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    if (iid == __uuidof(IUnknown)) {
      *out = identity();
    } else if (!(... || query<Interfaces>(iid, out)) && !query_inspectable(iid, out) && !query_more(iid, out)) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const auto left = --refs_;
    if (left == 0) {
      delete this;
    }
    return left;
  }

 protected:
  virtual ~Object() = default;
  // For interfaces answered without being a base (e.g. IAgileObject).
  virtual bool query_more(REFIID /*iid*/, void** /*out*/) { return false; }
  // The object's identity: the IUnknown that every QueryInterface for it answers.
  IUnknown* identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  template <typename I>
  bool query(REFIID iid, void** out) {
    if (iid == __uuidof(I)) {
      *out = static_cast<I*>(this);
      return true;
    }
    return false;
  }
  bool query_inspectable(REFIID iid, void** out) {
    if constexpr ((... || std::is_base_of_v<IInspectable, Interfaces>)) {
      if (iid == __uuidof(IInspectable)) {
        *out = static_cast<IInspectable*>(first_inspectable<Interfaces...>());
        return true;
      }
    }
    return false;
  }
  template <typename I, typename... Rest>
  IInspectable* first_inspectable() {
    if constexpr (std::is_base_of_v<IInspectable, I>) {
      return static_cast<I*>(this);
    } else {
      return first_inspectable<Rest...>();
    }
  }

  std::atomic<ULONG> refs_{1};
};
#pragma GCC diagnostic pop

// An object whose interfaces are runtime interfaces. Nobody asks ours for
// their IDs or class name: they answer with nothing.
template <typename... Interfaces>
class Inspectable : public Object<Interfaces...> {
 public:
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    *name = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }
};

// An object (an Object or an Inspectable) that also answers IAgileObject:
// COM then hands it to any thread and any apartment as it is, never through a
// proxy to the thread that made it, which may never pump messages (the
// engine's thread does not). Only for objects that any thread may call.
template <typename Base>
class Agile : public Base {
 protected:
  bool query_more(REFIID iid, void** out) override {
    if (iid == __uuidof(IAgileObject)) {
      *out = this->identity();
      return true;
    }
    return Base::query_more(iid, out);
  }
};

// Makes an object with its first reference owned by the returned Ref.
template <typename T, typename... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace lofthaven::com
