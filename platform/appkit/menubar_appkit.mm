// The menu-bar toolkit on macOS: an accessory NSApplication with a status
// item in the system status bar, an NSMenu of target/action items, NSTimers
// in the common run-loop modes, and the start notification through the user
// notification centre.
//
// Manual retain/release: the same source builds with Apple's clang on a Mac
// and with clang against GNUstep. One block, where the compiler has blocks
// (the notification centre's answer); without them (GCC's Objective-C
// runtime) the stand-in centre takes an object in its place. Every
// Objective-C object that calls back into C++ is owned by the C++ object it
// calls, which clears the back-pointer before letting the object go.
#import <AppKit/AppKit.h>
#import <UserNotifications/UserNotifications.h>

#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/menubar_toolkit.hpp"

namespace lofthaven::platform {
namespace {

class AppKitItem;
class AppKitTimer;
class AppKitToolkit;

// One autorelease pool for the objects a call makes outside the event loop.
class AutoreleasePool {
 public:
  AutoreleasePool() : pool_{[[NSAutoreleasePool alloc] init]} {}
  ~AutoreleasePool() { [pool_ drain]; }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  NSAutoreleasePool* pool_;
};

NSString* ns_string(std::string_view text) {
  return [[[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding] autorelease];
}

// The notification centre refuses a process that is not an app bundle (it
// raises): the console build and a bare executable skip the notification.
bool in_app_bundle() { return [[NSBundle mainBundle] bundleIdentifier] != nil; }

}  // namespace
}  // namespace lofthaven::platform

// The target of a menu item's action.
@interface LofthavenItemTarget : NSObject {
 @private
  lofthaven::platform::AppKitItem* owner_;
}
- (instancetype)initWithOwner:(lofthaven::platform::AppKitItem*)owner;
- (void)clearOwner;
- (void)picked:(id)sender;
@end

// The target of a timer. The timer retains it; the owner clears it first.
@interface LofthavenTimerTarget : NSObject {
 @private
  lofthaven::platform::AppKitTimer* owner_;
}
- (instancetype)initWithOwner:(lofthaven::platform::AppKitTimer*)owner;
- (void)clearOwner;
- (void)fired:(NSTimer*)timer;
@end

// The quit item's target: stops the event loop so run() returns.
@interface LofthavenQuitTarget : NSObject
- (void)quit:(id)sender;
@end

// Hears the golfer's answer to the notification prompt, on whatever thread
// the centre answers, and hands it to its owner on the main thread.
@interface LofthavenAuthorisationGate : NSObject {
 @private
  lofthaven::platform::AppKitToolkit* owner_;
}
- (instancetype)initWithOwner:(lofthaven::platform::AppKitToolkit*)owner;
- (void)clearOwner;
- (void)authorisationAnswered:(BOOL)granted error:(NSError*)error;
- (void)answeredOnMainThread:(NSNumber*)granted;
@end

namespace lofthaven::platform {
namespace {

class AppKitItem final : public menubar::CheckItem {
 public:
  // AppKit never changes an item's state by itself: the mark is what set_checked() last said.
  AppKitItem(std::string_view text, std::function<void()> action, bool checked = false) : action_{std::move(action)} {
    AutoreleasePool pool;
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): made inside the pool above
    item_ = [[NSMenuItem alloc] initWithTitle:ns_string(text) action:nullptr keyEquivalent:@""];
    set_checked(checked);
    if (action_) {
      target_ = [[LofthavenItemTarget alloc] initWithOwner:this];
      [item_ setTarget:target_];
      [item_ setAction:@selector(picked:)];
    } else {
      [item_ setEnabled:NO];
    }
  }
  ~AppKitItem() override {
    [item_ setTarget:nil];
    [target_ clearOwner];
    [target_ release];
    [item_ release];
  }
  AppKitItem(const AppKitItem&) = delete;
  AppKitItem& operator=(const AppKitItem&) = delete;

