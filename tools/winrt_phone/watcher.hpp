// The advertisement watcher, and the radio that advertises to every started
// one: the decoy and, while it is not connected, the phone.
#pragma once

#include <string>

#include "tools/winrt_phone/advertisement.hpp"
#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

class Watcher final : public Counted<adv::IBluetoothLEAdvertisementWatcher> {
 public:
  Watcher() : filter_{com::make<Filter>()} {}
  ~Watcher() override;

  Handlers<ReceivedHandler> received;
  Handlers<StoppedHandler> stopped;

  // On the radio thread: what a started watcher hears.
  void hear(UINT64 address, const Ref<Advertisement>& ad);
  void raise_stopped(bt::BluetoothError error);

  HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_Status(adv::BluetoothLEAdvertisementWatcherStatus* value) override;
  HRESULT STDMETHODCALLTYPE get_ScanningMode(adv::BluetoothLEScanningMode* value) override {
    *value = mode_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ScanningMode(adv::BluetoothLEScanningMode value) override {
    mode_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(adv::IBluetoothLEAdvertisementFilter** value) override {
    *value = Ref<Filter>(filter_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(adv::IBluetoothLEAdvertisementFilter*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Start() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler, EventRegistrationToken* token) override {
    return received.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) override { return received.remove(token); }
  HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler* handler, EventRegistrationToken* token) override {
    return stopped.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) override { return stopped.remove(token); }

 private:
  static HRESULT span(INT64* value) {
    *value = 0;
    return S_OK;
  }
  // Under the world's mutex: the log line of a scan starting.
  [[nodiscard]] std::string scan_line() const;
  // The Stopped event, raised on the radio thread.
  void post_stopped(bt::BluetoothError error);
  // Under the world's mutex: the start Windows accepts and then ends on its own.
  void start_then_stop(bool silent);
  void start_then_abort(bt::BluetoothError error);

  Ref<Filter> filter_;
  adv::BluetoothLEScanningMode mode_ = adv::BluetoothLEScanningMode_Passive;
  adv::BluetoothLEAdvertisementWatcherStatus status_ = adv::BluetoothLEAdvertisementWatcherStatus_Created;
};

}  // namespace lofthaven::winrt_phone
