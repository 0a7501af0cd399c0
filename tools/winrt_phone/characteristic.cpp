/*
 * Carries out the central's subscribe and write calls as jobs that run later under the world's
 * mutex, and hands notified bytes to the registered handlers. Link status is read when the job
 * runs, not when the call is made, and a link failure travels inside the WriteResult of an
 * operation that still completes.
 */
#include "tools/winrt_phone/characteristic.hpp"

#include <utility>

#include "tools/common/control_server.hpp"
#include "tools/winrt_phone/async.hpp"
#include "tools/winrt_phone/gatt_results.hpp"

namespace lofthaven::winrt_phone {

// Only shot characteristics enter the world's set; it holds raw pointers, so the destructor has to
// take them out.
Characteristic::Characteristic(GUID uuid) : uuid_{uuid} {
  if (is_shot()) {
    std::lock_guard lock{world().mutex};
    world().shot_chars.insert(this);
  }
}

Characteristic::~Characteristic() {
  std::lock_guard lock{world().mutex};
  world().shot_chars.erase(this);
}

void Characteristic::notify(const std::string& bytes) {
  value_changed.raise(this, [&bytes] { return com::make<ValueChangedArgs>(bytes); });
}

HRESULT Characteristic::WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
    gatt::GattClientCharacteristicConfigurationDescriptorValue value,
    wf::IAsyncOperation<gatt::GattWriteResult*>** op) {
  // Read now so that the job captures values only and does not need this object alive.
  const bool shot = is_shot();
  return later(op, [value, shot] {
    auto& w = world();
    std::lock_guard lock{w.mutex};
    auto status = link_status();
    if (!shot) {
      status = gatt::GattCommunicationStatus_ProtocolError;  // the status characteristic cannot notify
    } else if (status == gatt::GattCommunicationStatus_Success) {
      // Any value but Notify, Indicate included, ends the subscription.
      w.notifying = value == gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify;
      w.record(w.notifying ? "subscribe" : "unsubscribe");
    }
    return com::make<WriteResult>(status);
  });
}

HRESULT Characteristic::write(streams::IBuffer* value, gatt::GattWriteOption option,
                              wf::IAsyncOperation<gatt::GattWriteResult*>** op) {
  // The bytes are taken now: the caller may reuse its buffer.
  auto bytes = winrt::read_buffer(value);
  // An unreadable buffer fails the call itself; no operation is created.
  if (!bytes) {
    return E_INVALIDARG;
  }
  const auto uuid = winrt::uuid_text(uuid_);
  return later(op, [bytes = std::move(*bytes), option, uuid] {
    auto& w = world();
    std::lock_guard lock{w.mutex};
    const auto status = link_status();
    if (status == gatt::GattCommunicationStatus_Success) {
      w.record(std::string{"write "} +
               (option == gatt::GattWriteOption_WriteWithoutResponse ? "without-response " : "with-response ") + uuid +
               " " + stand_in::hex(bytes));
    }
    return com::make<WriteResult>(status);
  });
}

}  // namespace lofthaven::winrt_phone