  void set_text(std::string_view text) override {
    if (text == text_) {
      return;
    }
    text_ = text;
    AutoreleasePool pool;
    [item_ setTitle:ns_string(text)];
  }

  void set_checked(bool checked) override { [item_ setState:checked ? NSControlStateValueOn : NSControlStateValueOff]; }

  void fire() const {
    if (action_) {
      action_();
    }
  }

  [[nodiscard]] NSMenuItem* item() const { return item_; }

 private:
  std::string text_;
  std::function<void()> action_;
  NSMenuItem* item_ = nil;
  LofthavenItemTarget* target_ = nil;
};

class AppKitTimer final : public menubar::Timer {
 public:
  AppKitTimer(std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick) : tick_{std::move(tick)} {
    AutoreleasePool pool;
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): made inside the pool above
    target_ = [[LofthavenTimerTarget alloc] initWithOwner:this];
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): made inside the pool above
    timer_ = [[NSTimer timerWithTimeInterval:static_cast<NSTimeInterval>(period.count()) / 1000.0
                                      target:target_
                                    selector:@selector(fired:)
                                    userInfo:nil
                                     repeats:YES] retain];
    // Common modes: the status keeps ticking while the golfer holds the menu open.
    [[NSRunLoop currentRunLoop] addTimer:timer_ forMode:NSRunLoopCommonModes];
  }
  ~AppKitTimer() override {
    [target_ clearOwner];
    stop();
    [target_ release];
  }
  AppKitTimer(const AppKitTimer&) = delete;
  AppKitTimer& operator=(const AppKitTimer&) = delete;

  void stop() override {
    if (timer_ != nil) {
      [timer_ invalidate];
      [timer_ release];
      timer_ = nil;
    }
  }

  void fire() { tick_(*this); }

 private:
  std::function<void(menubar::Timer&)> tick_;
  LofthavenTimerTarget* target_ = nil;
  NSTimer* timer_ = nil;
};

