// The menu bar of a Mac, standing in for the pieces GNUstep's AppKit lacks,
// and a control socket through which a test sees what the menu bar shows
// and clicks in it, as the system's menu bar would:
//  - a system status bar (GNUstep's systemStatusBar returns nil) whose items
//    have a button; the bar does not keep an item alive, so an item its app
//    lets go of disappears, as on a Mac;
//  - the activation policy, recorded;
//  - timers added for NSRunLoopCommonModes fire in the default, event
//    tracking and modal modes (GNUstep treats the common modes as one more
//    mode of its own, where nothing ever runs);
//  - the default URL handler: the program LOFTHAVEN_URL_HANDLER names, or
//    none, when openURL: answers NO as a Mac without a browser would;
//  - NSProcessInfo's activities (what App Nap looks at), recorded while held.
//
// Control: LOFTHAVEN_STATUS_BAR_SOCKET names a Unix socket. Each line is a
// command, each answer one line of JSON:
//   show      {"policy", "items": [{"title", "menu": [{"title", "enabled", "separator"}]}],
//              "notes", "authorisations", "prompt", "activities", "opened", "tracking"}
//   pick N    clicks entry N of the first item's menu, as the golfer would
//   track S   holds the menu open for S seconds: the main thread runs the
//             event tracking mode only, as AppKit does while a menu is open
//   answer allow|deny
//             the golfer answers the notification prompt
#import <AppKit/AppKit.h>

#include <objc/runtime.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin_state.h"

namespace lofthaven::standin {

NSMutableArray* delivered_notes() {
  static NSMutableArray* notes = [[NSMutableArray alloc] init];
  return notes;
}

int& authorisation_requests() {
  static int count = 0;
  return count;
}

NSMutableArray* opened_urls() {
  static NSMutableArray* urls = [[NSMutableArray alloc] init];
  return urls;
}

NSMutableArray* held_activities() {
  static NSMutableArray* options = [[NSMutableArray alloc] init];
  return options;
}

}  // namespace lofthaven::standin

@class LofthavenStandInStatusItem;

namespace {

NSApplicationActivationPolicy& activation_policy() {
  static NSApplicationActivationPolicy policy = NSApplicationActivationPolicyRegular;
  return policy;
}

// Whether a menu is held open (the control socket's "track").
bool& tracking() {
  static bool held = false;
  return held;
}

// A JSON true or false, as a number made from a BOOL serialises.
NSNumber* json_bool(bool value) { return [NSNumber numberWithBool:value ? YES : NO]; }

// The bar's items, not retained: the app owns its items.
std::vector<LofthavenStandInStatusItem*>& bar_items() {
  static std::vector<LofthavenStandInStatusItem*> items;
  return items;
}

void start_control();

}  // namespace

@interface LofthavenStandInStatusItem : NSStatusItem {
 @private
  NSStatusBarButton* button_;
  NSMenu* menu_;
  CGFloat length_;
}
- (instancetype)initWithLength:(CGFloat)length;
@end

@implementation LofthavenStandInStatusItem
- (instancetype)initWithLength:(CGFloat)length {
  self = [super init];
  if (self != nil) {
    length_ = length;
    button_ = [[NSStatusBarButton alloc] initWithFrame:NSMakeRect(0, 0, 22, 22)];
    bar_items().push_back(self);
  }
  return self;
}
- (void)dealloc {
  std::erase(bar_items(), self);
  [button_ release];
  [menu_ release];
  [super dealloc];
}
- (NSStatusBarButton*)button {
  return button_;
}
- (NSMenu*)menu {
  return menu_;
}
- (void)setMenu:(NSMenu*)menu {
  [menu retain];
  [menu_ release];
  menu_ = menu;
}
- (CGFloat)length {
  return length_;
}
- (void)setLength:(CGFloat)length {
  length_ = length;
}
@end

@interface LofthavenStandInStatusBar : NSStatusBar
@end

@implementation LofthavenStandInStatusBar
- (NSStatusItem*)statusItemWithLength:(CGFloat)length {
  return [[[LofthavenStandInStatusItem alloc] initWithLength:length] autorelease];
}
- (void)removeStatusItem:(NSStatusItem*)item {
  std::erase(bar_items(), static_cast<LofthavenStandInStatusItem*>(item));
}
- (CGFloat)thickness {
  return 22;
}
@end

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wobjc-protocol-method-implementation"

@implementation NSStatusBar (LofthavenStandIn)
+ (NSStatusBar*)systemStatusBar {
  static LofthavenStandInStatusBar* bar = nil;
  if (bar == nil) {
    bar = [[LofthavenStandInStatusBar alloc] init];
    start_control();
  }
  return bar;
}
@end

@implementation NSStatusItem (LofthavenStandIn)
- (NSStatusBarButton*)button {
  return nil;
}
@end

