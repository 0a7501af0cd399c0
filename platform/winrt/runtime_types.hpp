#pragma once
// Helpers over the generated Windows Runtime Bluetooth declarations, shared
// by the central and the stand-in runtime: byte buffers, the iteration
// interfaces of our collections, and UUID text.
// Any thread.
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bluetooth_le.h"
#include "platform/winrt/com.hpp"

namespace lofthaven::winrt {

// A byte buffer of our own. The runtime accepts any IBuffer whose bytes it
// can reach through IBufferByteAccess. Agile, as Windows' own buffers are:
// the runtime may read it on a thread of its pool, and its bytes never
// change once it is made (its length is atomic).
class ByteBuffer final
    : public com::Agile<com::Inspectable<ABI::Windows::Storage::Streams::IBuffer, IBufferByteAccess>> {
 public:
  explicit ByteBuffer(std::string bytes) : bytes_{std::move(bytes)}, length_{static_cast<UINT32>(bytes_.size())} {}

  HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override {
    *value = static_cast<UINT32>(bytes_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override {
    *value = length_.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) override {
    if (value > bytes_.size()) {
      return E_INVALIDARG;
    }
    length_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override {
    *value = reinterpret_cast<BYTE*>(bytes_.data());
    return S_OK;
  }

 private:
  std::string bytes_;
  std::atomic<UINT32> length_;
};

// What iterates a collection of T: the iterable and iterator declared in
// bluetooth_le.idl, whose HasCurrent and MoveNext write Windows' 1-byte
// boolean. Never Wine's generic IIterable<T> and IIterator<T>, which declare
// a 4-byte BOOL there: three of its bytes would be whatever the caller's
// variable held before.
template <typename T>
struct Iteration;
template <>
struct Iteration<ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::GattDeviceService*> {
  using Iterable = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDeviceServiceIterable;
  using Iterator = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDeviceServiceIterator;
};
template <>
struct Iteration<ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCharacteristic*> {
  using Iterable = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattCharacteristicIterable;
  using Iterator = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattCharacteristicIterator;
};

// The bytes of any IBuffer; nullopt when they cannot be reached.
inline std::optional<std::string> read_buffer(ABI::Windows::Storage::Streams::IBuffer* buffer) {
  if (buffer == nullptr) {
    return std::nullopt;
  }
  UINT32 length = 0;
  BYTE* data = nullptr;
  auto access = com::Ref<ABI::Windows::Storage::Streams::IBuffer>::share(buffer).as<IBufferByteAccess>();
  if (FAILED(buffer->get_Length(&length)) || !access || FAILED(access->Buffer(&data)) ||
      (data == nullptr && length != 0)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(data), length);
}

// "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc" (either letter case) as a GUID.
inline std::optional<GUID> parse_uuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  unsigned char bytes[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') {
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
      }
      return -1;
    };
    const int high = nibble(text[i]);
    const int low = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (high < 0 || low < 0 || n >= 16) {
      return std::nullopt;
    }
    bytes[n++] = static_cast<unsigned char>(high * 16 + low);
    ++i;
  }
  if (n != 16) {
    return std::nullopt;
  }
  GUID guid{};
  guid.Data1 = (static_cast<unsigned long>(bytes[0]) << 24) | (static_cast<unsigned long>(bytes[1]) << 16) |
               (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
  guid.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) {
    guid.Data4[i] = bytes[8 + i];
  }
  return guid;
}

// A GUID as lower-case UUID text.
inline std::string uuid_text(const GUID& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace lofthaven::winrt