class AppKitToolkit final : public menubar::MenuBarToolkit {
 public:
  AppKitToolkit() {
    AutoreleasePool pool;
    [NSApplication sharedApplication];
    // A menu-bar app: no Dock icon, no main menu, never the active app by itself.
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): made inside the pool above
    quit_target_ = [[LofthavenQuitTarget alloc] init];
    // App Nap would throttle an app that shows nothing but a status item, and
    // with it the timers and the engine thread every shot passes through.
    // Held for the app's lifetime; the Mac may still sleep when idle.
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): made inside the pool above
    activity_ = [[[NSProcessInfo processInfo] beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                                                                reason:@"Relaying shots to the golf simulator"] retain];
  }
  ~AppKitToolkit() override {
    [gate_ clearOwner];
    [gate_ release];
    if (activity_ != nil) {
      [[NSProcessInfo processInfo] endActivity:activity_];
      [activity_ release];
    }
    timers_.clear();
    if (status_item_ != nil) {
      [status_item_ setMenu:nil];
      [[NSStatusBar systemStatusBar] removeStatusItem:status_item_];
      [status_item_ release];
    }
    [menu_ release];
    [quit_item_ release];
    items_.clear();
    [quit_target_ release];
  }
  AppKitToolkit(const AppKitToolkit&) = delete;
  AppKitToolkit& operator=(const AppKitToolkit&) = delete;

  void create_app(std::string_view name, std::string_view title, std::string_view quit_label) override {
    (void)name;  // a Mac names the app after its bundle
    AutoreleasePool pool;
    quit_item_ = [[NSMenuItem alloc] initWithTitle:ns_string(quit_label) action:@selector(quit:) keyEquivalent:@"q"];
    [quit_item_ setTarget:quit_target_];
    // The bar lets go of an item nobody holds, so it is retained here.
    NSStatusBar* bar = [NSStatusBar systemStatusBar];
    if (bar != nil) {
      status_item_ = [[bar statusItemWithLength:NSVariableStatusItemLength] retain];
    }
    set_title(title);
    set_menu({});
    if (in_app_bundle()) {
      request_authorisation();
    }
  }

  // The golfer has answered the notification prompt (or had answered it at
  // an earlier launch): what waited for the answer is posted now, or dropped
  // when notifications are not allowed.
  void authorisation_answered(bool granted) {
    answered_ = true;
    std::vector<Note> waiting;
    waiting.swap(waiting_);
    for (const auto& note : waiting) {
      if (granted) {
        (void)post(note);  // nobody is left to tell of a failure; the menu bar runs on
      }
    }
  }

  void set_title(std::string_view title) override {
    if (title == title_ && title_set_) {
      return;
    }
    title_ = title;
    title_set_ = true;
    AutoreleasePool pool;
    [[status_item_ button] setTitle:ns_string(title)];
  }

  menubar::MenuItem& make_item(std::string_view text, std::function<void()> action) override {
    return items_.emplace_back(text, std::move(action));
  }

  menubar::CheckItem& make_check_item(std::string_view text, bool checked, std::function<void()> action) override {
    return items_.emplace_back(text, std::move(action), checked);
  }

  void set_menu(const std::vector<menubar::MenuEntry>& entries) override {
    AutoreleasePool pool;
    NSMenu* menu = [[NSMenu alloc] initWithTitle:@""];
    // Items keep the enabled state they were made with.
    [menu setAutoenablesItems:NO];
    for (const auto& entry : entries) {
      NSMenuItem* item = nil;
      if (const auto* made = std::get_if<menubar::MenuItem*>(&entry)) {
        const auto* ours = dynamic_cast<AppKitItem*>(*made);
        if (ours == nullptr) {
          continue;  // not made by this toolkit
        }
        item = ours->item();
      } else {
        id separator = [NSMenuItem separatorItem];  // GNUstep types it as id<NSMenuItem>
        item = separator;
      }
      // An item belongs to one menu at a time; AppKit raises otherwise.
      [[item menu] removeItem:item];
      [menu addItem:item];
    }
    [[quit_item_ menu] removeItem:quit_item_];
    [menu addItem:quit_item_];
    [status_item_ setMenu:menu];
    [menu_ release];
    menu_ = menu;
  }

  menubar::Timer& start_timer(std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick) override {
    return timers_.emplace_back(period, std::move(tick));
  }

  void notify(std::string_view title, std::string_view subtitle, std::string_view message) override {
    if (!in_app_bundle()) {
      return;  // nothing to post through outside an app bundle; not a failure
    }
    Note note{std::string{title}, std::string{subtitle}, std::string{message}};
    if (!answered_) {
      // Posted before the golfer answers the prompt, it would be dropped.
      waiting_.push_back(std::move(note));
      return;
    }
    if (auto failure = post(note)) {
      throw menubar::ToolkitError{*failure};
    }
  }

  int run() override {
    [NSApp run];
    return 0;
  }

 private:
  struct Note {
    std::string title;
    std::string subtitle;
    std::string message;
  };

  // Asked once per launch; the system shows its prompt only the first time,
  // and answers at once at later launches.
  void request_authorisation() {
    AutoreleasePool pool;
    gate_ = [[LofthavenAuthorisationGate alloc] initWithOwner:this];
    @try {
#if defined(__BLOCKS__)
      LofthavenAuthorisationGate* gate = gate_;  // retained by the block when the centre copies it
      [[UNUserNotificationCenter currentNotificationCenter]
          requestAuthorizationWithOptions:UNAuthorizationOptionAlert | UNAuthorizationOptionSound
                        completionHandler:^(BOOL granted, NSError* error) {
                          [gate authorisationAnswered:granted error:error];
                        }];
#else
      // No blocks here: the stand-in centre answers the gate itself.
      [[UNUserNotificationCenter currentNotificationCenter]
          requestAuthorizationWithOptions:UNAuthorizationOptionAlert | UNAuthorizationOptionSound
                        completionHandler:gate_];
#endif
    } @catch (NSException* e) {
      (void)e;
      answered_ = true;  // no answer will come; notify() tries, and says when it fails
    }
  }

  // Posts `note`; returns why it could not. (Objective-C++ built for GCC's
  // runtime cannot catch a C++ exception, so none is thrown through here.)
  static std::optional<std::string> post(const Note& note) {
    AutoreleasePool pool;
    @try {
      UNMutableNotificationContent* content = [[[UNMutableNotificationContent alloc] init] autorelease];
      [content setTitle:ns_string(note.title)];
      [content setSubtitle:ns_string(note.subtitle)];
      [content setBody:ns_string(note.message)];
      UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:@"app.lofthaven.bridge.started"
                                                                            content:content
                                                                            trigger:nil];
      [[UNUserNotificationCenter currentNotificationCenter] addNotificationRequest:request withCompletionHandler:nil];
    } @catch (NSException* e) {
      return std::string{[[e reason] UTF8String] != nullptr ? [[e reason] UTF8String] : "not posted"};
    }
    return std::nullopt;
  }

  std::string title_;
  bool title_set_ = false;
  bool answered_ = false;
  std::vector<Note> waiting_;  // notifications held until the prompt is answered
  LofthavenAuthorisationGate* gate_ = nil;
  id activity_ = nil;
  std::list<AppKitItem> items_;  // stable addresses: targets point at them
  std::list<AppKitTimer> timers_;
  NSStatusItem* status_item_ = nil;
  NSMenu* menu_ = nil;
  NSMenuItem* quit_item_ = nil;
  LofthavenQuitTarget* quit_target_ = nil;
};

}  // namespace

