#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/BluetoothEventListener.h"
#include "core/BluetoothHelper.h"
#include "platform/Log.h"
#include "stream/BasicTransceiver.h"
#include "support/NoRadioHelper.h"

namespace corvel::bench {

// Drops every diagnostic line, so that measurements include building a line
// but not writing it anywhere.
class DiscardingSink : public LogSink {
public:
    void write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// A transceiver whose writes go nowhere; it only counts them.
class DiscardingTransceiver : public BasicTransceiver {
public:
    using BasicTransceiver::write;
    void write(ByteView bytes) override {
        benchmark::DoNotOptimize(bytes.data());
        ++writes;
        written += bytes.size();
    }

    std::uint64_t writes = 0;
    std::uint64_t written = 0;
};

// A listener that only counts what reaches it.
class CountingListener : public BluetoothEventListener {
public:
    void OnDataReceived(const std::string& text) override { count(text.size()); }
    void OnBinaryDataReceived(ByteView message) override { count(message.size()); }
    void OnConnected() override {}
    void OnConnectionFailed() override {}
    void OnScanEnded() override {}
    void OnServiceNotFound(const std::string&) override {}
    void OnCharacteristicNotFound(const std::string&, const std::string&) override {}
    void OnCharacteristicChanged(ByteView value, const BluetoothHelperCharacteristic&) override { count(value.size()); }

    void reset() { messages = bytes = 0; }

    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;

private:
    void count(std::size_t size) {
        ++messages;
        bytes += size;
    }
};

// The radio-independent helper with no radio behind it, connected from the
// start, with a discarding transceiver and a counting listener. The framing
// is chosen afterwards through the helper's own set*Stream operations.
class BenchHelper : public test::NoRadioHelper {
public:
    static std::shared_ptr<BenchHelper> create() {
        std::shared_ptr<BenchHelper> helper(new BenchHelper());
        helper->searchForDevice();
        helper->radio_ = std::make_shared<DiscardingTransceiver>();
        helper->setTransceiver(helper->radio_);
        helper->events_ = std::make_shared<CountingListener>();
        helper->setOnEventReceivedListener(helper->events_);
        helper->InvokeOnConnected();
        return helper;
    }

    DiscardingTransceiver& radio() { return *radio_; }
    CountingListener& events() { return *events_; }

private:
    BenchHelper() : NoRadioHelper("bench") {}

    std::shared_ptr<DiscardingTransceiver> radio_;
    std::shared_ptr<CountingListener> events_;
};

}  // namespace corvel::bench
