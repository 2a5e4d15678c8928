#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

typedef void CURL;
typedef void CURLM;

namespace protocol {

// A libcurl multi handle driven from the Qt event loop: a socket notifier for each socket libcurl
// watches, and one timer for its timeouts. After each round of curl_multi_socket_action it calls
// `afterAction`, outside libcurl's callbacks, so that what that runs may add or remove transfers.
class CurlMultiDriver : public QObject {
public:
    explicit CurlMultiDriver(std::function<void()> afterAction, QObject *parent = nullptr);
    ~CurlMultiDriver() override;

    CURLM *multi() const { return m_multi; }

private:
    struct SocketWatch;

    void drive(int socket, int eventMask);
    void watchSocket(int socket, int what);

    static int onSocket(CURL *easy, int socket, int what, void *self, void *socketData);
    static int onCurlTimer(CURLM *multi, long timeoutMs, void *self);

    std::function<void()> m_afterAction;
    CURLM *m_multi = nullptr;
    std::map<int, std::unique_ptr<SocketWatch>> m_sockets;
    QTimer m_curlTimer;
};

} // namespace protocol