std::unique_ptr<menubar::MenuBarToolkit> make_menubar_toolkit(int /*argc*/, char** /*argv*/) {
  return std::make_unique<AppKitToolkit>();
}

}  // namespace lofthaven::platform

@implementation LofthavenItemTarget
- (instancetype)initWithOwner:(lofthaven::platform::AppKitItem*)owner {
  self = [super init];
  if (self != nil) {
    owner_ = owner;
  }
  return self;
}
- (void)clearOwner {
  owner_ = nullptr;
}
- (void)picked:(id)sender {
  (void)sender;
  if (owner_ != nullptr) {
    owner_->fire();
  }
}
@end

@implementation LofthavenTimerTarget
- (instancetype)initWithOwner:(lofthaven::platform::AppKitTimer*)owner {
  self = [super init];
  if (self != nil) {
    owner_ = owner;
  }
  return self;
}
- (void)clearOwner {
  owner_ = nullptr;
}
- (void)fired:(NSTimer*)timer {
  (void)timer;
  if (owner_ != nullptr) {
    owner_->fire();
  }
}
@end

@implementation LofthavenQuitTarget
- (void)quit:(id)sender {
  (void)sender;
  [NSApp stop:sender];
  // stop: takes effect once the loop has handled one more event.
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSMakePoint(0, 0)
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}
@end

@implementation LofthavenAuthorisationGate
- (instancetype)initWithOwner:(lofthaven::platform::AppKitToolkit*)owner {
  self = [super init];
  if (self != nil) {
    owner_ = owner;
  }
  return self;
}
- (void)clearOwner {
  owner_ = nullptr;
}
- (void)authorisationAnswered:(BOOL)granted error:(NSError*)error {
  (void)error;  // denied or failed, the notifications are dropped all the same
  [self performSelectorOnMainThread:@selector(answeredOnMainThread:)
                         withObject:[NSNumber numberWithBool:granted]
                      waitUntilDone:NO];
}
- (void)answeredOnMainThread:(NSNumber*)granted {
  if (owner_ != nullptr) {
    owner_->authorisation_answered([granted boolValue] != NO);
  }
}
@end
