// Our own COM objects as the Windows Runtime sees them: every one it may call
// from its pool answers IAgileObject (so COM never marshals it back to the
// thread that made it, which need not pump messages), and each keeps the COM
// rules: one identity whatever interface it is asked through, and every
// reference QueryInterface adds given back by Release.
#include <cstdio>
#include <initializer_list>
#include <string>

#include "platform/winrt/plumbing.hpp"
#include "platform/winrt/runtime_types.hpp"
#include "tests/platform/winrt/expect.hpp"

namespace {

namespace wf = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace streams = ABI::Windows::Storage::Streams;
using lofthaven::com::Ref;

using lofthaven::test::expect;

IUnknown* identity_via(IUnknown* object, REFIID iid) {
  void* through = nullptr;
  if (FAILED(object->QueryInterface(iid, &through)) || through == nullptr) {
    return nullptr;
  }
  IUnknown* identity = nullptr;
  static_cast<IUnknown*>(through)->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity));
  static_cast<IUnknown*>(through)->Release();
  if (identity != nullptr) {
    identity->Release();
  }
  return identity;
}

// `object` (holding one reference, ours) answers IAgileObject and each of
// `interfaces` with one identity, and has one reference left afterwards.
void check_object(const char* name, IUnknown* object, std::initializer_list<IID> interfaces) {
  const std::string what = name;
  IUnknown* const identity = identity_via(object, __uuidof(IUnknown));
  expect(identity != nullptr, what + ": no IUnknown");
  expect(identity_via(object, __uuidof(IAgileObject)) == identity, what + ": not agile (no IAgileObject)");
  for (const auto& iid : interfaces) {
    expect(identity_via(object, iid) == identity,
           what + ": " + lofthaven::winrt::uuid_text(iid) + " missing or another identity");
  }
  object->AddRef();
  expect(object->Release() == 1, what + ": references left over");
}

}  // namespace

int main() {
  {
    auto buffer = lofthaven::com::make<lofthaven::winrt::ByteBuffer>(std::string{"\x01\x00\xff", 3});
    check_object("ByteBuffer", static_cast<streams::IBuffer*>(buffer.get()),
                 {__uuidof(IInspectable), __uuidof(streams::IBuffer), __uuidof(IBufferByteAccess)});
    // Through the agile interface it still reads as a buffer.
    auto agile = Ref<streams::IBuffer>(buffer).as<IAgileObject>();
    expect(static_cast<bool>(agile), "ByteBuffer: IAgileObject");
    if (agile) {
      Ref<streams::IBuffer> again;
      agile->QueryInterface(__uuidof(streams::IBuffer), reinterpret_cast<void**>(again.put()));
      const auto bytes = lofthaven::winrt::read_buffer(again.get());
      expect(bytes && *bytes == std::string("\x01\x00\xff", 3), "ByteBuffer: its bytes through IAgileObject");
    }
  }
  {
    using Handler = wf::IAsyncOperationCompletedHandler<bt::BluetoothAdapter*>;
    auto completion = Ref<Handler>::adopt(new lofthaven::winrt::Completion<bt::BluetoothAdapter*>([](AsyncStatus) {}));
    check_object("Completion", completion.get(), {__uuidof(Handler)});
  }
  return lofthaven::test::verdict("our COM objects are agile and keep the COM rules");
}
