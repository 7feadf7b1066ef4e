#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "stream/FramingOwner.h"
#include "stream/ITransceiver.h"

namespace corvel {

// The framing base. A framing cuts the received byte stream into messages and
// hands each complete one to the owner's listener at once, inside the
// OnMessageReceived call that completed it, in order; and turns each outgoing
// message into exactly one transceiver write. Receive state is kept between
// chunks of one connection; a built-in framing starts each new connection
// with it empty (beginConnection), since no device can continue a message
// across links.
//
// Threads: chunks arrive one at a time on the radio's thread; sends may come
// from any thread. The receive state is touched only by the receive path and
// `data_out` only under its own lock, and no lock is held while the listener,
// the transceiver or a host-defined framing is called.
class BluetoothStreamManager : public OnTransceiverMessageReceived {
public:
    ~BluetoothStreamManager() override = default;
    BluetoothStreamManager(const BluetoothStreamManager&) = delete;
    BluetoothStreamManager& operator=(const BluetoothStreamManager&) = delete;

    // Builds a framing and registers it with the owner's transceiver once it
    // is fully constructed, then runs its didRegister step.
    template <class Framing, class... Args>
    static std::shared_ptr<Framing> create(FramingOwner& owner, Args&&... args) {
        auto framing = std::make_shared<Framing>(owner, std::forward<Args>(args)...);
        framing->registerWithTransceiver();
        return framing;
    }

    // A chunk from the transceiver. A chunk that arrives while the framing is
    // still delivering (a listener that made the radio deliver again) is
    // queued and handled right after, so order is kept and state never
    // changes under a delivery.
    void OnMessageReceived(ByteView bytes) final;

    // A new link begins: the receive state of a built-in framing (buffers,
    // counters, state machine) becomes what it was at construction, so that a
    // message cut by the end of the last link is never joined to the first
    // bytes of this one. Settings, data_out and the send side stay; a
    // host-defined framing keeps its own state. Runs on the receive path's
    // thread; called from inside a delivery, it takes effect once the chunk
    // being delivered is done, and chunks queued before it are dropped.
    void beginConnection();

    void Listen();
    // Frames data_out and writes it with one transceiver write; nothing when
    // data_out is absent. data_out keeps the last data sent.
    void sendData();
    void set(ByteArray bytes);
    void set(const std::string& text);
    // Stores the bytes in data_out and frames exactly these bytes, even when
    // another thread sends at the same moment (data_out then holds whichever
    // was stored last). The helper's send operations use it. Data the framing
    // cannot frame is refused before anything is copied, and data_out keeps
    // what it held.
    void send(ByteView bytes);
    std::optional<ByteArray> dataOut() const;

    // arr[from, min(to, size)) followed by zero bytes up to length to - from;
    // absent when from < 0, to < from or from > size.
    static std::optional<ByteArray> copyOfRange(ByteView arr, std::int64_t from, std::int64_t to);
    // The same bytes with the zero padding first.
    static std::optional<ByteArray> copyOfRangePadFirst(ByteView arr, std::int64_t from, std::int64_t to);

protected:
    explicit BluetoothStreamManager(FramingOwner& owner);

    // The framing's receive step for one chunk.
    virtual void receive(ByteView bytes) = 0;
    // The frame to write for `data`, or nothing to write at all.
    virtual std::optional<ByteArray> frame(const ByteArray& data) = 0;
    // Whether data of `size` bytes can be framed at all; a framing that
    // refuses writes why in a diagnostic line. Every size by default.
    virtual bool canFrame(std::size_t size) {
        (void)size;
        return true;
    }
    // Empties the receive state; the host-defined framing has none of its own.
    virtual void clearReceiveState() {}
    // Runs once after registration; the custom framing introduces itself here.
    virtual void didRegister() {}

    // The owner's listener at this moment (may be null).
    std::shared_ptr<MessageListener> listener() const;
    // The same listener for the receive path, which framings read once per
    // chunk: a reference kept here and taken again from the owner only after
    // the owner's listener changed, so that a chunk costs no lock. Only the
    // receive path may call it (chunks never overlap); the reference stays
    // valid for the whole chunk.
    const std::shared_ptr<MessageListener>& receiveListener();

    FramingOwner& owner_;
    ITransceiver& transceiver;

private:
    void registerWithTransceiver();
    void writeFrame(const ByteArray& data);
    void clearIfRequested();

    mutable std::mutex dataOutMutex_;
    std::optional<ByteArray> data_out;

    std::shared_ptr<MessageListener> receiveListener_;
    std::uint64_t receiveListenerVersion_ = ~std::uint64_t{0};
    bool receiving_ = false;
    bool clearRequested_ = false;
    ByteArray pending_;
};

}  // namespace corvel
