// What the stand-in system has been shown, for the control socket. Touched
// on the main thread only: the control thread hops there for every command.
#pragma once

#import <Foundation/Foundation.h>

namespace lofthaven::standin {

// Notifications delivered, each a dictionary of title, subtitle, body and identifier.
NSMutableArray* delivered_notes();
// How often authorisation was requested.
int& authorisation_requests();
// Addresses handed to the URL handler.
NSMutableArray* opened_urls();
// Whether the notification prompt is shown, waiting for the golfer's answer.
bool prompt_waiting();
// The golfer answers the prompt; false when none is shown.
bool answer_prompt(bool allow);
// The NSProcessInfo activities begun and not yet ended.
NSMutableArray* held_activities();

}  // namespace lofthaven::standin
