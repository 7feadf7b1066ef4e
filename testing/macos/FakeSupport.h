#pragma once

// What the fake frameworks share: texts, errors and the delivery of a
// callback as a task of a queue.

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <optional>
#include <string>

#include "platform/Text.h"

namespace corvel::fake {

// An autorelease pool for the length of a scope: the simulated world calls
// the fakes from its tasks, where no pool is set up.
class Pool {
public:
    Pool() : pool_([[NSAutoreleasePool alloc] init]) {}
    ~Pool() { [pool_ drain]; }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    NSAutoreleasePool* const pool_;
};

// A framework's texts are NSStrings, always valid Unicode: the world's bytes
// become one as the frameworks decode a device's, each invalid UTF-8 sequence
// replaced by U+FFFD (here by the plug-in's own rule; Apple does not document
// its own).
inline NSString* string(const std::string& text) {
    const std::string valid = Text::validUtf8(text);
    return [[[NSString alloc] initWithBytes:valid.data() length:valid.size() encoding:NSUTF8StringEncoding] autorelease];
}

inline NSString* optionalString(const std::optional<std::string>& text) { return text ? string(*text) : nil; }

// An error of `domain` with the description; nil for none.
inline NSError* error(NSString* domain, const std::optional<std::string>& description) {
    if (!description) {
        return nil;
    }
    NSDictionary* info = [NSDictionary dictionaryWithObject:string(*description) forKey:NSLocalizedDescriptionKey];
    return [NSError errorWithDomain:domain code:0 userInfo:info];
}

// Runs the callback as a task of `queue` (the main queue when nil), in its own autorelease pool.
inline void deliver(dispatch_queue_t queue, dispatch_block_t callback) {
    @autoreleasepool {
        corvel_fake_dispatch_run_as(queue != nullptr ? queue : dispatch_get_main_queue(), callback);
    }
}

}  // namespace corvel::fake
