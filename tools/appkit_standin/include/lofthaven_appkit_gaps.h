// The AppKit methods a menu-bar app uses that GNUstep's AppKit does not
// declare. Force-included into the macOS sources when they are built against
// GNUstep; a Mac's own AppKit declares all of them. Written from Apple's
// public documentation; the stand-in (status_bar.mm) implements them.
#pragma once

#import <AppKit/AppKit.h>

@interface NSApplication (LofthavenStandIn)
// NSApplicationActivationPolicyAccessory (1): no Dock icon, no main menu.
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSStatusItem (LofthavenStandIn)
// The button shown in the menu bar; its title is what the golfer sees.
- (NSStatusBarButton*)button;
@end

// The event type's current name (macOS 10.12); GNUstep has only the older one.
static const NSEventType NSEventTypeApplicationDefined = NSApplicationDefined;
