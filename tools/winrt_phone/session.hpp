// A GATT session on the phone: active while the phone's link is up, and the
// one way to keep an idle link from being dropped.
#pragma once

#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

class Session final : public Counted<gatt::IGattSession, wf::IClosable> {
 public:
  explicit Session(UINT64 address);
  ~Session() override;

  Handlers<SessionHandler> status_changed;

  // Under the world's mutex.
  [[nodiscard]] bool maintains_link() const { return address_ == PHONE_ADDRESS && maintain_ && !closed_; }

  // On the radio thread.
  void raise_status();

  HRESULT STDMETHODCALLTYPE get_DeviceId(bt::IBluetoothDeviceId** value) override;
  HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* value) override {
    *value = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override;
  HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean* value) override;
  HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16* value) override {
    *value = 185;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SessionStatus(gatt::GattSessionStatus* value) override;
  HRESULT STDMETHODCALLTYPE add_MaxPduSizeChanged(IInspectable*, EventRegistrationToken* token) override {
    token->value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_MaxPduSizeChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_SessionStatusChanged(SessionHandler* handler, EventRegistrationToken* token) override {
    return status_changed.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_SessionStatusChanged(EventRegistrationToken token) override {
    return status_changed.remove(token);
  }
  HRESULT STDMETHODCALLTYPE Close() override;

 private:
  UINT64 address_;
  bool maintain_ = false;  // under the world's mutex
  bool closed_ = false;    // under the world's mutex
};

}  // namespace lofthaven::winrt_phone
