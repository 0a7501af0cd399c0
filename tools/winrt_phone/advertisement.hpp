// What a peripheral advertises, and the filter a watcher holds: both carry a
// list of service UUIDs the central may edit.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

// The list is shared by reference between the object that owns it and the central that edits it,
// possibly on different threads, hence its own mutex. COM callers use the vector methods; the
// program's own side reads through items().
class GuidVector final : public Counted<adv::IGuidVector> {
 public:
  // Returns a copy made under the lock, so a caller can walk it while the central keeps editing
  // the list.
  [[nodiscard]] std::vector<GUID> items() const {
    std::lock_guard lock{mutex_};
    return items_;
  }
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, GUID* value) override;
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* value) override;
  HRESULT STDMETHODCALLTYPE GetView(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IndexOf(GUID element, UINT32* index, boolean* found) override;
  HRESULT STDMETHODCALLTYPE SetAt(UINT32 index, GUID value) override;
  HRESULT STDMETHODCALLTYPE InsertAt(UINT32 index, GUID value) override;
  HRESULT STDMETHODCALLTYPE RemoveAt(UINT32 index) override;
  HRESULT STDMETHODCALLTYPE Append(GUID value) override;
  HRESULT STDMETHODCALLTYPE RemoveAtEnd() override;
  HRESULT STDMETHODCALLTYPE Clear() override;
  HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 size, GUID* items, UINT32* count) override;
  HRESULT STDMETHODCALLTYPE ReplaceAll(UINT32 count, GUID* items) override;

 private:
  // Mutable because items() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<GUID> items_;
};

class Advertisement final : public Counted<adv::IBluetoothLEAdvertisement> {
 public:
  // The list exists from construction on, so uuids() and get_ServiceUuids() need no null check.
  Advertisement() : uuids_{com::make<GuidVector>()} {}
  // Delegates first, because Append needs the list the default constructor makes.
  Advertisement(std::wstring name, GUID uuid) : Advertisement() {
    name_ = std::move(name);
    uuids_->Append(uuid);
  }
  [[nodiscard]] std::vector<GUID> uuids() const { return uuids_->items(); }

  HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }
  // Accepts and drops the value; get_Flags goes on answering null.
  HRESULT STDMETHODCALLTYPE put_Flags(IInspectable*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override;
  HRESULT STDMETHODCALLTYPE put_LocalName(HSTRING value) override;
  // Hands out a counted reference to the live list, not a copy: a UUID appended through it shows
  // up in the next uuids() call.
  HRESULT STDMETHODCALLTYPE get_ServiceUuids(adv::IGuidVector** value) override {
    *value = Ref<GuidVector>(uuids_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ManufacturerData(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DataSections(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetManufacturerDataByCompanyId(UINT16, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSectionsByType(BYTE, IInspectable**) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
  Ref<GuidVector> uuids_;
};

// Keeps one advertisement for life; the central sets the filter by editing that advertisement's
// UUID list in place, since put_Advertisement is not implemented.
class Filter final : public Counted<adv::IBluetoothLEAdvertisementFilter> {
 public:
  Filter() : advertisement_{com::make<Advertisement>()} {}
  [[nodiscard]] std::vector<GUID> uuids() const { return advertisement_->uuids(); }
  HRESULT STDMETHODCALLTYPE get_Advertisement(adv::IBluetoothLEAdvertisement** value) override {
    *value = Ref<Advertisement>(advertisement_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Advertisement(adv::IBluetoothLEAdvertisement*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BytePatterns(IInspectable**) override { return E_NOTIMPL; }

 private:
  Ref<Advertisement> advertisement_;
};

}  // namespace lofthaven::winrt_phone
