#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

namespace engine {

// A multicast publisher: each value is handed at once, on the publishing thread, to every subscriber
// that subscribed before; no replay, no completion. A subscription lives as long as its receiver.
template <typename T> class EventChannel {
public:
    using Handler = std::function<void(const T &)>;

    void subscribe(QObject *receiver, Handler handler) {
        m_subscribers.push_back({QPointer<QObject>(receiver), std::move(handler)});
    }

    void publish(const T &value) {
        // A handler may subscribe or publish again: deliver to a snapshot.
        const auto subscribers = m_subscribers;
        for (const auto &subscriber : subscribers) {
            if (subscriber.receiver)
                subscriber.handler(value);
        }
        std::erase_if(m_subscribers, [](const Subscriber &s) { return s.receiver.isNull(); });
    }

private:
    struct Subscriber {
        QPointer<QObject> receiver;
        Handler handler;
    };
    std::vector<Subscriber> m_subscribers;
};

} // namespace engine
