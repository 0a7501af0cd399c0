// Opening an address on macOS: the workspace hands it to the default browser.
#import <AppKit/AppKit.h>

#include "platform/menubar_toolkit.hpp"

namespace lofthaven::platform {

void open_in_browser(const std::string& url) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSURL* address = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
  const bool opened = address != nil && [[NSWorkspace sharedWorkspace] openURL:address] != NO;
  [pool drain];
  if (!opened) {
    throw menubar::ToolkitError{"no browser opened " + url};
  }
}

}  // namespace lofthaven::platform
