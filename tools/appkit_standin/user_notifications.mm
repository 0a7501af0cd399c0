// A stand-in for the notification centre: it records what is delivered, for
// the control socket, and keeps the real one's unkind habits that matter to
// an app: it raises in a process that is not an app bundle, and it drops a
// notification posted before authorisation was requested.
#import <UserNotifications/UserNotifications.h>

#include "standin_state.h"

@implementation UNNotificationContent
- (void)dealloc {
  [title_ release];
  [subtitle_ release];
  [body_ release];
  [super dealloc];
}
- (id)copyWithZone:(NSZone*)zone {
  UNNotificationContent* copy = [[UNNotificationContent allocWithZone:zone] init];
  copy->title_ = [title_ copy];
  copy->subtitle_ = [subtitle_ copy];
  copy->body_ = [body_ copy];
  return copy;
}
- (NSString*)title {
  return title_ != nil ? title_ : @"";
}
- (NSString*)subtitle {
  return subtitle_ != nil ? subtitle_ : @"";
}
- (NSString*)body {
  return body_ != nil ? body_ : @"";
}
@end

@implementation UNMutableNotificationContent
- (void)setTitle:(NSString*)title {
  NSString* old = title_;
  title_ = [title copy];
  [old release];
}
- (void)setSubtitle:(NSString*)subtitle {
  NSString* old = subtitle_;
  subtitle_ = [subtitle copy];
  [old release];
}
- (void)setBody:(NSString*)body {
  NSString* old = body_;
  body_ = [body copy];
  [old release];
}
@end

@implementation UNNotificationRequest
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(UNNotificationTrigger*)trigger {
  (void)trigger;
  UNNotificationRequest* request = [[[UNNotificationRequest alloc] init] autorelease];
  request->identifier_ = [identifier copy];
  request->content_ = [content copy];
  return request;
}
- (void)dealloc {
  [identifier_ release];
  [content_ release];
  [super dealloc];
}
- (NSString*)identifier {
  return identifier_;
}
- (UNNotificationContent*)content {
  return content_;
}
@end

@implementation UNUserNotificationCenter

+ (UNUserNotificationCenter*)currentNotificationCenter {
  // The real centre knows an app by its bundle and refuses a bare executable.
  if ([[NSBundle mainBundle] bundleIdentifier] == nil) {
    [NSException raise:NSInternalInconsistencyException format:@"bundleProxyForCurrentProcess is nil"];
  }
  static UNUserNotificationCenter* center = nil;
  if (center == nil) {
    center = [[UNUserNotificationCenter alloc] init];
  }
  return center;
}

- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options completionHandler:(id)handler {
  (void)handler;
  if ((options & UNAuthorizationOptionAlert) != 0) {
    ++lofthaven::standin::authorisation_requests();
  }
}

- (void)addNotificationRequest:(UNNotificationRequest*)request withCompletionHandler:(id)handler {
  (void)handler;
  // Not allowed to alert yet: the real centre drops it without a word to the app.
  if (lofthaven::standin::authorisation_requests() == 0) {
    return;
  }
  UNNotificationContent* content = [request content];
  NSDictionary* note =
      [NSDictionary dictionaryWithObjectsAndKeys:[content title], @"title", [content subtitle], @"subtitle",
                                                 [content body], @"body", [request identifier], @"identifier", nil];
  [lofthaven::standin::delivered_notes() addObject:note];
}

@end
