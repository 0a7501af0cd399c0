/*
 * Plays the radio side of a scan: one background thread posts a tick to the radio thread about
 * every 50 ms, and the tick offers advertisements to the watchers in the world's set. Start puts a
 * watcher into that set, and Stop or destruction takes it out, so membership rather than status_
 * decides who is offered them. A watcher hands what passes its filter to its Received handlers.
 * Faults set in the world divert Start into a refusal or into a start that ends by itself.
 */
#include "tools/winrt_phone/watcher.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/winrt_phone/async.hpp"

namespace lofthaven::winrt_phone {

namespace {

class ReceivedArgs final : public Counted<adv::IBluetoothLEAdvertisementReceivedEventArgs,
                                          adv::IBluetoothLEAdvertisementReceivedEventArgs2> {
 public:
  ReceivedArgs(UINT64 address, Ref<Advertisement> ad) : address_{address}, ad_{std::move(ad)} {}
  HRESULT STDMETHODCALLTYPE get_BluetoothAddressType(bt::BluetoothAddressType* value) override {
    *value = address_type(address_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TransmitPowerLevelInDBm(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsAnonymous(boolean* value) override { return flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_IsConnectable(boolean* value) override { return flag(value, true); }
  HRESULT STDMETHODCALLTYPE get_IsScannable(boolean* value) override { return flag(value, true); }
  HRESULT STDMETHODCALLTYPE get_IsDirected(boolean* value) override { return flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_IsScanResponse(boolean* value) override { return flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
    *value = -60;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = address_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AdvertisementType(INT32* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* value) override {
    *value = 0;
    return S_OK;
  }
  // The copied reference is detached, so the caller owns one reference and must release it, while
  // this object keeps its own.
  HRESULT STDMETHODCALLTYPE get_Advertisement(adv::IBluetoothLEAdvertisement** value) override {
    *value = Ref<Advertisement>(ad_).detach();
    return S_OK;
  }

 private:
  static HRESULT flag(boolean* value, bool set) {
    *value = set ? TRUE : FALSE;
    return S_OK;
  }

  UINT64 address_;
  Ref<Advertisement> ad_;
};

// Carries the reason a watcher ended; Success stands for an ordinary stop.
class StoppedArgs final : public Counted<adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
 public:
  explicit StoppedArgs(bt::BluetoothError error) : error_{error} {}
  HRESULT STDMETHODCALLTYPE get_Error(bt::BluetoothError* value) override {
    *value = error_;
    return S_OK;
  }

 private:
  bt::BluetoothError error_;
};

// Every 50 ms while a watcher runs: the decoy advertises, then the phone
// (unless it is connected, when it stops advertising).
void tick() {
  // References are gathered under the mutex and used after it is released, so a handler can call
  // Stop, which takes the same mutex. A watcher stopped after this copy can still hear the current
  // round.
  std::vector<Ref<Watcher>> watchers;
  bool phone_advertises = false;
  {
    auto& w = world();
    std::lock_guard lock{w.mutex};
    for (auto* watcher : w.watchers) {
      watchers.push_back(Ref<Watcher>::share(watcher));
    }
    phone_advertises = !w.connected;
  }
  if (watchers.empty()) {
    return;
  }
  // Both advertisements carry the same text and differ in their service UUID, so a central has to
  // tell them apart by service.
  const auto decoy = com::make<Advertisement>(L"Lofthaven", *winrt::parse_uuid(DECOY_SERVICE));
  const auto phone = com::make<Advertisement>(L"Lofthaven", *winrt::parse_uuid(SERVICE));
  for (auto& watcher : watchers) {
    watcher->hear(DECOY_ADDRESS, decoy);
    if (phone_advertises) {
      watcher->hear(PHONE_ADDRESS, phone);
    }
  }
}

// One thread for the whole process keeps the advertising interval.
void start_advertising() {
  static std::once_flag once;
  // Later starts find the thread already running. It never ends, and its ticks return early while
  // no watcher is registered.
  std::call_once(once, [] {
    std::thread{[] {
      for (;;) {
        Sleep(50);
        radio().post(tick);
      }
    }}.detach();
  });
}

}  // namespace

Watcher::~Watcher() {
  std::lock_guard lock{world().mutex};
  world().watchers.erase(this);
}

void Watcher::hear(UINT64 address, const Ref<Advertisement>& ad) {
  const auto heard = ad->uuids();
  // Each UUID in the filter must be present, and extra ones in the advertisement do no harm. A
  // filter holding SERVICE drops an advertisement that lists just DECOY_SERVICE, while an empty
  // filter lets everything through.
  for (const auto& wanted : filter_->uuids()) {
    if (std::find(heard.begin(), heard.end(), wanted) == heard.end()) {
      return;  // the filter's advertisement must be contained in what is heard
    }
  }
  received.raise(this, [address, &ad] { return com::make<ReceivedArgs>(address, ad); });
}

void Watcher::raise_stopped(bt::BluetoothError error) {
  stopped.raise(this, [error] { return com::make<StoppedArgs>(error); });
}

void Watcher::post_stopped(bt::BluetoothError error) {
  // The posted work holds a reference, so the watcher outlives its last outside release until the
  // event has been raised.
  auto self = Ref<Watcher>::share(this);
  radio().post([self, error] { self->raise_stopped(error); });
}

HRESULT Watcher::get_Status(adv::BluetoothLEAdvertisementWatcherStatus* value) {
  std::lock_guard lock{world().mutex};
  *value = status_;
  return S_OK;
}

// With active scanning and one UUID in the filter this gives "scan active" followed by that UUID;
// an empty filter leaves just the first two words.
std::string Watcher::scan_line() const {
  std::string uuids;
  for (const auto& uuid : filter_->uuids()) {
    uuids.append(" ").append(winrt::uuid_text(uuid));
  }
  return std::string{"scan "} + (mode_ == adv::BluetoothLEScanningMode_Active ? "active" : "passive") + uuids;
}

HRESULT Watcher::Start() {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  // Logged before the faults are looked at, so refused starts show up in the log too.
  w.record(scan_line());
  if (w.fault == "start_off") {
    return static_cast<HRESULT>(0x800710DFL);  // ERROR_DEVICE_NOT_AVAILABLE: the radio is switched off
  }
  // Neither this fault path nor the next adds the watcher to the world's set, which is why it
  // hears nothing although Start succeeds.
  if (w.fault == "silent_stop" || w.fault == "stop_success") {
    start_then_stop(w.fault == "silent_stop");
    return S_OK;
  }
  if (w.fault == "radio_off" || w.fault == "denied") {
    start_then_abort(w.fault == "denied" ? bt::BluetoothError_DisabledByUser : bt::BluetoothError_RadioNotAvailable);
    return S_OK;
  }
  status_ = adv::BluetoothLEAdvertisementWatcherStatus_Started;
  w.watchers.insert(this);
  start_advertising();
  return S_OK;
}

// Windows accepts the start and hears nothing; a moment later the watcher is
// over, with Stopped (no error) or without a word.
void Watcher::start_then_stop(bool silent) {
  status_ = adv::BluetoothLEAdvertisementWatcherStatus_Started;
  // Keeps the watcher alive through the delay, even if the caller lets go of it meanwhile.
  auto self = Ref<Watcher>::share(this);
  std::thread{[self, silent] {
    Sleep(200);
    {
      std::lock_guard held{world().mutex};
      // A Stop during the 200 ms has already changed the status and posted its own event, so going
      // on would raise Stopped twice.
      if (self->status_ != adv::BluetoothLEAdvertisementWatcherStatus_Started) {
        return;
      }
      self->status_ = silent ? adv::BluetoothLEAdvertisementWatcherStatus_Aborted
                             : adv::BluetoothLEAdvertisementWatcherStatus_Stopped;
    }
    if (!silent) {
      self->post_stopped(bt::BluetoothError_Success);
    }
  }}.detach();
}

// Windows accepts the start, then stops the watcher from its own thread.
void Watcher::start_then_abort(bt::BluetoothError error) {
  // The status is Aborted before Start returns, so a following Stop does nothing and the error
  // event is not joined by a second one.
  status_ = adv::BluetoothLEAdvertisementWatcherStatus_Aborted;
  post_stopped(error);
}

HRESULT Watcher::Stop() {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  // Stopping a watcher that was never started, or has already ended, succeeds without an event.
  if (status_ != adv::BluetoothLEAdvertisementWatcherStatus_Started) {
    return S_OK;
  }
  status_ = adv::BluetoothLEAdvertisementWatcherStatus_Stopped;
  w.watchers.erase(this);
  post_stopped(bt::BluetoothError_Success);
  return S_OK;
}

}  // namespace lofthaven::winrt_phone
