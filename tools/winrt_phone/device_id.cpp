/*
 * Maps the phone's and the decoy's addresses to fixed id strings and back, taking any address or
 * string that is not the phone's as the decoy's; get_Id hands its caller a string to own.
 */
#include "tools/winrt_phone/device_id.hpp"

#include "tools/winrt_phone/strings.hpp"

namespace lofthaven::winrt_phone {

namespace {
constexpr wchar_t PHONE_ID[] = L"BluetoothLE#phone";
constexpr wchar_t DECOY_ID[] = L"BluetoothLE#decoy";
}  // namespace

std::wstring device_id_text(UINT64 address) { return address == PHONE_ADDRESS ? PHONE_ID : DECOY_ID; }

UINT64 device_id_address(const std::wstring& id) { return id == PHONE_ID ? PHONE_ADDRESS : DECOY_ADDRESS; }

HRESULT DeviceId::get_Id(HSTRING* value) {
  *value = make_string(device_id_text(address_));
  return S_OK;
}

}  // namespace lofthaven::winrt_phone