@implementation NSApplication (LofthavenStandIn)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)policy {
  activation_policy() = policy;
  return YES;
}
- (NSApplicationActivationPolicy)activationPolicy {
  return activation_policy();
}
@end

// An activity as the system holds it: the token begin hands out and end takes back.
@interface LofthavenStandInActivity : NSObject {
 @public
  NSActivityOptions options_;
}
@end

@implementation LofthavenStandInActivity
@end

@implementation NSProcessInfo (LofthavenStandIn)
- (id)beginActivityWithOptions:(NSActivityOptions)options reason:(NSString*)reason {
  (void)reason;
  LofthavenStandInActivity* activity = [[[LofthavenStandInActivity alloc] init] autorelease];
  activity->options_ = options;
  [lofthaven::standin::held_activities() addObject:activity];
  return activity;
}
- (void)endActivity:(id<NSObject>)activity {
  [lofthaven::standin::held_activities() removeObjectIdenticalTo:activity];
}
@end

@implementation NSWorkspace (LofthavenStandIn)
- (BOOL)openURL:(NSURL*)url {
  [lofthaven::standin::opened_urls() addObject:[url absoluteString]];
  const char* handler = std::getenv("LOFTHAVEN_URL_HANDLER");
  if (handler == nullptr || *handler == '\0') {
    return NO;
  }
  std::string program{handler};
  std::string address{[[url absoluteString] UTF8String]};
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0 ? YES : NO;
}
@end

#pragma clang diagnostic pop

// Common modes, as a Mac has them: a timer added for them runs in each.
// +load exchanges the implementations of addTimer:forMode: and ours, so ours
// runs as addTimer:forMode: and finds GNUstep's own under its own name.
@implementation NSRunLoop (LofthavenStandInCommonModes)
+ (void)load {
  Method original = class_getInstanceMethod(self, @selector(addTimer:forMode:));
  Method ours = class_getInstanceMethod(self, @selector(lofthavenStandIn_addTimer:forMode:));
  method_exchangeImplementations(original, ours);
}
- (void)lofthavenStandIn_addTimer:(NSTimer*)timer forMode:(NSString*)mode {
  // Called through its pointer rather than as a message to self: the message
  // reads as recursion, which it is not, and crashes clang-tidy 14's
  // misc-no-recursion, whose call graph takes every method for a function.
  using AddTimer = void (*)(id, SEL, NSTimer*, NSString*);
  const auto gnustep_add_timer =
      reinterpret_cast<AddTimer>([self methodForSelector:@selector(lofthavenStandIn_addTimer:forMode:)]);
  if ([mode isEqualToString:NSRunLoopCommonModes] == NO) {
    gnustep_add_timer(self, _cmd, timer, mode);
    return;
  }
  for (NSString* common : {NSDefaultRunLoopMode, NSEventTrackingRunLoopMode, NSModalPanelRunLoopMode}) {
    gnustep_add_timer(self, _cmd, timer, common);
  }
}
@end

// Answers control commands on the main thread.
@interface LofthavenStandInControl : NSObject
- (void)serve:(id)path;
- (void)answer:(NSMutableDictionary*)exchange;
- (void)pick:(NSNumber*)index;
- (void)track:(NSNumber*)seconds;
@end

@implementation LofthavenStandInControl

- (void)serve:(id)path {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, [static_cast<NSString*>(path) UTF8String], sizeof(address.sun_path) - 1);
  unlink(address.sun_path);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
    NSLog(@"status bar stand-in: cannot listen on %@", path);
    return;
  }
  NSArray* modes =
      [[NSArray alloc] initWithObjects:NSDefaultRunLoopMode, NSEventTrackingRunLoopMode, NSModalPanelRunLoopMode, nil];
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::string pending;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(client, buffer, sizeof(buffer))) > 0) {
      pending.append(buffer, static_cast<size_t>(n));
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        NSMutableDictionary* exchange = [NSMutableDictionary dictionary];
        [exchange setObject:[NSString stringWithUTF8String:pending.substr(0, end).c_str()] forKey:@"command"];
        pending.erase(0, end + 1);
        [self performSelectorOnMainThread:@selector(answer:) withObject:exchange waitUntilDone:YES modes:modes];
        std::string reply{[[exchange objectForKey:@"reply"] UTF8String]};
        reply += '\n';
        (void)write(client, reply.data(), reply.size());
        [pool drain];
      }
    }
    close(client);
  }
}

