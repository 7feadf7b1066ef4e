/*
 * Copies Foundation strings, errors and data into C++ values that own their contents and so
 * outlive the Objective-C objects.
 */
#pragma once

// Foundation values as the seams' C++ values, for the Objective-C++ adapters.

#import <Foundation/Foundation.h>

#include <optional>
#include <string>

#include "platform/Bytes.h"

namespace corvel::macos {

inline std::optional<std::string> optionalText(NSString* text) {
    // Null for nil and for text with no UTF-8 form; both come out absent, not empty.
    const char* utf8 = text != nil ? [text UTF8String] : nullptr;
    if (utf8 == nullptr) {
        return std::nullopt;
    }
    return std::string(utf8);
}

inline std::string text(NSString* text) { return optionalText(text).value_or(std::string()); }

// An error's description; absent for no error.
inline std::optional<std::string> errorText(NSError* error) {
    if (error == nil) {
        return std::nullopt;
    }
    std::optional<std::string> description = optionalText([error localizedDescription]);
    // Without a description the domain stands in, so absent means only that there was no error.
    return description ? description : std::optional<std::string>(text([error domain]));
}

// Nil gives empty bytes, as messages to nil return null and 0.
inline ByteArray bytes(NSData* data) {
    const auto* start = static_cast<const std::uint8_t*>([data bytes]);
    const NSUInteger length = [data length];
    return length > 0 && start != nullptr ? ByteArray(start, start + length) : ByteArray();
}

}  // namespace corvel::macos
