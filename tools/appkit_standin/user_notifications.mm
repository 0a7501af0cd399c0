// A stand-in for the notification centre: it records what is delivered, for
// the control socket, and keeps the real one's unkind habits that matter to
// an app: it raises in a process that is not an app bundle; the first
// authorisation request shows a prompt that waits for the golfer (the
// control socket's "answer allow|deny"), and the answer comes on another
// thread; a notification posted while alerts are not allowed (before the
// answer, or after a refusal) is dropped without a word.
//
// LOFTHAVEN_NOTIFICATION_ANSWER=allow or deny: the golfer answered at an
// earlier launch, so no prompt is shown and the answer comes at once.
#import <UserNotifications/UserNotifications.h>

#include <cstdlib>
#include <cstring>

#include "standin_state.h"

// What the app passes as a completion handler where there are no blocks.
@protocol LofthavenStandInAuthorisationHandler
- (void)authorisationAnswered:(BOOL)granted error:(NSError*)error;
@end

// Calls a handler with an answer, off the main thread.
@interface LofthavenStandInAnswer : NSObject {
 @private
  id handler_;
  BOOL granted_;
}
- (instancetype)initWithHandler:(id)handler granted:(BOOL)granted;
- (void)deliver:(id)unused;
@end

@implementation LofthavenStandInAnswer
- (instancetype)initWithHandler:(id)handler granted:(BOOL)granted {
  self = [super init];
  if (self != nil) {
    handler_ = [handler retain];
    granted_ = granted;
  }
  return self;
}
- (void)dealloc {
  [handler_ release];
  [super dealloc];
}
- (void)deliver:(id)unused {
  (void)unused;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  if ([handler_ respondsToSelector:@selector(authorisationAnswered:error:)] != NO) {
    [static_cast<id<LofthavenStandInAuthorisationHandler>>(handler_) authorisationAnswered:granted_ error:nil];
  }
  [pool drain];
}
@end

namespace {

enum class Authorisation { not_asked, prompt_shown, allowed, denied };

struct Prompt {
  Authorisation authorisation = Authorisation::not_asked;
  id waiting_handler = nil;  // retained while the prompt is shown
};

Prompt& prompt() {
  static Prompt state;
  return state;
}

void answer(id handler, bool allow) {
  prompt().authorisation = allow ? Authorisation::allowed : Authorisation::denied;
  if (handler == nil) {
    return;
  }
  LofthavenStandInAnswer* call = [[[LofthavenStandInAnswer alloc] initWithHandler:handler
                                                                          granted:allow ? YES : NO] autorelease];
  [NSThread detachNewThreadSelector:@selector(deliver:) toTarget:call withObject:nil];
}

}  // namespace

namespace lofthaven::standin {

bool prompt_waiting() { return prompt().authorisation == Authorisation::prompt_shown; }

bool answer_prompt(bool allow) {
  if (!prompt_waiting()) {
    return false;
  }
  id handler = prompt().waiting_handler;
  prompt().waiting_handler = nil;
  answer(handler, allow);
  [handler release];
  return true;
}

}  // namespace lofthaven::standin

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
  if ((options & UNAuthorizationOptionAlert) == 0) {
    return;
  }
  ++lofthaven::standin::authorisation_requests();
  auto& state = prompt();
  if (state.authorisation == Authorisation::not_asked) {
    const char* earlier = std::getenv("LOFTHAVEN_NOTIFICATION_ANSWER");
    if (earlier != nullptr && (std::strcmp(earlier, "allow") == 0 || std::strcmp(earlier, "deny") == 0)) {
      state.authorisation = std::strcmp(earlier, "allow") == 0 ? Authorisation::allowed : Authorisation::denied;
    }
  }
  switch (state.authorisation) {
    case Authorisation::not_asked:
      state.authorisation = Authorisation::prompt_shown;
      state.waiting_handler = [handler retain];
      break;
    case Authorisation::prompt_shown:
      break;  // one prompt at a time; this request is never answered
    case Authorisation::allowed:
    case Authorisation::denied:
      answer(handler, state.authorisation == Authorisation::allowed);
      break;
  }
}

- (void)addNotificationRequest:(UNNotificationRequest*)request withCompletionHandler:(id)handler {
  (void)handler;
  // Not allowed to alert (not yet, or not at all): the real centre drops it
  // without a word to the app.
  if (prompt().authorisation != Authorisation::allowed) {
    return;
  }
  UNNotificationContent* content = [request content];
  NSDictionary* note =
      [NSDictionary dictionaryWithObjectsAndKeys:[content title], @"title", [content subtitle], @"subtitle",
                                                 [content body], @"body", [request identifier], @"identifier", nil];
  [lofthaven::standin::delivered_notes() addObject:note];
}

@end