- (void)answer:(NSMutableDictionary*)exchange {
  NSArray* words = [[exchange objectForKey:@"command"] componentsSeparatedByString:@" "];
  NSString* verb = [words count] > 0 ? [words objectAtIndex:0] : @"";
  NSObject* reply = nil;
  if ([verb isEqualToString:@"show"] != NO) {
    NSMutableArray* items = [NSMutableArray array];
    for (LofthavenStandInStatusItem* item : bar_items()) {
      NSMutableArray* entries = [NSMutableArray array];
      NSMenu* menu = [item menu];
      for (NSInteger i = 0; menu != nil && i < [menu numberOfItems]; ++i) {
        NSMenuItem* entry = [menu itemAtIndex:i];
        [entries addObject:[NSDictionary dictionaryWithObjectsAndKeys:[entry title], @"title",
                                                                      json_bool([entry isEnabled] != NO), @"enabled",
                                                                      json_bool([entry isSeparatorItem] != NO),
                                                                      @"separator", nil]];
      }
      NSString* title = [[item button] title];
      [items addObject:[NSDictionary
                           dictionaryWithObjectsAndKeys:title != nil ? title : @"", @"title", entries, @"menu", nil]];
    }
    NSMutableArray* activities = [NSMutableArray array];
    NSArray* held = lofthaven::standin::held_activities();
    for (NSUInteger i = 0; i < [held count]; ++i) {
      LofthavenStandInActivity* activity = [held objectAtIndex:i];
      [activities addObject:@(static_cast<unsigned long long>(activity->options_))];
    }
    reply =
        [NSDictionary dictionaryWithObjectsAndKeys:@(static_cast<long>(activation_policy())), @"policy", items,
                                                   @"items", lofthaven::standin::delivered_notes(), @"notes",
                                                   @(lofthaven::standin::authorisation_requests()), @"authorisations",
                                                   json_bool(lofthaven::standin::prompt_waiting()), @"prompt",
                                                   activities, @"activities", lofthaven::standin::opened_urls(),
                                                   @"opened", json_bool(tracking()), @"tracking", nil];
  } else if ([verb isEqualToString:@"pick"] != NO && [words count] == 2) {
    const NSInteger index = [[words objectAtIndex:1] integerValue];
    NSMenu* menu = bar_items().empty() ? nil : [bar_items().front() menu];
    if (menu == nil || index < 0 || index >= [menu numberOfItems] || [[menu itemAtIndex:index] isEnabled] == NO) {
      reply = [NSDictionary dictionaryWithObject:@"no such entry, or it cannot be picked" forKey:@"error"];
    } else {
      // The click arrives later, as an event would, after this answer.
      [self performSelector:@selector(pick:) withObject:@(static_cast<long>(index)) afterDelay:0];
      reply = [NSDictionary dictionaryWithObject:json_bool(true) forKey:@"ok"];
    }
  } else if ([verb isEqualToString:@"track"] != NO && [words count] == 2) {
    [self performSelector:@selector(track:) withObject:@([[words objectAtIndex:1] doubleValue]) afterDelay:0];
    reply = [NSDictionary dictionaryWithObject:json_bool(true) forKey:@"ok"];
  } else if ([verb isEqualToString:@"answer"] != NO && [words count] == 2) {
    NSString* choice = [words objectAtIndex:1];
    const bool allow = [choice isEqualToString:@"allow"] != NO;
    if (!allow && [choice isEqualToString:@"deny"] == NO) {
      reply = [NSDictionary dictionaryWithObject:@"answer allow or deny" forKey:@"error"];
    } else if (!lofthaven::standin::answer_prompt(allow)) {
      reply = [NSDictionary dictionaryWithObject:@"no prompt is shown" forKey:@"error"];
    } else {
      reply = [NSDictionary dictionaryWithObject:json_bool(true) forKey:@"ok"];
    }
  } else {
    reply = [NSDictionary dictionaryWithObject:@"unknown command" forKey:@"error"];
  }
  NSData* json = [NSJSONSerialization dataWithJSONObject:reply options:0 error:nullptr];
  NSString* text = [[[NSString alloc] initWithData:json encoding:NSUTF8StringEncoding] autorelease];
  [exchange setObject:text != nil ? text : @R"({"error":"unencodable"})" forKey:@"reply"];
}

- (void)pick:(NSNumber*)index {
  NSMenu* menu = bar_items().empty() ? nil : [bar_items().front() menu];
  NSMenuItem* entry = [menu itemAtIndex:[index integerValue]];
  if (entry != nil && [entry action] != nullptr) {
    [NSApp sendAction:[entry action] to:[entry target] from:entry];
  }
}

- (void)track:(NSNumber*)seconds {
  tracking() = true;
  NSDate* until = [NSDate dateWithTimeIntervalSinceNow:[seconds doubleValue]];
  while ([until timeIntervalSinceNow] > 0) {
    [[NSRunLoop currentRunLoop] runMode:NSEventTrackingRunLoopMode beforeDate:until];
  }
  tracking() = false;
}

@end

namespace {

void start_control() {
  const char* path = std::getenv("LOFTHAVEN_STATUS_BAR_SOCKET");
  if (path == nullptr || *path == '\0') {
    return;
  }
  LofthavenStandInControl* control = [[LofthavenStandInControl alloc] init];  // lives as long as the process
  [NSThread detachNewThreadSelector:@selector(serve:) toTarget:control withObject:[NSString stringWithUTF8String:path]];
}

}  // namespace
