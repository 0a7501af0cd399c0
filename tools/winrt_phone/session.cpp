/*
 * Derives a GATT session's status from the world's link instead of storing it: an open session on
 * the phone's address reads Active while the world is connected, and Closed otherwise. Sessions
 * stay in the world's set from construction to destruction, under the same mutex that guards their
 * flags.
 */
#include "tools/winrt_phone/session.hpp"

#include "tools/winrt_phone/device_id.hpp"
#include "tools/winrt_phone/gatt_results.hpp"

namespace lofthaven::winrt_phone {

Session::Session(UINT64 address) : address_{address} {
  std::lock_guard lock{world().mutex};
  world().sessions.insert(this);
}

Session::~Session() {
  std::lock_guard lock{world().mutex};
  world().sessions.erase(this);
}

void Session::raise_status() {
  gatt::GattSessionStatus status = gatt::GattSessionStatus_Closed;
  // This takes the world's mutex, which is not recursive, so callers must not hold it; it is
  // released again before the handlers run.
  get_SessionStatus(&status);
  status_changed.raise(this, [status] { return com::make<SessionStatusArgs>(status); });
}

HRESULT Session::get_DeviceId(bt::IBluetoothDeviceId** value) {
  *value = com::make<DeviceId>(address_).detach();
  return S_OK;
}

HRESULT Session::put_MaintainConnection(boolean value) {
  std::lock_guard lock{world().mutex};
  const bool maintain = value != FALSE;
  // Only a change is logged: setting true, true, false leaves two lines.
  if (maintain_ != maintain) {
    world().record(maintain ? "maintain connection" : "let connection go");
  }
  maintain_ = maintain;
  return S_OK;
}

HRESULT Session::get_MaintainConnection(boolean* value) {
  std::lock_guard lock{world().mutex};
  *value = maintain_ ? TRUE : FALSE;
  return S_OK;
}

HRESULT Session::get_SessionStatus(gatt::GattSessionStatus* value) {
  std::lock_guard lock{world().mutex};
  *value = address_ == PHONE_ADDRESS && !closed_ && world().connected ? gatt::GattSessionStatus_Active
                                                                      : gatt::GattSessionStatus_Closed;
  return S_OK;
}

HRESULT Session::Close() {
  std::lock_guard lock{world().mutex};
  closed_ = true;
  maintain_ = false;
  return S_OK;
}

}  // namespace lofthaven::winrt_phone
