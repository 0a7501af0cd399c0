/*
 * Answers characteristic lookups from the world's link state at the moment the deferred work runs,
 * not when the caller asked, so a link lost in between gives Unreachable and an empty list.
 */
#include "tools/winrt_phone/service.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tools/winrt_phone/async.hpp"
#include "tools/winrt_phone/characteristic.hpp"
#include "tools/winrt_phone/gatt_results.hpp"
#include "tools/winrt_phone/strings.hpp"

namespace lofthaven::winrt_phone {

HRESULT Service::get_DeviceId(HSTRING* value) {
  *value = make_string(L"BluetoothLE#stand-in");
  return S_OK;
}

HRESULT Service::characteristics(GUID uuid, bt::BluetoothCacheMode mode,
                                 wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** op) {
  const auto service = winrt::uuid_text(uuid_);
  // The work captures copies, including the service's UUID text, and does not touch this object
  // when it runs.
  return later(op, [uuid, mode, service] {
    auto& w = world();
    const auto wanted = winrt::uuid_text(uuid);
    std::vector<Ref<gatt::IGattCharacteristic>> found;
    gatt::GattCommunicationStatus status{};
    {
      std::lock_guard lock{w.mutex};
      status = link_status();
      // The lookup is logged even when unreachable; the cache mode changes this line but not the
      // answer.
      w.record("characteristics " + wanted + (mode == bt::BluetoothCacheMode_Uncached ? " uncached" : " cached"));
    }
    // The phone's service holds the shot and status characteristics.
    if (status == gatt::GattCommunicationStatus_Success && service == SERVICE && (wanted == SHOT || wanted == STATUS)) {
      found.emplace_back(com::make<Characteristic>(uuid));
    }
    return com::make<CharacteristicsResult>(status, std::move(found));
  });
}

}  // namespace lofthaven::winrt_phone
