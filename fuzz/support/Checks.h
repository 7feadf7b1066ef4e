#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvel::fuzz {

// Each check runs one fuzzer input and returns null when the plug-in behaved,
// or a description of what went wrong. The fuzz targets abort on a
// description; the corpus replay test reports it.
//
// The framing checks are differential: the input picks the framing's
// settings, then a schedule of received chunks, sends and listener changes;
// the real framing and its reference model must give the same trace.
using Check = std::optional<std::string> (*)(const std::uint8_t* data, std::size_t size);

std::optional<std::string> checkOneCharTerminator(const std::uint8_t* data, std::size_t size);
std::optional<std::string> checkTerminatorText(const std::uint8_t* data, std::size_t size);
std::optional<std::string> checkBytesTerminator(const std::uint8_t* data, std::size_t size);
std::optional<std::string> checkLength(const std::uint8_t* data, std::size_t size);
std::optional<std::string> checkFixedLength(const std::uint8_t* data, std::size_t size);
std::optional<std::string> checkCustom(const std::uint8_t* data, std::size_t size);

// A random sequence of exported calls, with random arguments, on the
// simulated radio (defined with the plug-in library's checks).
std::optional<std::string> checkCInterface(const std::uint8_t* data, std::size_t size);
// How many callbacks of each kind the last checkCInterface run saw.
std::map<std::string, int> lastCInterfaceEvents();

// BlueZ's signals and replies of any shape, read by the object cache; the
// short path of a notification must take exactly the signals that hold a
// characteristic's Value alone (defined with the BlueZ backend's checks).
std::optional<std::string> checkBluezMessages(const std::uint8_t* data, std::size_t size);

}  // namespace corvel::fuzz
