// Every interface ID that bluetooth_le.idl declares, and every ID widl
// computes for the generic instances we use, against the published value.
// The expected texts are copied from the Windows SDK's metadata as published
// (its winrt headers), never from our IDL: a typo there would otherwise pass
// every test against the stand-in, which is built from the same IDL, and
// fail on every real Windows machine.
//
// The generic instances' published IDs are those that Windows computes from
// the instance's signature (a version 5 UUID over the Windows Runtime's
// namespace 11f47ad5-7b73-42c0-abae-878b1e16adee), e.g. for
// IAsyncOperation<GattSession>: "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};
// rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession;{d23b5143-e04e-4c24-999c-9c256f9856b1}))".
//
// It also checks, as it compiles, the width of what the iterators we use write.
#include <cstdio>
#include <iterator>
#include <string>
#include <type_traits>

#include "platform/winrt/runtime_types.hpp"

namespace {

namespace wf = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace adv = ABI::Windows::Devices::Bluetooth::Advertisement;

// The instances with two arguments, named so the macro below takes them.
using DeviceEventHandler = wf::ITypedEventHandler<bt::BluetoothLEDevice*, IInspectable*>;
using ValueChangedHandler = wf::ITypedEventHandler<gatt::GattCharacteristic*, gatt::GattValueChangedEventArgs*>;
using ReceivedHandler =
    wf::ITypedEventHandler<adv::BluetoothLEAdvertisementWatcher*, adv::BluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler = wf::ITypedEventHandler<adv::BluetoothLEAdvertisementWatcher*,
                                              adv::BluetoothLEAdvertisementWatcherStoppedEventArgs*>;
using SessionHandler = wf::ITypedEventHandler<gatt::GattSession*, gatt::GattSessionStatusChangedEventArgs*>;

// HasCurrent and MoveNext write Windows' boolean, one byte: a four-byte
// declaration would read three bytes Windows never wrote, and an iteration
// could run past its end. First hands out that iterator.
template <typename>
struct OnlyParameter;
template <typename C, typename P>
struct OnlyParameter<HRESULT (STDMETHODCALLTYPE C::*)(P)> {
  using type = P;
};
template <typename T>
constexpr bool iterates_by_the_byte() {
  using Iterable = typename lofthaven::winrt::Iteration<T>::Iterable;
  using Iterator = typename lofthaven::winrt::Iteration<T>::Iterator;
  using HasCurrent = typename OnlyParameter<decltype(&Iterator::get_HasCurrent)>::type;
  using MoveNext = typename OnlyParameter<decltype(&Iterator::MoveNext)>::type;
  using First = typename OnlyParameter<decltype(&Iterable::First)>::type;
  return std::is_same_v<HasCurrent, boolean*> && std::is_same_v<MoveNext, boolean*> && sizeof(boolean) == 1 &&
         std::is_same_v<First, Iterator**>;
}
static_assert(iterates_by_the_byte<gatt::GattDeviceService*>());
static_assert(iterates_by_the_byte<gatt::GattCharacteristic*>());

struct Row {
  const char* name;
  GUID ours;
  const char* published;
};

#define ROW(type, published) \
  Row { #type, __uuidof(type), published }

const Row rows[] = {
    ROW(IBufferByteAccess, "905a0fef-bc53-11df-8c49-001e4fc686da"),
    ROW(bt::IBluetoothAdapter, "7974f04c-5f7a-4a34-9225-a855f84b1a8b"),
    ROW(bt::IBluetoothAdapterStatics, "8b02fb6a-ac4c-4741-8661-8eab7d17ea9f"),
    ROW(bt::IBluetoothLEDevice, "b5ee2f7b-4ad8-4642-ac48-80a0b500e887"),
    ROW(bt::IBluetoothLEDevice3, "aee9e493-44ac-40dc-af33-b2c13c01ca46"),
    ROW(bt::IBluetoothLEDevice4, "2b605031-2248-4b2f-acf0-7cee36fc5870"),
    ROW(bt::IBluetoothDeviceId, "c17949af-57c1-4642-bcce-e6c06b20ae76"),
    ROW(bt::IBluetoothLEDeviceStatics, "c8cf1a19-f0b6-4bf0-8689-41303de2d9f4"),
    ROW(bt::IBluetoothLEDeviceStatics2, "5f12c06b-3bac-43e8-ad16-563271bd41c2"),
    ROW(gatt::IGattCharacteristic, "59cb50c1-5934-4f68-a198-eb864fa44e6b"),
    ROW(gatt::IGattCharacteristic3, "3f3c663e-93d4-406b-b817-db81f8ed53b3"),
    ROW(gatt::IGattCharacteristicsResult, "1194945c-b257-4f3e-9db7-f68bc9a9aef2"),
    ROW(gatt::IGattDeviceService, "ac7b7c05-b33c-47cf-990f-6b8f5577df71"),
    ROW(gatt::IGattDeviceService3, "b293a950-0c53-437c-a9b3-5c3210c6e569"),
    ROW(gatt::IGattDeviceServicesResult, "171dd3ee-016d-419d-838a-576cf475a3d8"),
    ROW(gatt::IGattSession, "d23b5143-e04e-4c24-999c-9c256f9856b1"),
    ROW(gatt::IGattSessionStatics, "2e65b95c-539f-4db7-82a8-73bdbbf73ebf"),
    ROW(gatt::IGattSessionStatusChangedEventArgs, "7605b72e-837f-404c-ab34-3163f39ddf32"),
    ROW(gatt::IGattValueChangedEventArgs, "d21bdb54-06e3-4ed8-a263-acfac8ba7313"),
    ROW(gatt::IGattWriteResult, "4991ddb1-cb2b-44f7-99fc-d29a2871dc9b"),
    ROW(adv::IBluetoothLEAdvertisement, "066fb2b7-33d1-4e7d-8367-cf81d0f79653"),
    ROW(adv::IBluetoothLEAdvertisementFilter, "131eb0d3-d04e-47b1-837e-49405bf6f80f"),
    ROW(adv::IBluetoothLEAdvertisementReceivedEventArgs, "27987ddf-e596-41be-8d43-9e6731d4a913"),
    ROW(adv::IBluetoothLEAdvertisementReceivedEventArgs2, "12d9c87b-0399-5f0e-a348-53b02b6b162e"),
    ROW(adv::IBluetoothLEAdvertisementWatcher, "a6ac336f-f3d3-4297-8d6c-c81ea6623f40"),
    ROW(adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs, "dd40f84d-e7b9-43e3-9c04-0685d085fd8c"),
    // IVector<GUID>, declared by hand: widl cannot compute a GUID argument.
    ROW(adv::IGuidVector, "482e676d-b913-5ec1-afa8-5f96922e94ae"),
    // IIterable<T> and IIterator<T> of our collections, declared by hand with
    // Windows' boolean; the same IDs as the generic instances below.
    ROW(gatt::IGattDeviceServiceIterable, "4b192e23-4893-56b2-8eff-439c3ab7fd1f"),
    ROW(gatt::IGattDeviceServiceIterator, "8beb3a26-73ca-50f3-a1d3-418c60a9f3b2"),
    ROW(gatt::IGattCharacteristicIterable, "e3c56728-7f2d-5a0d-ad38-030d39c60f9f"),
    ROW(gatt::IGattCharacteristicIterator, "1ffc4777-4346-5564-b7a5-59eae385f4f6"),

    // Generic instances, computed by widl.
    ROW(wf::IAsyncOperation<bt::BluetoothAdapter*>, "46fce70c-6c07-5a3a-b775-26f99402553f"),
    ROW(wf::IAsyncOperationCompletedHandler<bt::BluetoothAdapter*>, "10a10a88-90e0-511a-9a08-d75feb52a19f"),
    ROW(wf::IAsyncOperation<bt::BluetoothLEDevice*>, "375f9d67-74a2-5f91-a11d-169093718d41"),
    ROW(wf::IAsyncOperationCompletedHandler<bt::BluetoothLEDevice*>, "9156b79f-c54a-5277-8f8b-d2cc43c7e004"),
    ROW(DeviceEventHandler, "a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d"),
    ROW(wf::IAsyncOperation<gatt::GattDeviceServicesResult*>, "e7c667f6-e874-500f-86ff-760ca6f07a58"),
    ROW(wf::IAsyncOperationCompletedHandler<gatt::GattDeviceServicesResult*>, "74ab0892-a631-5d6c-b1b4-bd2e1a741a9b"),
    ROW(wf::IAsyncOperation<gatt::GattCharacteristicsResult*>, "0972194a-ac1c-5536-9886-27e58a18f273"),
    ROW(wf::IAsyncOperationCompletedHandler<gatt::GattCharacteristicsResult*>, "d6a15475-1e72-5c56-98e8-88f4bc3e0313"),
    ROW(wf::IAsyncOperation<gatt::GattWriteResult*>, "e83b4534-bd14-5a9b-a53b-17cc02a2a8a8"),
    ROW(wf::IAsyncOperationCompletedHandler<gatt::GattWriteResult*>, "6fa8c9c3-ff7e-5fa1-a2f3-2714cf04b899"),
    ROW(wf::IAsyncOperation<gatt::GattSession*>, "6d40b467-46b9-516f-8208-db23b786ea48"),
    ROW(wf::IAsyncOperationCompletedHandler<gatt::GattSession*>, "cae01a28-fd33-542e-a5ad-3d878f73db90"),
    ROW(SessionHandler, "0e1210f2-7b6f-543e-8adb-a61d34ab535d"),
    ROW(wf::Collections::IVectorView<gatt::GattDeviceService*>, "7c8e7fdd-a1a1-528a-81d1-296769227a08"),
    ROW(wf::Collections::IIterable<gatt::GattDeviceService*>, "4b192e23-4893-56b2-8eff-439c3ab7fd1f"),
    ROW(wf::Collections::IIterator<gatt::GattDeviceService*>, "8beb3a26-73ca-50f3-a1d3-418c60a9f3b2"),
    ROW(wf::Collections::IVectorView<gatt::GattCharacteristic*>, "cb3ab3ae-b561-504f-a808-599deceb2df4"),
    ROW(wf::Collections::IIterable<gatt::GattCharacteristic*>, "e3c56728-7f2d-5a0d-ad38-030d39c60f9f"),
    ROW(wf::Collections::IIterator<gatt::GattCharacteristic*>, "1ffc4777-4346-5564-b7a5-59eae385f4f6"),
    ROW(ValueChangedHandler, "c1f420f6-6292-5760-a2c9-9ddf98683cfc"),
    ROW(ReceivedHandler, "90eb4eca-d465-5ea0-a61c-033c8c5ecef2"),
    ROW(StoppedHandler, "9936a4db-dc99-55c3-9e9b-bf4854bd9eab"),
};

}  // namespace

int main() {
  int wrong = 0;
  for (const auto& row : rows) {
    const auto ours = lofthaven::winrt::uuid_text(row.ours);
    if (ours != row.published) {
      std::printf("WRONG %s: %s, published %s\n", row.name, ours.c_str(), row.published);
      ++wrong;
    }
  }
  std::printf("%d of %zu interface IDs as published\n", static_cast<int>(std::size(rows)) - wrong, std::size(rows));
  return wrong == 0 ? 0 : 1;
}
