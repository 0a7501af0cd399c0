// The part of Apple's UserNotifications framework the menu bar uses, for
// builds against GNUstep, which has none of it. Written from Apple's public
// documentation: the selectors and the option values are Apple's. The
// completion handlers are blocks on a Mac; this build has no blocks, so they
// are declared as plain objects here. The stand-in centre answers an
// authorisation request by sending -authorisationAnswered:(BOOL)granted
// error:(NSError*)error to the object passed as its handler, on a thread of
// its own, as the real centre calls the block on a queue of its own.
#pragma once

#import <Foundation/Foundation.h>

typedef NSUInteger UNAuthorizationOptions;
enum {
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
};

@class UNNotificationTrigger;
@class UNNotificationSound;

@interface UNNotificationContent : NSObject <NSCopying> {
 @protected
  NSString* title_;
  NSString* subtitle_;
  NSString* body_;
}
- (NSString*)title;
- (NSString*)subtitle;
- (NSString*)body;
@end

@interface UNMutableNotificationContent : UNNotificationContent
- (void)setTitle:(NSString*)title;
- (void)setSubtitle:(NSString*)subtitle;
- (void)setBody:(NSString*)body;
@end

@interface UNNotificationRequest : NSObject {
 @private
  NSString* identifier_;
  UNNotificationContent* content_;
}
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(UNNotificationTrigger*)trigger;
- (NSString*)identifier;
- (UNNotificationContent*)content;
@end

@interface UNUserNotificationCenter : NSObject
// Raises NSInternalInconsistencyException in a process that is not an app
// bundle, as the real one does.
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options completionHandler:(id)completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request withCompletionHandler:(id)completionHandler;
@end
